// Win32 backend of the system error codes: GetLastError, the system's message table (FormatMessageW),
// the names of the WinSock codes for which a system has no text, and the system's own codes behind the
// named constants.
#include "platform/SysError.h"

#include <string>

#include "platform/win32/WinText.h"

namespace plat {

// The value belongs to the calling thread and later API calls may overwrite it, so read it
// straight after the call that failed, before any cleanup or logging.
unsigned LastErrorCode() noexcept {
    return static_cast<unsigned>(::GetLastError());
}

// Changes the calling thread's value only; LastErrorCode on the same thread returns it until
// another API call replaces it.
void SetLastErrorCode(unsigned code) noexcept {
    ::SetLastError(static_cast<DWORD>(code));
}

// Asks the system first and falls back to UnknownErrorText, so a failed lookup is not reported to
// the caller. The lookup can itself change the thread's last error; a caller that still needs that
// value must fetch it beforehand.
std::string ErrorText(unsigned code, ErrorLanguage language) {
    // The system's own text, line break at the end included. Language 0x400 is the user's default.
    const DWORD languageId = language == ErrorLanguage::UsEnglish ? MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)
                                                                  : MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
    // Left uninitialised, since it is read only when n is above zero. A message that does not fit
    // in 512 wide characters, terminator included, makes the call return 0 and so ends in the
    // fallback text as well.
    wchar_t buf[512];
    // No insert arguments are passed, so inserts must be ignored: a message holding %1 comes back
    // with the %1 still in it instead of failing.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   languageId, buf, 512, nullptr);
    // Some systems (Wine among them) have no text for many WinSock codes.
    if (n == 0) return UnknownErrorText(code);
    // n counts wide characters without the terminator.
    return win::ToUtf8(buf, n);
}

namespace {

// The name points to a string literal, so nothing has to be freed.
struct CodeName {
    unsigned code;
    const char* name;
};

// The # operator takes its argument unexpanded, so the symbol's spelling is kept while the first
// member becomes its number: WSAEMSGSIZE gives {10040, "WSAEMSGSIZE"}. Wrapping this in another
// macro would expand the argument first and lose the name.
#define SUBM_WINSOCK_CODE(name) \
    CodeName {                  \
        name, #name             \
    }

// The WinSock codes by their symbolic names.
constexpr CodeName kWinSockCodes[] = {
    SUBM_WINSOCK_CODE(WSAEINTR),
    SUBM_WINSOCK_CODE(WSAEBADF),
    SUBM_WINSOCK_CODE(WSAEACCES),
    SUBM_WINSOCK_CODE(WSAEFAULT),
    SUBM_WINSOCK_CODE(WSAEINVAL),
    SUBM_WINSOCK_CODE(WSAEMFILE),
    SUBM_WINSOCK_CODE(WSAEWOULDBLOCK),
    SUBM_WINSOCK_CODE(WSAEINPROGRESS),
    SUBM_WINSOCK_CODE(WSAEALREADY),
    SUBM_WINSOCK_CODE(WSAENOTSOCK),
    SUBM_WINSOCK_CODE(WSAEDESTADDRREQ),
    SUBM_WINSOCK_CODE(WSAEMSGSIZE),
    SUBM_WINSOCK_CODE(WSAEPROTOTYPE),
    SUBM_WINSOCK_CODE(WSAENOPROTOOPT),
    SUBM_WINSOCK_CODE(WSAEPROTONOSUPPORT),
    SUBM_WINSOCK_CODE(WSAESOCKTNOSUPPORT),
    SUBM_WINSOCK_CODE(WSAEOPNOTSUPP),
    SUBM_WINSOCK_CODE(WSAEPFNOSUPPORT),
    SUBM_WINSOCK_CODE(WSAEAFNOSUPPORT),
    SUBM_WINSOCK_CODE(WSAEADDRINUSE),
    SUBM_WINSOCK_CODE(WSAEADDRNOTAVAIL),
    SUBM_WINSOCK_CODE(WSAENETDOWN),
    SUBM_WINSOCK_CODE(WSAENETUNREACH),
    SUBM_WINSOCK_CODE(WSAENETRESET),
    SUBM_WINSOCK_CODE(WSAECONNABORTED),
    SUBM_WINSOCK_CODE(WSAECONNRESET),
    SUBM_WINSOCK_CODE(WSAENOBUFS),
    SUBM_WINSOCK_CODE(WSAEISCONN),
    SUBM_WINSOCK_CODE(WSAENOTCONN),
    SUBM_WINSOCK_CODE(WSAESHUTDOWN),
    SUBM_WINSOCK_CODE(WSAETOOMANYREFS),
    SUBM_WINSOCK_CODE(WSAETIMEDOUT),
    SUBM_WINSOCK_CODE(WSAECONNREFUSED),
    SUBM_WINSOCK_CODE(WSAELOOP),
    SUBM_WINSOCK_CODE(WSAENAMETOOLONG),
    SUBM_WINSOCK_CODE(WSAEHOSTDOWN),
    SUBM_WINSOCK_CODE(WSAEHOSTUNREACH),
    SUBM_WINSOCK_CODE(WSAENOTEMPTY),
    SUBM_WINSOCK_CODE(WSAEPROCLIM),
    SUBM_WINSOCK_CODE(WSAEUSERS),
    SUBM_WINSOCK_CODE(WSAEDQUOT),
    SUBM_WINSOCK_CODE(WSAESTALE),
    SUBM_WINSOCK_CODE(WSAEREMOTE),
    SUBM_WINSOCK_CODE(WSASYSNOTREADY),
    SUBM_WINSOCK_CODE(WSAVERNOTSUPPORTED),
    SUBM_WINSOCK_CODE(WSANOTINITIALISED),
    SUBM_WINSOCK_CODE(WSAEDISCON),
    SUBM_WINSOCK_CODE(WSAENOMORE),
    SUBM_WINSOCK_CODE(WSAECANCELLED),
    SUBM_WINSOCK_CODE(WSAEINVALIDPROCTABLE),
    SUBM_WINSOCK_CODE(WSAEINVALIDPROVIDER),
    SUBM_WINSOCK_CODE(WSAEPROVIDERFAILEDINIT),
    SUBM_WINSOCK_CODE(WSASYSCALLFAILURE),
    SUBM_WINSOCK_CODE(WSASERVICE_NOT_FOUND),
    SUBM_WINSOCK_CODE(WSATYPE_NOT_FOUND),
    SUBM_WINSOCK_CODE(WSA_E_NO_MORE),
    SUBM_WINSOCK_CODE(WSA_E_CANCELLED),
    SUBM_WINSOCK_CODE(WSAEREFUSED),
    SUBM_WINSOCK_CODE(WSAHOST_NOT_FOUND),
    SUBM_WINSOCK_CODE(WSATRY_AGAIN),
    SUBM_WINSOCK_CODE(WSANO_RECOVERY),
    SUBM_WINSOCK_CODE(WSANO_DATA),
};

#undef SUBM_WINSOCK_CODE

}  // namespace

// A linear search in which the first match wins; 10040 gives "WSAEMSGSIZE (10040)". It must not
// call ErrorText, which calls it when the system has no text.
std::string UnknownErrorText(unsigned code) {
    for (const CodeName& entry : kWinSockCodes)
        if (entry.code == code) return std::string(entry.name) + " (" + std::to_string(code) + ")";
    // The code is printed as unsigned decimal, so 0x80004005 reads "error 2147500037".
    return "error " + std::to_string(code);
}

}  // namespace plat

namespace os {

// A const at namespace scope is local to its file unless an extern declaration comes first, so
// each constant here needs one in the header to be linked from elsewhere.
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
// A missing file gives the first code, a missing folder on the way to it the second.
bool IsErrorNotFound(unsigned code) noexcept {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}
bool IsErrorAccessDenied(unsigned code) noexcept {
    return code == ERROR_ACCESS_DENIED;
}
// This code marks the normal end of a directory listing rather than a failure.
bool IsErrorNoMoreFiles(unsigned code) noexcept {
    return code == ERROR_NO_MORE_FILES;
}
bool IsErrorNoUnicodeTranslation(unsigned code) noexcept {
    return code == ERROR_NO_UNICODE_TRANSLATION;
}
bool IsErrorUnset(unsigned code) noexcept {
    return code == ErrorUnset();
}
// SocketSendTo puts codes from sendto and from the fault seam through this test to decide whether
// to re-arm write.
bool IsWouldBlock(unsigned code) noexcept {
    return code == ErrorWouldBlock;
}
// Creating a file that exists gives ERROR_FILE_EXISTS, creating a folder or moving onto a name that
// exists ERROR_ALREADY_EXISTS: both mean the same to the callers.
bool IsErrorAlreadyExists(unsigned code) noexcept {
    // The values are 183 and 80; comparing with ErrorAlreadyExists alone would miss 80.
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
}
bool IsErrorInvalidParameter(unsigned code) noexcept {
    return code == ERROR_INVALID_PARAMETER;
}

}  // namespace os
