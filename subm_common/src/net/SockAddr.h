// The value types every socket and protocol layer passes around: Network::SockAddr (an IPv4 address
// and port in the 16-byte socket-address layout) and Network::Packet (the bytes of one datagram or
// stream chunk), with the big-endian 16-bit accessors and the socket start-up helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Network {

// An IPv4 address and port, 16 bytes laid out as the system's IPv4 socket address, so its address
// can be handed to the socket calls with the length 16. The address 0.255.255.0 marks an unset
// address; 0.0.0.0 is a valid address (the wildcard for binding).
class alignas(4) SockAddr {
public:
    SockAddr() { Clear(); }
    // Host and port as one text "host:port"; the outcome is left to IsValid.
    explicit SockAddr(const wchar_t* hostPort);
    // Host name or dotted address and a port in host order; the outcome is left to IsValid.
    SockAddr(const wchar_t* host, uint16_t port);

    // Family IPv4, the unset marker, port 0, eight zero bytes.
    void Clear();

    // Resolves host (name or dotted address) and stores it with port. A failed resolution leaves
    // the address cleared, logs an error record and returns false.
    bool Set(const wchar_t* host, uint16_t port);
    bool Set(const std::wstring& host, uint16_t port);
    // "host:port": the host before the first ':' is resolved; the rest is read as a decimal number
    // (leading blanks and a sign allowed, reading stops at the first non-digit, no digits give 0)
    // and cut to 16 bits. No ':' or nothing before it: false. (A one-argument Set always takes this
    // form; a host without port is Set(host, 0).)
    bool Set(const wchar_t* hostPort);
    bool Set(const std::wstring& hostPort);

    // "a.b.c.d:port" as received from a peer: the host must be a strict dotted-decimal address and
    // is never looked up; the port follows the rules of Set(hostPort). Anything else leaves the
    // address cleared and returns false, without a log line.
    bool SetNumeric(const std::wstring& hostPort);

    bool IsValid() const;
    bool IsValidWithPort() const { return IsValid() && GetPort() != 0; }

    // The four address bytes as stored (network order), read as one number in the machine's order.
    uint32_t GetAddr() const;
    // Port in host order.
    uint16_t GetPort() const { return static_cast<uint16_t>((port_[0] << 8) | port_[1]); }
    void SetPort(uint16_t port);

    // The 16 bytes themselves, for the socket calls (16 bytes long).
    const void* GetSockaddr() const { return this; }
    void* GetSockaddr() { return this; }

    // "a.b.c.d:port", or "a.b.c.d" when the port is 0.
    std::wstring ToString() const;
    // "a.b.c.d" without the port.
    std::wstring AddrToString() const;

    // Family, address and port; the eight trailing bytes take no part.
    bool operator==(const SockAddr& other) const;
    bool operator!=(const SockAddr& other) const { return !(*this == other); }
    // By family, then the address as the little-endian number of its bytes (the last octet weighs
    // most), then the port in host order.
    bool operator<(const SockAddr& other) const;

private:
    uint16_t family_;
    uint8_t port_[2];
    uint8_t addr_[4];
    uint8_t zero_[8];
};

static_assert(sizeof(SockAddr) == 16, "SockAddr must keep the 16-byte socket-address layout");

// The bytes of one datagram or stream chunk: a growable array with a size and a capacity. The
// destructor is virtual so that a packet may be deleted through any owning pointer.
class Packet {
public:
    // An empty packet with at least capacity bytes reserved (a capacity, not a size).
    explicit Packet(size_t capacity);
    virtual ~Packet() = default;

    // The first byte; only meaningful while Size() >= 1.
    uint8_t* Data() { return bytes_.data(); }
    const uint8_t* Data() const { return bytes_.data(); }
    size_t Size() const { return bytes_.size(); }
    size_t Capacity() const { return bytes_.capacity(); }

    // New bytes at the end are 0; shrinking keeps the first n bytes.
    void Resize(size_t n) { bytes_.resize(n); }
    void Reserve(size_t n) { bytes_.reserve(n); }
    // Drops the first n bytes (all of them when n >= Size()).
    void RemoveFront(size_t n);

    static std::unique_ptr<Packet> Create(size_t capacity) { return std::make_unique<Packet>(capacity); }

private:
    std::vector<uint8_t> bytes_;
};

// Big-endian 16-bit accessors, for ports and RTP header fields.
inline uint16_t ReadBE16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void WriteBE16(uint8_t* p, const uint16_t& v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

// The calling thread's last socket error code (the system's own code); read it right after the
// failing socket call.
int GetLastSockError();

// One-time start-up of the socket system before the first socket is made. POSIX sockets need none,
// so it always succeeds; it is kept so callers run the same sequence on every platform.
bool InitWinSock();

}  // namespace Network
