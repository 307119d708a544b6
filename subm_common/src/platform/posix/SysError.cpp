// POSIX backend of the system error codes: errno, the C library's descriptions, and the private codes
// for meanings that the system has no code for.
#include "platform/SysError.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Private codes live above every errno value, in a range the system never returns.
constexpr unsigned kPrivateNoMoreFiles = 0x20010012u;

}  // namespace

namespace plat {

unsigned LastErrorCode() noexcept {
    return static_cast<unsigned>(errno);
}

void SetLastErrorCode(unsigned code) noexcept {
    errno = static_cast<int>(code);
}

std::string ErrorText(unsigned code, ErrorLanguage /*language: English is all there is*/) {
    if (code == kPrivateNoMoreFiles) return "No more files";
    // The description table of the C library: English, thread-safe, null for an unknown code.
    const char* text = code <= 0x7FFFFFFFu ? strerrordesc_np(static_cast<int>(code)) : nullptr;
    return text != nullptr ? std::string(text) : UnknownErrorText(code);
}

// Socket errors are errno values here, every one of them with a description: no table of names.
std::string UnknownErrorText(unsigned code) {
    return "error " + std::to_string(code);
}

}  // namespace plat

namespace os {

const unsigned ErrorSuccess = 0;
const unsigned ErrorFileNotFound = ENOENT;
const unsigned ErrorPathNotFound = ENOTDIR;
const unsigned ErrorAccessDenied = EACCES;
const unsigned ErrorNoMoreFiles = kPrivateNoMoreFiles;
const unsigned ErrorInvalidParameter = EINVAL;
const unsigned ErrorAlreadyExists = EEXIST;
const unsigned ErrorNoUnicodeTranslation = EILSEQ;
const unsigned ErrorWouldBlock = EWOULDBLOCK;
const unsigned ErrorNotSupported = EOPNOTSUPP;

bool IsErrorSuccess(unsigned code) noexcept {
    return code == 0;
}
bool IsErrorNotFound(unsigned code) noexcept {
    return code == ENOENT || code == ENOTDIR;
}
bool IsErrorAccessDenied(unsigned code) noexcept {
    return code == EACCES || code == EPERM;
}
bool IsErrorNoMoreFiles(unsigned code) noexcept {
    return code == kPrivateNoMoreFiles;
}
bool IsErrorNoUnicodeTranslation(unsigned code) noexcept {
    return code == EILSEQ;
}
bool IsErrorUnset(unsigned code) noexcept {
    return code == ErrorUnset();
}
bool IsWouldBlock(unsigned code) noexcept {
    return code == EAGAIN || code == EWOULDBLOCK;
}
bool IsErrorAlreadyExists(unsigned code) noexcept {
    return code == EEXIST;
}
bool IsErrorInvalidParameter(unsigned code) noexcept {
    return code == EINVAL;
}

}  // namespace os
