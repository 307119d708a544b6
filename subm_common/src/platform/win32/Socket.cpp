// Win32 backend of the UDP socket calls: one short function per Windows Sockets call, each
// returning the WSAGetLastError value read right after the call and keeping it as the thread's
// last socket error. Receives re-arm read and sends that would block re-arm write in the poller,
// which the system re-enables as well; calls the test seam answers re-arm in the poller alone.
#include "platform/Socket.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "platform/Address.h"
#include "platform/Poller.h"
#include "platform/SysError.h"
#include "platform/win32/WinSock.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace os {

const unsigned ErrorMessageTooLong = WSAEMSGSIZE;

bool IsErrorMessageTooLong(unsigned code) noexcept {
    return code == WSAEMSGSIZE;
}

bool IsErrorPortUnreachable(unsigned code) noexcept {
    return code == WSAECONNRESET;
}

}  // namespace os

namespace plat {

static_assert(sizeof(sockaddr_in) == kSockAddrIpv4Size);

namespace winsock {

unsigned Startup() {
    static const unsigned result = [] {
        WSADATA data;
        return static_cast<unsigned>(WSAStartup(MAKEWORD(2, 2), &data));
    }();
    return result;
}

unsigned PrepareHandle(SOCKET s) {
    // Sockets are handles: an inherited one would keep the port open in a child process after
    // this process closed it. Best effort: a socket provider that does not hand out system
    // handles refuses the call, and its sockets are not inherited anyway.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) return LastError();
    return 0;
}

}  // namespace winsock

namespace {

using winsock::Fail;
using winsock::IsBadHandle;
using winsock::LastError;
using winsock::ToSocket;

thread_local unsigned t_lastError = 0;
std::atomic<ISocketFaults*> g_faults{nullptr};

unsigned Result(int rc) {
    return rc == 0 ? 0 : LastError();
}

unsigned SetIntOption(SocketHandle h, int level, int name, int value) {
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    return Result(setsockopt(ToSocket(h), level, name, reinterpret_cast<const char*>(&value), sizeof(value)));
}

}  // namespace

unsigned UdpSocketCreate(SocketHandle& out) {
    out = kInvalidSocket;
    if (unsigned rc = winsock::Startup()) return Fail(rc);
    SOCKET s =
        WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return LastError();
    if (unsigned rc = winsock::PrepareHandle(s)) {
        closesocket(s);
        return Fail(rc);
    }
    out = winsock::FromSocket(s);
    // By default a datagram socket whose earlier send drew an ICMP "port unreachable" fails its
    // next receive with WSAECONNRESET. An unconnected datagram socket has no connection to reset,
    // and one unreachable destination must not look like a failure of the receiving side, so the
    // report is switched off. A system that does not know the request behaves this way already, so
    // its refusal does not fail the socket.
    (void)UdpSocketSetUnreachableReports(out, false);
    return 0;
}

unsigned UdpSocketSetUnreachableReports(SocketHandle h, bool on) {
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    BOOL report = on ? TRUE : FALSE;
    DWORD bytes = 0;
    return Result(
        WSAIoctl(ToSocket(h), SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &bytes, nullptr, nullptr));
}

unsigned SocketClose(SocketHandle h) {
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    SocketForget(h);
    // The handle is released even when closesocket reports an error, so it is never retried.
    return Result(closesocket(ToSocket(h)));
}

unsigned SocketShutdown(SocketHandle h) {
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    return Result(shutdown(ToSocket(h), SD_BOTH));
}

unsigned SocketSetBlocking(SocketHandle h, bool blocking) {
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    u_long on = blocking ? 0 : 1;
    return Result(ioctlsocket(ToSocket(h), FIONBIO, &on));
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
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    int value = 0;
    int len = sizeof(value);
    if (unsigned rc = Result(getsockopt(ToSocket(h), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value), &len)))
        return rc;
    bytes = value > 0 ? static_cast<uint32_t>(value) : 0u;
    return 0;
}

unsigned SocketJoinGroup(SocketHandle h, uint32_t group, uint32_t iface) {
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    ip_mreq req{};
    req.imr_multiaddr.s_addr = group;
    req.imr_interface.s_addr = iface;
    return Result(
        setsockopt(ToSocket(h), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&req), sizeof(req)));
}

unsigned SocketSetMulticastIface(SocketHandle h, uint32_t iface) {
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    in_addr addr{};
    addr.s_addr = iface;
    return Result(
        setsockopt(ToSocket(h), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&addr), sizeof(addr)));
}

unsigned SocketBind(SocketHandle h, const void* addr16) {
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    sockaddr_in sin;
    std::memcpy(&sin, addr16, sizeof(sin));
    return Result(bind(ToSocket(h), reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)));
}

unsigned SocketLocalAddr(SocketHandle h, void* addr16) {
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    sockaddr_in sin{};
    int len = sizeof(sin);
    if (getsockname(ToSocket(h), reinterpret_cast<sockaddr*>(&sin), &len) != 0) return LastError();
    std::memcpy(addr16, &sin, sizeof(sin));
    return 0;
}

unsigned SocketSendTo(SocketHandle h, const void* data, size_t len, const void* addr16) {
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    unsigned code = 0;
    if (ISocketFaults* faults = g_faults.load(std::memory_order_acquire)) code = faults->OnSendTo(h, len);
    if (code == 0) {
        if (len > static_cast<size_t>(0x7FFFFFFF)) return Fail(WSAEMSGSIZE);
        sockaddr_in sin;
        std::memcpy(&sin, addr16, sizeof(sin));
        const int n = sendto(ToSocket(h), static_cast<const char*>(data), static_cast<int>(len), 0,
                             reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
        if (n != SOCKET_ERROR) return 0;
        code = static_cast<unsigned>(WSAGetLastError());
    }
    Fail(code);
    if (code == WSAEWOULDBLOCK || os::IsWouldBlock(code)) winsock::RearmAndRecordReady(h, kNetWrite);
    return code;
}

unsigned SocketRecvFrom(SocketHandle h, void* buf, size_t cap, size_t& got, void* from16) {
    got = 0;
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    // Armed before the call, so that what the system records during it is not taken as stale.
    SocketRearm(h, kNetRead | kNetOob);
    if (ISocketFaults* faults = g_faults.load(std::memory_order_acquire)) {
        if (unsigned code = faults->OnRecvFrom(h)) {
            winsock::RearmAndRecordReady(h, kNetRead | kNetOob);
            return Fail(code);
        }
    }
    // A receive that leaves datagrams behind has the system record read again. Wine now and then
    // drops that record, and a backlog would then be read only as fast as new datagrams come: under
    // Wine a caller that stops before a receive would block comes back to a socket on which a
    // datagram still waits (see Poller::RecordsWaitingData). A would-block that finds a record left
    // from the receives before clears it, so that the next wait does not end for nothing, and
    // receives once more when that record may stand for a datagram just come.
    sockaddr_in sin{};
    for (bool again = true;; again = false) {
        int len = sizeof(sin);
        const int n = recvfrom(ToSocket(h), static_cast<char*>(buf), winsock::ClampLength(cap), 0,
                               reinterpret_cast<sockaddr*>(&sin), &len);
        if (n != SOCKET_ERROR) {
            winsock::ReceiveEnded(h, false);
            std::memcpy(from16, &sin, sizeof(sin));
            got = static_cast<size_t>(n);
            return 0;
        }
        const unsigned code = LastError();
        if (code == WSAEWOULDBLOCK && again && winsock::ReceiveEnded(h, true)) continue;
        if (code == WSAEWOULDBLOCK) return code;
        // Any other failure: a datagram longer than the buffer fails with WSAEMSGSIZE and is discarded
        // by the system (consumed and refused, never delivered cut short); whatever a failure left
        // behind is recorded again.
        winsock::ReceiveEnded(h, false);
        if (code == WSAEMSGSIZE) std::memcpy(from16, &sin, sizeof(sin));
        return code;
    }
}

bool SocketDatagramWaiting(SocketHandle h) {
    if (IsBadHandle(h)) return true;
    // Windows answers with all the bytes that wait, Wine with the first datagram's size.
    u_long bytes = 0;
    if (ioctlsocket(ToSocket(h), FIONREAD, &bytes) != 0) return true;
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
