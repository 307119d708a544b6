// Win32 backend of the IPv4 address services: GetAddrInfoW for name resolution. The numeric text
// conversions are the same on every system (platform/AddressText.cpp).
#include "platform/Address.h"

#include <cstddef>
#include <cstring>

#include "platform/win32/WinSock.h"
#include "platform/win32/WinText.h"

namespace plat {

static_assert(sizeof(sockaddr_in) == kSockAddrIpv4Size);
static_assert(offsetof(sockaddr_in, sin_family) == kSockAddrFamilyOffset);
static_assert(sizeof(sockaddr_in::sin_family) == 2);
static_assert(offsetof(sockaddr_in, sin_port) == kSockAddrPortOffset);
static_assert(offsetof(sockaddr_in, sin_addr) == kSockAddrAddrOffset);
static_assert(AF_INET == kAddressFamilyIpv4);

bool ResolveIpv4(const std::string& host, uint8_t addr[4], ResolveError& err) {
    err = ResolveError{};
    // The resolver belongs to Windows Sockets, which must be started first.
    if (const unsigned rc = winsock::Startup()) {
        err.code = static_cast<int>(rc);
        err.isSystemError = true;
        return false;
    }
    std::wstring wide;
    if (!win::ToWide(host.c_str(), wide)) {
        err.code = ERROR_NO_UNICODE_TRANSLATION;
        err.isSystemError = true;
        return false;
    }
    ADDRINFOW hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    ADDRINFOW* list = nullptr;
    // The resolver's codes are WinSock's own system codes (WSAHOST_NOT_FOUND, ...), with system texts.
    if (GetAddrInfoW(wide.c_str(), nullptr, &hints, &list) != 0) {
        err.code = WSAGetLastError();
        err.isSystemError = true;
        if (list != nullptr) FreeAddrInfoW(list);
        return false;
    }
    bool found = false;
    for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr || entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in))
            continue;
        sockaddr_in sin;
        std::memcpy(&sin, entry->ai_addr, sizeof(sin));
        std::memcpy(addr, &sin.sin_addr, 4);
        found = true;
        break;
    }
    if (list != nullptr) FreeAddrInfoW(list);
    if (!found) err.noAddress = true;
    return found;
}

}  // namespace plat
