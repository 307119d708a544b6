// POSIX backend of the IPv4 address services: getaddrinfo for name resolution, and the numeric
// text conversions (written here, so their results never depend on the C library's locale or on
// the lenient legacy forms some parsers accept).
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

bool ParseIpv4(const std::wstring& text, uint8_t addr[4]) {
    uint8_t out[4] = {0, 0, 0, 0};
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != L'.') return false;
            ++pos;
        }
        size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - L'0');
            ++pos;
        }
        size_t digits = pos - start;
        if (digits == 0 || value > 255) return false;
        // A leading zero ("010") is refused: some parsers read it as octal, so its meaning is unclear.
        if (digits > 1 && text[start] == L'0') return false;
        out[part] = static_cast<uint8_t>(value);
    }
    if (pos != text.size()) return false;
    std::memcpy(addr, out, 4);
    return true;
}

std::wstring Ipv4ToString(const uint8_t addr[4]) {
    std::wstring out;
    out.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out.push_back(L'.');
        unsigned v = addr[i];
        if (v >= 100) out.push_back(static_cast<wchar_t>(L'0' + v / 100));
        if (v >= 10) out.push_back(static_cast<wchar_t>(L'0' + (v / 10) % 10));
        out.push_back(static_cast<wchar_t>(L'0' + v % 10));
    }
    return out;
}

}  // namespace plat
