// Directory listing: the scan of one folder through the file-system layer, the name filters and the
// owning holder of a directory search.
#include "core/DirListing.h"

#include <cwchar>

#include "core/Paths.h"
#include "platform/SysError.h"

namespace fs {

void FinderPtr::Reset(IFileFinder* finder) noexcept {
    if (finder_ != nullptr) {
        finder_->Close();
        delete finder_;
    }
    finder_ = finder;
}

}  // namespace fs

namespace Dir {

namespace {

bool IsDots(const wchar_t* name) {
    return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0;
}

// Adding an entry to each kind of container.
void Insert(FileMap& map, std::wstring path, const fs::FileDescription& entry) {
    map.emplace(std::move(path), entry);  // an existing key stays as it is
}
void Insert(NameSet& set, std::wstring path, const fs::FileDescription&) {
    set.insert(std::move(path));
}
void Insert(NameList& list, std::wstring path, const fs::FileDescription&) {
    list.push_back(std::move(path));
}

}  // namespace

RegexFilter::RegexFilter(const std::wstring& pattern) {
    if (pattern.empty()) return;
    try {
        regex_.assign(pattern, std::regex_constants::ECMAScript | std::regex_constants::icase);
        valid_ = true;
    } catch (const std::regex_error&) {
        valid_ = false;  // a broken pattern keeps nothing rather than ending the caller
    }
}

bool RegexFilter::Match(const wchar_t* name) const {
    if (!valid_) return false;
    try {
        return std::regex_match(name, regex_);
    } catch (const std::regex_error&) {
        return false;  // the expression ran out of resources on this name
    }
}

template <class Container, class Filter>
Listing<Container, Filter>::Listing(const std::wstring& directory, const std::wstring& pattern, uint32_t flags)
    : filter_(pattern),
      container_(std::make_shared<Container>()),
      separator_{fs::GetPathSeparator(), L'\0'},
      directory_(directory),
      flags_(flags),
      result_(os::ErrorUnset()) {
    Scan();
}

template <class Container, class Filter>
Listing<Container, Filter>::Listing(const std::wstring& directory, uint32_t flags)
    : Listing(directory, std::wstring(), flags) {}

template <class Container, class Filter>
Listing<Container, Filter>::Listing(const wchar_t* directory, const wchar_t* pattern, uint32_t flags)
    : Listing(std::wstring(directory != nullptr ? directory : L""), std::wstring(pattern != nullptr ? pattern : L""),
              flags) {}

template <class Container, class Filter>
Listing<Container, Filter>::Listing(const wchar_t* directory, uint32_t flags)
    : Listing(std::wstring(directory != nullptr ? directory : L""), std::wstring(), flags) {}

template <class Container, class Filter>
void Listing<Container, Filter>::Scan() {
    fs::FSLifetime lifetime;
    fs::NormalizePath(directory_);
    // The root keeps its separator: removing it would list the current folder instead.
    if (directory_.size() != 1 || directory_[0] != separator_[0]) fs::RemoveTrailingSeparator(directory_);

    fs::IFS* fileSystem = fs::GetFS();
    fs::FileDescription entry;
    fs::FinderPtr finder(fileSystem->FindFirst(directory_.c_str(), &entry));
    result_ = 0;
    if (!finder) {
        result_ = fileSystem->GetLastError();
        return;
    }
    for (;;) {
        const bool isDir = (entry.attributes & fs::FileAttr::Directory) != 0;
        const bool dots = IsDots(entry.name);
        const bool chosen = (!isDir && (flags_ & ListFlags::Files) != 0) ||
                            (isDir && !dots && (flags_ & ListFlags::Dirs) != 0) ||
                            (isDir && dots && (flags_ & ListFlags::Dots) != 0);
        if (chosen && filter_.Match(entry.name)) Add(entry);

        // A name that cannot be converted is skipped; the search goes on after it. Every other failure,
        // the end of the folder included, ends the listing.
        for (;;) {
            if (finder->FindNext(&entry)) break;
            result_ = finder->GetLastError();
            if (!os::IsErrorNoUnicodeTranslation(result_)) return;
        }
    }
}

template <class Container, class Filter>
void Listing<Container, Filter>::Add(const fs::FileDescription& entry) {
    std::wstring path = directory_;
    if (path.empty() || path.back() != separator_[0]) path += separator_;  // the root ends in one already
    path += entry.name;
    Insert(*container_, std::move(path), entry);
}

template class Listing<FileMap, AllFilter>;
template class Listing<FileMap, RegexFilter>;
template class Listing<NameSet, AllFilter>;
template class Listing<NameSet, RegexFilter>;
template class Listing<NameList, AllFilter>;
template class Listing<NameList, RegexFilter>;

}  // namespace Dir
