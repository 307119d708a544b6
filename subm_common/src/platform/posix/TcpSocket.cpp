// POSIX backend of the TCP socket calls: one short function per system call. A connect under way
// (EINPROGRESS) is reported with the would-block code, the meaning the network layer is written
// against; sends use MSG_NOSIGNAL so that a closed connection is an error, not SIGPIPE.
#include "platform/TcpSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/Poller.h"
#include "platform/SysError.h"
#include "platform/posix/Readiness.h"

namespace plat {
namespace {

std::atomic<ITcpFaults*> g_tcpFaults{nullptr};

unsigned Fail(unsigned code) {
    SetLastSocketError(code);
    return code;
}

unsigned LastErrno() {
    return Fail(static_cast<unsigned>(errno));
}

bool BadHandle(SocketHandle h) {
    return h < 0 || h > 0x7FFFFFFF;
}

int Fd(SocketHandle h) {
    return static_cast<int>(h);
}

}  // namespace

unsigned TcpSocketCreate(SocketHandle& out) {
    out = kInvalidSocket;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return LastErrno();
    out = fd;
    return 0;
}

unsigned SocketConnect(SocketHandle h, const void* addr16) {
    if (BadHandle(h)) return Fail(EBADF);
    sockaddr_in sin;
    std::memcpy(&sin, addr16, sizeof(sin));
    if (connect(Fd(h), reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) == 0) return 0;
    const int code = errno;
    // An interrupted connect goes on in the background, like one that is in progress.
    if (code == EINPROGRESS || code == EINTR) return Fail(os::ErrorWouldBlock);
    return Fail(static_cast<unsigned>(code));
}

unsigned SocketListen(SocketHandle h, int backlog) {
    if (BadHandle(h)) return Fail(EBADF);
    if (listen(Fd(h), backlog) != 0) return LastErrno();
    return 0;
}

unsigned SocketAccept(SocketHandle h, SocketHandle& out, void* peer16) {
    out = kInvalidSocket;
    if (BadHandle(h)) return Fail(EBADF);
    SocketRearm(h, kNetAccept);
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    int fd = accept4(Fd(h), reinterpret_cast<sockaddr*>(&sin), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const unsigned code = LastErrno();
        posix::ConsumeEnded(h, os::IsWouldBlock(code));
        return code;
    }
    posix::ConsumeEnded(h, false);  // more connections may wait
    std::memcpy(peer16, &sin, sizeof(sin));
    out = fd;
    return 0;
}

unsigned SocketSend(SocketHandle h, const void* data, size_t len, size_t& sent) {
    sent = 0;
    if (BadHandle(h)) return Fail(EBADF);
    unsigned code = 0;
    if (ITcpFaults* faults = g_tcpFaults.load(std::memory_order_acquire)) code = faults->OnSend(h, len);
    if (code == 0) {
        ssize_t n = send(Fd(h), data, len, MSG_NOSIGNAL);
        if (n >= 0) {
            sent = static_cast<size_t>(n);
            return 0;
        }
        code = static_cast<unsigned>(errno);
    }
    Fail(code);
    if (os::IsWouldBlock(code)) SocketRearm(h, kNetWrite);
    return code;
}

unsigned SocketRecv(SocketHandle h, void* buf, size_t cap, size_t& got) {
    got = 0;
    if (BadHandle(h)) return Fail(EBADF);
    SocketRearm(h, kNetRead | kNetOob);
    if (ITcpFaults* faults = g_tcpFaults.load(std::memory_order_acquire)) {
        if (unsigned code = faults->OnRecv(h)) {
            posix::ConsumeEnded(h, false);  // not the system's answer: the next wait asks it
            return Fail(code);
        }
    }
    ssize_t n = recv(Fd(h), buf, cap, 0);
    if (n < 0) {
        const unsigned code = LastErrno();
        posix::ConsumeEnded(h, os::IsWouldBlock(code));
        return code;
    }
    posix::ConsumeEnded(h, false);  // more data may wait
    got = static_cast<size_t>(n);
    return 0;
}

void SetTcpFaults(ITcpFaults* faults) {
    g_tcpFaults.store(faults, std::memory_order_release);
}

}  // namespace plat
