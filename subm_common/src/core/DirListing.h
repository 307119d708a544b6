// Directory listing: Dir::Listing reads the entries of one folder, once, into a map of descriptions, a
// set or a list of full paths, chosen by kind and optionally by a regular expression on the name. The
// log retention lists the log folder with it; every access goes through the file-system layer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/fsapi.h"

namespace fs {

// Owns a running directory search: the destructor closes it and deletes it. An empty holder does nothing.
class FinderPtr {
public:
    FinderPtr() noexcept = default;
    explicit FinderPtr(IFileFinder* finder) noexcept : finder_(finder) {}
    ~FinderPtr() { Reset(); }
    FinderPtr(const FinderPtr&) = delete;
    FinderPtr& operator=(const FinderPtr&) = delete;

    IFileFinder* Get() const noexcept { return finder_; }
    IFileFinder* operator->() const noexcept { return finder_; }
    explicit operator bool() const noexcept { return finder_ != nullptr; }
    // Closes and deletes the search held, then holds `finder`.
    void Reset(IFileFinder* finder = nullptr) noexcept;

private:
    IFileFinder* finder_ = nullptr;
};

}  // namespace fs

namespace Dir {

// Orders wide strings without regard to the case of A-Z.
struct wstring_lessy {
    bool operator()(const std::wstring& a, const std::wstring& b) const noexcept {
        return fs::StrICmp(a.c_str(), b.c_str()) < 0;
    }
};

// The containers a listing fills: full path to description, full paths ordered without regard to case,
// and full paths in the order the system returned them.
using FileMap = std::map<std::wstring, fs::FileDescription, wstring_lessy>;
using NameSet = std::set<std::wstring, wstring_lessy>;
using NameList = std::vector<std::wstring>;

// Kinds of entry a listing keeps.
struct ListFlags {
    static constexpr uint32_t Files = 1;  // plain files
    static constexpr uint32_t Dirs = 2;   // folders other than "." and ".."
    static constexpr uint32_t Dots = 4;   // the "." and ".." entries
};

// Keeps every name; the pattern is ignored.
class AllFilter {
public:
    explicit AllFilter(const std::wstring& pattern) noexcept { (void)pattern; }
    bool Match(const wchar_t* name) const noexcept {
        (void)name;
        return true;
    }
};

// Keeps the names that the pattern (ECMAScript grammar, case-insensitive) matches as a whole. An empty
// pattern, or one that is not a valid expression, keeps no name.
class RegexFilter {
public:
    explicit RegexFilter(const std::wstring& pattern);
    bool Match(const wchar_t* name) const;

private:
    std::wregex regex_;
    bool valid_ = false;
};

// The entries of one folder, read by the constructor. The result holds os::ErrorUnset() until the scan
// starts, then the error that ended it: os::ErrorNoMoreFiles after a complete listing, the file system's
// error when the folder could not be opened (the container is then empty), or the error that cut the
// enumeration short (the container keeps what was listed before it).
template <class Container, class Filter>
class Listing {
public:
    Listing(const std::wstring& directory, const std::wstring& pattern, uint32_t flags);
    Listing(const std::wstring& directory, uint32_t flags);
    Listing(const wchar_t* directory, const wchar_t* pattern, uint32_t flags);
    Listing(const wchar_t* directory, uint32_t flags);

    // The result; the caller may keep the pointer beyond the listing.
    const std::shared_ptr<Container>& GetList() const noexcept { return container_; }
    // The folder as listed: normalised, without a trailing separator.
    const std::wstring& GetDirectory() const noexcept { return directory_; }
    uint32_t GetFlags() const noexcept { return flags_; }
    uint32_t GetResult() const noexcept { return result_; }

private:
    void Scan();
    void Add(const fs::FileDescription& entry);

    Filter filter_;
    std::shared_ptr<Container> container_;
    wchar_t separator_[2];
    std::wstring directory_;
    uint32_t flags_;
    uint32_t result_;
};

extern template class Listing<FileMap, AllFilter>;
extern template class Listing<FileMap, RegexFilter>;
extern template class Listing<NameSet, AllFilter>;
extern template class Listing<NameSet, RegexFilter>;
extern template class Listing<NameList, AllFilter>;
extern template class Listing<NameList, RegexFilter>;

}  // namespace Dir
