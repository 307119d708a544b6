// POSIX backend of the UDP socket calls: one short function per system call, each returning the
// errno value read right after the call and keeping it as the thread's last socket error. Receive
// uses recvmmsg with MSG_TRUNC so that an oversized datagram is seen and refused, not cut short; on a
// selected socket it asks for three datagrams and keeps those after the first for the next
// receives, so that a batch that comes back short ends a drain without a receive that would block.
#include "platform/Socket.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/Address.h"
#include "platform/Poller.h"
#include "platform/SysError.h"
#include "platform/posix/Readiness.h"

namespace os {

const unsigned ErrorMessageTooLong = EMSGSIZE;

bool IsErrorMessageTooLong(unsigned code) noexcept {
    return code == EMSGSIZE;
}

bool IsErrorPortUnreachable(unsigned code) noexcept {
    return code == ECONNREFUSED;
}

}  // namespace os

namespace plat {
namespace {

thread_local unsigned t_lastError = 0;
std::atomic<ISocketFaults*> g_faults{nullptr};

static_assert(sizeof(sockaddr_in) == kSockAddrIpv4Size);

// Records and returns the error of the call just made (errno), or 0.
unsigned Result(int rc) {
    if (rc >= 0) return 0;
    const unsigned code = static_cast<unsigned>(errno);
    t_lastError = code;
    return code;
}

unsigned Fail(unsigned code) {
    t_lastError = code;
    return code;
}

bool BadHandle(SocketHandle h) {
    return h < 0 || h > 0x7FFFFFFF;
}

int Fd(SocketHandle h) {
    return static_cast<int>(h);
}

unsigned SetIntOption(SocketHandle h, int level, int name, int value) {
    if (BadHandle(h)) return Fail(EBADF);
    return Result(setsockopt(Fd(h), level, name, &value, sizeof(value)));
}

}  // namespace

unsigned UdpSocketCreate(SocketHandle& out) {
    out = kInvalidSocket;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return Result(fd);
    // Unreachable reports are off on a new socket: the system sets no receive error on an
    // unconnected socket unless IP_RECVERR asks for it.
    out = fd;
    return 0;
}

unsigned UdpSocketSetUnreachableReports(SocketHandle h, bool on) {
    return SetIntOption(h, IPPROTO_IP, IP_RECVERR, on ? 1 : 0);
}

unsigned SocketClose(SocketHandle h) {
    if (BadHandle(h)) return Fail(EBADF);
    SocketForget(h);
    // The descriptor is released even when close reports an error, so it is never retried.
    return Result(::close(Fd(h)));
}

unsigned SocketShutdown(SocketHandle h) {
    if (BadHandle(h)) return Fail(EBADF);
    return Result(shutdown(Fd(h), SHUT_RDWR));
}

unsigned SocketSetBlocking(SocketHandle h, bool blocking) {
    if (BadHandle(h)) return Fail(EBADF);
    int on = blocking ? 0 : 1;
    return Result(ioctl(Fd(h), FIONBIO, &on));
}

unsigned SocketSetBroadcast(SocketHandle h, bool on) {
    return SetIntOption(h, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

unsigned SocketSetReuseAddr(SocketHandle h, bool on) {
    return SetIntOption(h, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

unsigned SocketSetRecvBufferSize(SocketHandle h, uint32_t bytes) {
    return SetIntOption(h, SOL_SOCKET, SO_RCVBUF, static_cast<int>(std::min<uint32_t>(bytes, INT_MAX)));
}

unsigned SocketRecvBufferSize(SocketHandle h, uint32_t& bytes) {
    bytes = 0;
    if (BadHandle(h)) return Fail(EBADF);
    int value = 0;
    socklen_t len = sizeof(value);
    if (unsigned rc = Result(getsockopt(Fd(h), SOL_SOCKET, SO_RCVBUF, &value, &len))) return rc;
    bytes = value > 0 ? static_cast<uint32_t>(value) : 0u;
    return 0;
}

unsigned SocketJoinGroup(SocketHandle h, uint32_t group, uint32_t iface) {
    if (BadHandle(h)) return Fail(EBADF);
    ip_mreq req{};
    req.imr_multiaddr.s_addr = group;
    req.imr_interface.s_addr = iface;
    return Result(setsockopt(Fd(h), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)));
}

unsigned SocketSetMulticastIface(SocketHandle h, uint32_t iface) {
    if (BadHandle(h)) return Fail(EBADF);
    in_addr addr{};
    addr.s_addr = iface;
    return Result(setsockopt(Fd(h), IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof(addr)));
}

unsigned SocketBind(SocketHandle h, const void* addr16) {
    if (BadHandle(h)) return Fail(EBADF);
    sockaddr_in sin;
    std::memcpy(&sin, addr16, sizeof(sin));
    return Result(bind(Fd(h), reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)));
}

unsigned SocketLocalAddr(SocketHandle h, void* addr16) {
    if (BadHandle(h)) return Fail(EBADF);
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    int rc = getsockname(Fd(h), reinterpret_cast<sockaddr*>(&sin), &len);
    if (rc != 0) return Result(rc);
    std::memcpy(addr16, &sin, sizeof(sin));
    return 0;
}

unsigned SocketSendTo(SocketHandle h, const void* data, size_t len, const void* addr16) {
    if (BadHandle(h)) return Fail(EBADF);
    unsigned code = 0;
    if (ISocketFaults* faults = g_faults.load(std::memory_order_acquire)) code = faults->OnSendTo(h, len);
    if (code == 0) {
        sockaddr_in sin;
        std::memcpy(&sin, addr16, sizeof(sin));
        ssize_t n = sendto(Fd(h), data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
        if (n >= 0) return 0;
        code = static_cast<unsigned>(errno);
    }
    t_lastError = code;
    if (os::IsWouldBlock(code)) SocketRearm(h, kNetWrite);
    return code;
}

unsigned SocketRecvFrom(SocketHandle h, void* buf, size_t cap, size_t& got, void* from16) {
    got = 0;
    if (BadHandle(h)) return Fail(EBADF);
    const posix::ReceiveTicket ticket = posix::ReceiveBegin(h, buf, cap, got, from16);
    if (ticket.served) {
        // A datagram taken along by the previous receive.
        if (ticket.code != 0) return Fail(ticket.code);
        return 0;
    }
    if (ISocketFaults* faults = g_faults.load(std::memory_order_acquire)) {
        if (unsigned code = faults->OnRecvFrom(h)) {
            // Not the system's answer: the next wait asks the system what the socket holds.
            posix::ReceiveEnd(h, ticket, false, nullptr, 0);
            return Fail(code);
        }
    }
    if (ticket.knownEmpty) return Fail(EAGAIN);  // the previous receive found the queue empty
    sockaddr_in sin{};
    iovec iov{buf, cap};
    constexpr size_t kBatch = 1 + posix::kMaxHeld;
    mmsghdr msgs[kBatch]{};
    msgs[0].msg_hdr.msg_name = &sin;
    msgs[0].msg_hdr.msg_namelen = sizeof(sin);
    msgs[0].msg_hdr.msg_iov = &iov;
    msgs[0].msg_hdr.msg_iovlen = 1;
    // A selected socket takes the next datagrams along when there are any: fewer than asked for
    // tells that the queue is empty, so the drain ends without a receive that would block.
    thread_local posix::HeldDatagram t_spare[posix::kMaxHeld];
    sockaddr_in sins[posix::kMaxHeld]{};
    iovec iovs[posix::kMaxHeld]{};
    unsigned count = 1;
    if (ticket.selected) {
        for (size_t i = 0; i < posix::kMaxHeld; ++i) {
            if (t_spare[i].data.size() < cap) t_spare[i].data.resize(cap);
            iovs[i].iov_base = t_spare[i].data.data();
            iovs[i].iov_len = cap;
            mmsghdr& m = msgs[i + 1];
            m.msg_hdr.msg_name = &sins[i];
            m.msg_hdr.msg_namelen = sizeof(sins[i]);
            m.msg_hdr.msg_iov = &iovs[i];
            m.msg_hdr.msg_iovlen = 1;
        }
        count = kBatch;
    }
    // With MSG_TRUNC each length is the datagram's real length, so a datagram longer than its
    // buffer shows as a length above it (it has been consumed either way). MSG_WAITFORONE lets a
    // blocking socket wait for the first datagram only.
    const int n = recvmmsg(Fd(h), msgs, count, MSG_TRUNC | MSG_WAITFORONE, nullptr);
    if (n <= 0) {
        const unsigned code = n < 0 ? static_cast<unsigned>(errno) : EAGAIN;
        posix::ReceiveEnd(h, ticket, os::IsWouldBlock(code), nullptr, 0);
        return Fail(code);
    }
    const size_t taken = static_cast<size_t>(n) - 1;
    for (size_t i = 0; i < taken; ++i) {
        posix::HeldDatagram& spare = t_spare[i];
        const mmsghdr& m = msgs[i + 1];
        spare.len = m.msg_len;
        if (m.msg_hdr.msg_flags & MSG_TRUNC) spare.len = std::max<size_t>(spare.len, cap + 1);
        std::memcpy(spare.from, &sins[i], sizeof(sins[i]));
        spare.held = true;
    }
    posix::ReceiveEnd(h, ticket, static_cast<unsigned>(n) < count, t_spare, taken);
    std::memcpy(from16, &sin, sizeof(sin));
    const size_t len = msgs[0].msg_len;
    if (len > cap || (msgs[0].msg_hdr.msg_flags & MSG_TRUNC)) return Fail(EMSGSIZE);
    got = len;
    return 0;
}

bool SocketDatagramWaiting(SocketHandle h) {
    if (BadHandle(h)) return true;
    // Datagrams taken along by the last receive are the socket's next ones.
    if (posix::HoldsDatagrams(h)) return true;
    int bytes = 0;
    if (ioctl(Fd(h), FIONREAD, &bytes) != 0) return true;
    return bytes > 0;
}

unsigned GetLastSocketError() {
    return t_lastError;
}

void SetLastSocketError(unsigned code) {
    t_lastError = code;
}

void SetSocketFaults(ISocketFaults* faults) {
    g_faults.store(faults, std::memory_order_release);
}

}  // namespace plat
