// Win32 backend of the temporary folder: GetTempPathW, which ends in a backslash.
#include "platform/TempDir.h"

#include "platform/win32/WinText.h"

namespace plat {

std::string TempDir() {
    const DWORD n = GetTempPathW(0, nullptr);
    if (n == 0) return std::string();
    std::wstring path(static_cast<size_t>(n) + 1, L'\0');
    const DWORD got = GetTempPathW(n + 1, path.data());
    if (got == 0 || got > n) return std::string();
    path.resize(got);
    return win::ToUtf8(path);
}

}  // namespace plat
