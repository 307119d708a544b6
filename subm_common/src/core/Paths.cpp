// Path string helpers (see Paths.h). Every function works the same on wide text and on UTF-8 bytes:
// the separators, ":" and "." are ASCII, which never occur inside a UTF-8 multi-byte sequence, so the
// narrow forms work on the bytes directly and never lose a path that is not valid UTF-8.
#include "core/Paths.h"

#include <string_view>

namespace {

#if defined(_WIN32)
// Windows: the backslash separates; "/" is the other separator, which normalisation turns into it.
template <typename Ch>
constexpr Ch kSep = static_cast<Ch>('\\');
constexpr bool kWindowsPaths = true;
#else
template <typename Ch>
constexpr Ch kSep = static_cast<Ch>('/');
constexpr bool kWindowsPaths = false;
#endif

template <typename Ch>
bool IsAsciiLetter(Ch c) {
    return (c >= Ch('A') && c <= Ch('Z')) || (c >= Ch('a') && c <= Ch('z'));
}

// The part of a Windows path that normalisation never changes: "\\server\share\" of a UNC path (the
// whole path when the share or its separator is missing), "\" of a rooted path, "C:\" or "C:" of a
// path with a drive. Empty for a relative path, and always on other systems, where only "/" roots.
template <typename Ch>
size_t PrefixLength(const std::basic_string<Ch>& path) {
    if (path.empty()) return 0;
    if (!kWindowsPaths) return path[0] == kSep<Ch> ? 1 : 0;
    using Str = std::basic_string<Ch>;
    if (path.size() > 2 && path[0] == kSep<Ch> && path[1] == kSep<Ch>) {
        const size_t serverEnd = path.find(kSep<Ch>, 2);
        if (serverEnd == Str::npos) return path.size();
        const size_t shareEnd = path.find(kSep<Ch>, serverEnd + 1);
        if (shareEnd == Str::npos) return path.size();
        return shareEnd + 1;
    }
    if (path[0] == kSep<Ch>) return 1;
    if (path.size() >= 2 && path[1] == Ch(':')) return path.size() >= 3 && path[2] == kSep<Ch> ? 3 : 2;
    return 0;
}

template <typename Ch>
std::basic_string<Ch>& AddTrailing(std::basic_string<Ch>& path) {
    if (path.empty()) {
        path.push_back(kSep<Ch>);
        return path;
    }
    if (path.back() == Ch(0)) path.pop_back();
    if (!path.empty() && path.back() != kSep<Ch>) path.push_back(kSep<Ch>);
    return path;
}

template <typename Ch>
std::basic_string<Ch>& RemoveTrailing(std::basic_string<Ch>& path) {
    if (path.empty()) return path;
    if (path.back() == Ch(0)) path.pop_back();
    if (!path.empty() && path.back() == kSep<Ch>) path.pop_back();
    return path;
}

template <typename Ch>
std::basic_string<Ch>& Normalize(std::basic_string<Ch>& path) {
    using View = std::basic_string_view<Ch>;
    if (kWindowsPaths) {
        for (Ch& c : path)
            if (c == Ch('/')) c = kSep<Ch>;
    }
    if (path.empty()) return path;
    const size_t prefixLength = PrefixLength(path);
    // A prefix that ends in a separator (a root) is absolute; "C:" alone and a relative path are not.
    const bool rooted = prefixLength > 0 && path[prefixLength - 1] == kSep<Ch>;
    if (prefixLength == path.size()) return path;
    const View prefix = View(path).substr(0, prefixLength);
    const View rest = View(path).substr(prefixLength);

    // Kept components, and the indices among them of the ones a later ".." may cancel (neither empty
    // nor a kept leading "..").
    std::vector<View> kept;
    std::vector<size_t> cancellable;
    size_t pos = 0;
    while (true) {
        const size_t next = rest.find(kSep<Ch>, pos);
        const View comp = rest.substr(pos, next == View::npos ? View::npos : next - pos);
        const bool isDot = comp.size() == 1 && comp[0] == Ch('.');
        const bool isDotDot = comp.size() == 2 && comp[0] == Ch('.') && comp[1] == Ch('.');
        if (isDot) {
            // removed, with the separator before it
        } else if (isDotDot) {
            if (cancellable.empty()) {
                kept.push_back(comp);
            } else {
                // Cancels the nearest kept name and everything after it (empty components between).
                kept.resize(cancellable.back());
                cancellable.pop_back();
            }
        } else {
            if (!comp.empty()) cancellable.push_back(kept.size());
            kept.push_back(comp);
        }
        if (next == View::npos) break;
        pos = next + 1;
    }

    std::basic_string<Ch> rel;
    rel.reserve(path.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) rel.push_back(kSep<Ch>);
        rel.append(kept[i]);
    }
    if (!rooted) {
        // Leading separators of a relative result come from removed components; they would make it
        // absolute (or, after a drive, rooted).
        const size_t first = rel.find_first_not_of(kSep<Ch>);
        rel.erase(0, first == std::basic_string<Ch>::npos ? rel.size() : first);
    }
    std::basic_string<Ch> out(prefix);
    out += rel;
    path.swap(out);
    return path;
}

template <typename Ch>
std::basic_string<Ch> ParentPath(const std::basic_string<Ch>& path) {
    const size_t sep = path.rfind(kSep<Ch>);
    if (sep == std::basic_string<Ch>::npos) return std::basic_string<Ch>();
    return path.substr(0, sep);
}

template <typename Ch>
std::basic_string<Ch> LastComponent(const std::basic_string<Ch>& path) {
    if (path.empty()) return std::basic_string<Ch>();
    size_t end = path.size();
    if (path.back() == kSep<Ch>) --end;
    if (end == 0) return std::basic_string<Ch>();
    const size_t sep = path.rfind(kSep<Ch>, end - 1);
    if (sep == std::basic_string<Ch>::npos) return std::basic_string<Ch>();
    return path.substr(sep + 1, end - sep - 1);
}

template <typename Ch>
std::vector<std::basic_string<Ch>> Split(const std::basic_string<Ch>& text, Ch delimiter) {
    std::vector<std::basic_string<Ch>> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t next = text.find(delimiter, pos);
        if (next == std::basic_string<Ch>::npos) {
            pieces.push_back(text.substr(pos));
            break;
        }
        pieces.push_back(text.substr(pos, next - pos));
        pos = next + 1;
    }
    return pieces;
}

}  // namespace

namespace fs {

std::wstring& AddTrailingSeparator(std::wstring& path) {
    return AddTrailing(path);
}
std::string& AddTrailingSeparator(std::string& path) {
    return AddTrailing(path);
}
std::wstring AddTrailingSeparator(std::wstring&& path) {
    return std::move(AddTrailing(path));
}
std::string AddTrailingSeparator(std::string&& path) {
    return std::move(AddTrailing(path));
}
std::wstring AddTrailingSeparator(const std::wstring& path) {
    return AddTrailingSeparator(std::wstring(path));
}
std::string AddTrailingSeparator(const std::string& path) {
    return AddTrailingSeparator(std::string(path));
}

std::wstring& RemoveTrailingSeparator(std::wstring& path) {
    return RemoveTrailing(path);
}
std::string& RemoveTrailingSeparator(std::string& path) {
    return RemoveTrailing(path);
}
std::wstring RemoveTrailingSeparator(std::wstring&& path) {
    return std::move(RemoveTrailing(path));
}
std::string RemoveTrailingSeparator(std::string&& path) {
    return std::move(RemoveTrailing(path));
}
std::wstring RemoveTrailingSeparator(const std::wstring& path) {
    return RemoveTrailingSeparator(std::wstring(path));
}
std::string RemoveTrailingSeparator(const std::string& path) {
    return RemoveTrailingSeparator(std::string(path));
}

std::wstring& NormalizePath(std::wstring& path) {
    return Normalize(path);
}
std::string& NormalizePath(std::string& path) {
    return Normalize(path);
}

std::wstring GetParentPath(const std::wstring& path) {
    return ParentPath(path);
}
std::string GetParentPath(const std::string& path) {
    return ParentPath(path);
}
std::wstring GetLastPathComponent(const std::wstring& path) {
    return LastComponent(path);
}
std::string GetLastPathComponent(const std::string& path) {
    return LastComponent(path);
}

}  // namespace fs

std::vector<std::string> SplitString(const std::string& text, char delimiter) {
    return Split(text, delimiter);
}
std::vector<std::wstring> SplitString(const std::wstring& text, wchar_t delimiter) {
    return Split(text, delimiter);
}
