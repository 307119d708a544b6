// POSIX backend of the IPv4 address services: getaddrinfo for name resolution. The numeric text
// conversions are the same on every system (platform/AddressText.cpp).
#include "platform/Address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace plat {

static_assert(sizeof(sockaddr_in) == kSockAddrIpv4Size);
static_assert(offsetof(sockaddr_in, sin_family) == kSockAddrFamilyOffset);
static_assert(sizeof(sockaddr_in::sin_family) == 2);
static_assert(offsetof(sockaddr_in, sin_port) == kSockAddrPortOffset);
static_assert(offsetof(sockaddr_in, sin_addr) == kSockAddrAddrOffset);
static_assert(AF_INET == kAddressFamilyIpv4);

bool ResolveIpv4(const std::string& host, uint8_t addr[4], ResolveError& err) {
    err = ResolveError{};
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) {
            // The resolver failed in a system call; its errno is the meaningful code.
            err.code = errno;
            err.isSystemError = true;
        } else {
            err.code = rc;
            const char* text = gai_strerror(rc);
            err.text = text != nullptr ? text : "";
        }
        if (list != nullptr) freeaddrinfo(list);
        return false;
    }
    bool found = false;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr || entry->ai_family != AF_INET ||
            entry->ai_addrlen < static_cast<socklen_t>(sizeof(sockaddr_in)))
            continue;
        sockaddr_in sin;
        std::memcpy(&sin, entry->ai_addr, sizeof(sin));
        std::memcpy(addr, &sin.sin_addr, 4);
        found = true;
        break;
    }
    if (list != nullptr) freeaddrinfo(list);
    if (!found) err.noAddress = true;
    return found;
}

}  // namespace plat
