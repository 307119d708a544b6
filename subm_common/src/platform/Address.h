// IPv4 address services of the platform layer: the byte layout of an IPv4 socket address, numeric
// address text in both directions, and host-name resolution. Used by Network::SockAddr and by the
// socket functions that hand a 16-byte socket address to the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// An IPv4 socket address is 16 bytes: family (host order), port (network order), the four address
// bytes (first octet first) and eight zero bytes. The values match the system's own structure; the
// backend checks this at compile time, so callers may hand the 16 bytes straight to socket calls.
inline constexpr size_t kSockAddrIpv4Size = 16;
inline constexpr size_t kSockAddrFamilyOffset = 0;
inline constexpr size_t kSockAddrPortOffset = 2;
inline constexpr size_t kSockAddrAddrOffset = 4;
inline constexpr uint16_t kAddressFamilyIpv4 = 2;

// Outcome of a failed resolution. A resolver failure carries the resolver's own code and its text;
// a failure of the system underneath the resolver carries the system's error code (isSystemError).
struct ResolveError {
    int code = 0;
    bool isSystemError = false;
    bool noAddress = false;  // the resolver answered with no IPv4 address at all
    std::string text;        // the resolver's (or the system's) message, UTF-8; empty when unknown
};

// Resolves a host name or a numeric address (UTF-8) to an IPv4 address: the first entry of the
// resolver's answer that has an address. On success the four bytes (network order) go to addr.
bool ResolveIpv4(const std::string& host, uint8_t addr[4], ResolveError& err);

// Parses strict dotted-decimal text (exactly four decimal parts of 1 to 3 digits, each at most 255,
// nothing else) into four bytes. Never consults a resolver.
bool ParseIpv4(const std::wstring& text, uint8_t addr[4]);

// What a text given for an IPv4 address or host name is, read without any resolver.
enum class HostTextKind {
    Dotted,      // an exact dotted-decimal address (ParseIpv4)
    Name,        // may name a host: only a resolver can tell
    Empty,       // no text at all
    HasNul,      // holds a NUL character: the system would read the text only up to it
    HasBlank,    // holds a blank (space, tab, line break or other white space)
    HasControl,  // holds another control character
    NumberLike,  // not an exact dotted address, yet it ends in a label that starts with a digit, which
                 // no host name does: resolvers read such text as a number in one of the legacy forms
                 // ("127.1", "0x7f.1", "017.0.0.1", "2130706433")
};

// Sorts a text into the kinds above; for Dotted the four bytes go to addr, which is untouched otherwise.
// A single dot at the end (the root of a fully qualified name) is not a label of its own.
HostTextKind ClassifyHostText(const std::wstring& text, uint8_t addr[4]);

// Dotted-decimal text of four address bytes, as "10.1.2.3".
std::wstring Ipv4ToString(const uint8_t addr[4]);

}  // namespace plat
