// Minimal IPv4/UDP helpers of the simulated device and its test peers: addresses, a bound datagram
// socket and a free-port probe. They reach the system through the platform layer's socket calls
// only, and depend on nothing of the library's socket layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Socket.h"

namespace sim {

// An IPv4 address and port in host byte order.
struct Addr {
    uint32_t ip = 0;
    uint16_t port = 0;

    bool operator==(const Addr&) const = default;
    bool operator<(const Addr& o) const { return ip != o.ip ? ip < o.ip : port < o.port; }

    bool IsLoopback() const { return (ip >> 24) == 127; }
    std::string IpText() const;    // "127.0.0.1"
    std::string ToString() const;  // "127.0.0.1:15001"
};

// Numeric dotted IPv4 ("127.0.0.2"); no name lookup.
std::optional<uint32_t> ParseIp(std::string_view text);
// Numeric "a.b.c.d:port" with a port from 1 to 65535; no name lookup.
std::optional<Addr> ParseAddr(std::string_view text);

// A UDP socket (not inherited by child processes, non-blocking) bound to one local address. Not
// thread-safe by itself: each socket has one reader; sends may come from any one thread at a time.
// A reader waits for it through a plat::Poller that selects Handle() for reading: every Receive
// re-arms the read readiness.
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& o) noexcept;
    UdpSocket& operator=(UdpSocket&& o) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Binds to addr (port 0: the system picks). reuse sets SO_REUSEADDR so that several sockets can
    // share a broadcast listening address; broadcast sets SO_BROADCAST. On failure returns false and
    // fills error.
    bool Bind(const Addr& addr, bool reuse, bool broadcast, std::string* error);
    void Close();
    // Asks the system for room for `bytes` of datagrams waiting to be read; false when it refused.
    bool SetReceiveRoom(uint32_t bytes) const;

    bool IsOpen() const { return handle_ != plat::kInvalidSocket; }
    plat::SocketHandle Handle() const { return handle_; }
    const Addr& Local() const { return local_; }

    bool SendTo(const Addr& to, std::string_view bytes) const;
    // One datagram, or nothing when none is waiting. An oversized datagram is consumed and comes
    // back empty with truncated=true, never cut short.
    std::optional<std::string> Receive(Addr* from, bool* truncated = nullptr) const;

private:
    plat::SocketHandle handle_ = plat::kInvalidSocket;
    Addr local_;
};

// A base port P for a host's audio inputs: the ports P + 2 + 2i (i < inputs) are free on 127.0.0.1
// right now. 0 when none was found.
uint16_t FreeRtpBase(uint32_t inputs);

}  // namespace sim
