// Private helpers of the Win32 backend: UTF-8 <-> UTF-16 for the system's wide calls, and the one place
// that includes <windows.h> with the settings every source of this backend shares.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace plat::win {

// UTF-8 to UTF-16 for a system call. Invalid UTF-8 gives false (the no-unicode-translation error).
inline bool ToWide(const char* utf8, std::wstring& out) {
    out.clear();
    if (utf8 == nullptr) return false;
    if (*utf8 == '\0') return true;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out.data(), n) != n) return false;
    out.resize(static_cast<size_t>(n) - 1);
    return true;
}

// UTF-16 from the system to UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string ToUtf8(const wchar_t* text, size_t length) {
    if (text == nullptr || length == 0) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
    return out;
}

inline std::string ToUtf8(const std::wstring& text) {
    return ToUtf8(text.data(), text.size());
}

}  // namespace plat::win
