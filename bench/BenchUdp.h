// Bare loopback UDP sockets for the benchmarks' reference measurements, on the platform layer's thin
// wrappers of the system calls (one call each), so that the same code measures both systems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/Address.h"
#include "platform/Socket.h"

namespace benchudp {

// The socket address of 127.0.0.1:port in the platform layer's 16-byte layout.
inline void LoopbackAddr(uint16_t port, uint8_t (&sa)[plat::kSockAddrIpv4Size]) {
    std::memset(sa, 0, sizeof(sa));
    const uint16_t family = plat::kAddressFamilyIpv4;
    std::memcpy(sa + plat::kSockAddrFamilyOffset, &family, sizeof(family));
    sa[plat::kSockAddrPortOffset] = static_cast<uint8_t>(port >> 8);
    sa[plat::kSockAddrPortOffset + 1] = static_cast<uint8_t>(port & 0xff);
    const uint8_t ip[4] = {127, 0, 0, 1};
    std::memcpy(sa + plat::kSockAddrAddrOffset, ip, sizeof(ip));
}

inline uint16_t PortOf(const uint8_t (&sa)[plat::kSockAddrIpv4Size]) {
    return static_cast<uint16_t>(sa[plat::kSockAddrPortOffset] << 8 | sa[plat::kSockAddrPortOffset + 1]);
}

// A blocking UDP socket, bound to 127.0.0.1 (port 0: the system picks) unless told otherwise.
class Socket {
public:
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { Close(); }

    bool Open(bool bind = true, uint16_t port = 0) {
        Close();
        if (plat::UdpSocketCreate(h_) != 0) {
            h_ = plat::kInvalidSocket;
            return false;
        }
        if (plat::SocketSetBlocking(h_, true) != 0) return false;
        if (!bind) return true;
        uint8_t sa[plat::kSockAddrIpv4Size];
        LoopbackAddr(port, sa);
        if (plat::SocketBind(h_, sa) != 0 || plat::SocketLocalAddr(h_, sa) != 0) return false;
        port_ = PortOf(sa);
        return true;
    }
    void Close() {
        if (h_ != plat::kInvalidSocket) plat::SocketClose(h_);
        h_ = plat::kInvalidSocket;
        port_ = 0;
    }
    uint16_t Port() const { return port_; }
    plat::SocketHandle Handle() const { return h_; }

    bool SendTo(const void* data, size_t len, const uint8_t (&to)[plat::kSockAddrIpv4Size]) {
        return plat::SocketSendTo(h_, data, len, to) == 0;
    }
    bool SendTo(const void* data, size_t len, uint16_t port) {
        uint8_t sa[plat::kSockAddrIpv4Size];
        LoopbackAddr(port, sa);
        return SendTo(data, len, sa);
    }
    // Blocks for one datagram (a non-blocking socket: takes one if there is one); its size, or -1 on
    // an error (also a would-block).
    long Receive(void* buf, size_t cap, uint8_t (*from)[plat::kSockAddrIpv4Size] = nullptr) {
        uint8_t sa[plat::kSockAddrIpv4Size];
        size_t got = 0;
        if (plat::SocketRecvFrom(h_, buf, cap, got, from ? *from : sa) != 0) return -1;
        return static_cast<long>(got);
    }

private:
    plat::SocketHandle h_ = plat::kInvalidSocket;
    uint16_t port_ = 0;
};

}  // namespace benchudp
