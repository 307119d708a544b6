// System error codes: capture of the calling thread's last error, the texts of codes, and the named
// predicates and constants through which every layer compares codes (namespace os). Codes are the
// system's own (errno); "no more files", which the system lacks, has a private code and text.
#pragma once

#include <string>

namespace plat {

// The calling thread's last system error code. Call it right after the failing call.
unsigned LastErrorCode() noexcept;
// Sets the calling thread's last system error code.
void SetLastErrorCode(unsigned code) noexcept;
// The language a system text is asked for in. Windows has its messages in the languages installed; the
// C library of Linux describes codes in English only.
enum class ErrorLanguage {
    UsEnglish,    // English (United States), language 1033
    UserDefault,  // the user's default language, language 0x400
};

// The text of a code in UTF-8: the system's message for it in the given language, or the text of a
// private code. When the system has no text for the code, the text names it (UnknownErrorText).
std::string ErrorText(unsigned code, ErrorLanguage language = ErrorLanguage::UsEnglish);

// The text for a code that the system has no text for: a WinSock code by its symbolic name and number,
// "WSAEADDRINUSE (10048)", any other code as "error 1234".
std::string UnknownErrorText(unsigned code);

}  // namespace plat

namespace os {

// Named codes. The values are the system's; compare codes only with these and the predicates below.
extern const unsigned ErrorSuccess;
extern const unsigned ErrorFileNotFound;          // no such file or folder
extern const unsigned ErrorPathNotFound;          // a component of the path is not a folder
extern const unsigned ErrorAccessDenied;          // permission refused
extern const unsigned ErrorNoMoreFiles;           // private: a directory search has no further entry
extern const unsigned ErrorInvalidParameter;      // an argument was refused
extern const unsigned ErrorAlreadyExists;         // the file or folder exists already
extern const unsigned ErrorNoUnicodeTranslation;  // text could not be converted
extern const unsigned ErrorWouldBlock;            // a non-blocking operation would have to wait
extern const unsigned ErrorNotSupported;          // the operation is not supported here

// Marks an error field that no operation has set yet.
constexpr unsigned ErrorUnset() noexcept {
    return 0x80000000u;
}

bool IsErrorSuccess(unsigned code) noexcept;
bool IsErrorNotFound(unsigned code) noexcept;  // file or path not found
bool IsErrorAccessDenied(unsigned code) noexcept;
bool IsErrorNoMoreFiles(unsigned code) noexcept;
bool IsErrorNoUnicodeTranslation(unsigned code) noexcept;
bool IsErrorUnset(unsigned code) noexcept;
bool IsWouldBlock(unsigned code) noexcept;
bool IsErrorAlreadyExists(unsigned code) noexcept;
bool IsErrorInvalidParameter(unsigned code) noexcept;

}  // namespace os
