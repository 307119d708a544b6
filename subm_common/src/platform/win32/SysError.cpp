// Win32 backend of the system error codes: GetLastError, the system's message table (FormatMessageW)
// and the system's own codes behind the named constants.
#include "platform/SysError.h"

#include "platform/win32/WinText.h"

namespace plat {

unsigned LastErrorCode() noexcept {
    return static_cast<unsigned>(::GetLastError());
}

void SetLastErrorCode(unsigned code) noexcept {
    ::SetLastError(static_cast<DWORD>(code));
}

std::string ErrorText(unsigned code) {
    // English (US) first, then whatever language the system has the message in. The text is the
    // system's own, line break at the end included.
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    wchar_t buf[512];
    DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 512, nullptr);
    if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buf, 512, nullptr);
    if (n == 0) return std::string();
    return win::ToUtf8(buf, n);
}

}  // namespace plat

namespace os {

const unsigned ErrorSuccess = ERROR_SUCCESS;
const unsigned ErrorFileNotFound = ERROR_FILE_NOT_FOUND;
const unsigned ErrorPathNotFound = ERROR_PATH_NOT_FOUND;
const unsigned ErrorAccessDenied = ERROR_ACCESS_DENIED;
const unsigned ErrorNoMoreFiles = ERROR_NO_MORE_FILES;
const unsigned ErrorInvalidParameter = ERROR_INVALID_PARAMETER;
const unsigned ErrorAlreadyExists = ERROR_ALREADY_EXISTS;
const unsigned ErrorNoUnicodeTranslation = ERROR_NO_UNICODE_TRANSLATION;
const unsigned ErrorWouldBlock = 10035;  // WSAEWOULDBLOCK
const unsigned ErrorNotSupported = ERROR_NOT_SUPPORTED;

bool IsErrorSuccess(unsigned code) noexcept {
    return code == ERROR_SUCCESS;
}
bool IsErrorNotFound(unsigned code) noexcept {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}
bool IsErrorAccessDenied(unsigned code) noexcept {
    return code == ERROR_ACCESS_DENIED;
}
bool IsErrorNoMoreFiles(unsigned code) noexcept {
    return code == ERROR_NO_MORE_FILES;
}
bool IsErrorNoUnicodeTranslation(unsigned code) noexcept {
    return code == ERROR_NO_UNICODE_TRANSLATION;
}
bool IsErrorUnset(unsigned code) noexcept {
    return code == ErrorUnset();
}
bool IsWouldBlock(unsigned code) noexcept {
    return code == ErrorWouldBlock;
}
// Creating a file that exists gives ERROR_FILE_EXISTS, creating a folder or moving onto a name that
// exists ERROR_ALREADY_EXISTS: both mean the same to the callers.
bool IsErrorAlreadyExists(unsigned code) noexcept {
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
}
bool IsErrorInvalidParameter(unsigned code) noexcept {
    return code == ERROR_INVALID_PARAMETER;
}

}  // namespace os
