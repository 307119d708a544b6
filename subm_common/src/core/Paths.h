// Path strings without touching the file system (namespace fs): trailing separators, normalisation,
// parent and last component; and SplitString. On Linux "/" is the separator and "\" an ordinary
// character; on Windows "\" is the separator, "/" is turned into it by normalisation, and drive letters
// ("C:", "C:\") and UNC prefixes ("\\server\share\") are kept as they are. Used by the debug log for its
// folder and file names, the directory lister and os::GetModuleFileName.
#pragma once

#include <string>
#include <vector>

namespace fs {

#if defined(_WIN32)
constexpr wchar_t GetPathSeparator() noexcept {
    return L'\\';
}
constexpr char GetPathSeparatorA() noexcept {
    return '\\';
}
#else
constexpr wchar_t GetPathSeparator() noexcept {
    return L'/';
}
constexpr char GetPathSeparatorA() noexcept {
    return '/';
}
#endif

// Each comes as an in-place form (a modifiable string, changed and returned) and as a form that works on
// a copy (a temporary or a constant string) and returns it.
// An empty path becomes the separator alone; otherwise one trailing NUL character is dropped and a
// separator appended unless the path already ends in one.
std::wstring& AddTrailingSeparator(std::wstring& path);
std::string& AddTrailingSeparator(std::string& path);
std::wstring AddTrailingSeparator(std::wstring&& path);
std::string AddTrailingSeparator(std::string&& path);
std::wstring AddTrailingSeparator(const std::wstring& path);
std::string AddTrailingSeparator(const std::string& path);
// One trailing NUL character is dropped, then one trailing separator.
std::wstring& RemoveTrailingSeparator(std::wstring& path);
std::string& RemoveTrailingSeparator(std::string& path);
std::wstring RemoveTrailingSeparator(std::wstring&& path);
std::string RemoveTrailingSeparator(std::string&& path);
std::wstring RemoveTrailingSeparator(const std::wstring& path);
std::string RemoveTrailingSeparator(const std::string& path);

// Removes "." components and cancels each ".." against the nearest kept component before it (a ".."
// with none stays), keeping the path's meaning: "a/../../b" gives "../b", "/a/.." gives "/". Empty
// components between two separators stay, and so does a trailing separator. A relative result never
// begins with a separator. On Windows "/" first becomes "\", and the prefix (a root, a drive, a UNC
// server and share) is never changed: "C:\x\..\..\y" gives "C:\..\y", "C:\." gives "C:\".
std::wstring& NormalizePath(std::wstring& path);
std::string& NormalizePath(std::string& path);

// The text before the last separator; empty when there is none. The parent of "a/b/" is "a/b".
std::wstring GetParentPath(const std::wstring& path);
std::string GetParentPath(const std::string& path);
// The text after the last separator, a trailing separator ignored; empty when the path has no separator
// (before a trailing one).
std::wstring GetLastPathComponent(const std::wstring& path);
std::string GetLastPathComponent(const std::string& path);

}  // namespace fs

// The pieces between delimiters: empty pieces between two delimiters stay, a delimiter at the very end
// gives no empty last piece, an empty text gives no piece.
std::vector<std::string> SplitString(const std::string& text, char delimiter);
std::vector<std::wstring> SplitString(const std::wstring& text, wchar_t delimiter);
