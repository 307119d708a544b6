// Win32 backend of the TCP socket calls: one short function per Windows Sockets call. A connect
// under way (WSAEWOULDBLOCK) is reported with the would-block code; an accepted socket is freed of
// the readiness selection it inherits from the listening socket, so it starts unselected like a
// new one. Sends never raise a signal on Windows.
#include "platform/TcpSocket.h"

#include <atomic>
#include <cstring>

#include "platform/Poller.h"
#include "platform/SysError.h"
#include "platform/win32/WinSock.h"

namespace plat {
namespace {

using winsock::Fail;
using winsock::IsBadHandle;
using winsock::LastError;
using winsock::ToSocket;

std::atomic<ITcpFaults*> g_tcpFaults{nullptr};

static_assert(kListenBacklogMax == SOMAXCONN);

}  // namespace

unsigned TcpSocketCreate(SocketHandle& out) {
    out = kInvalidSocket;
    if (unsigned rc = winsock::Startup()) return Fail(rc);
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return LastError();
    if (unsigned rc = winsock::PrepareHandle(s)) {
        closesocket(s);
        return Fail(rc);
    }
    out = winsock::FromSocket(s);
    return 0;
}

unsigned SocketConnect(SocketHandle h, const void* addr16) {
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    sockaddr_in sin;
    std::memcpy(&sin, addr16, sizeof(sin));
    if (connect(ToSocket(h), reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) == 0) return 0;
    const unsigned code = LastError();
    // A non-blocking connect that goes on in the background reports WSAEWOULDBLOCK.
    if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS) return Fail(os::ErrorWouldBlock);
    return code;
}

unsigned SocketListen(SocketHandle h, int backlog) {
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    // kListenBacklogMax is SOMAXCONN, the value that lets the system choose.
    if (listen(ToSocket(h), backlog) != 0) return LastError();
    return 0;
}

unsigned SocketAccept(SocketHandle h, SocketHandle& out, void* peer16) {
    out = kInvalidSocket;
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    SocketRearm(h, kNetAccept);
    sockaddr_in sin{};
    int len = sizeof(sin);
    SOCKET s = accept(ToSocket(h), reinterpret_cast<sockaddr*>(&sin), &len);
    if (s == INVALID_SOCKET) return LastError();
    // The new socket inherits the listening socket's event selection (signalling the listening
    // socket's poller for events nobody would take): it is dropped before the socket is handed out.
    if (WSAEventSelect(s, nullptr, 0) != 0) {
        const unsigned code = LastError();
        closesocket(s);
        return code;
    }
    if (unsigned rc = winsock::PrepareHandle(s)) {
        closesocket(s);
        return Fail(rc);
    }
    std::memcpy(peer16, &sin, sizeof(sin));
    out = winsock::FromSocket(s);
    return 0;
}

unsigned SocketSend(SocketHandle h, const void* data, size_t len, size_t& sent) {
    sent = 0;
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    unsigned code = 0;
    if (ITcpFaults* faults = g_tcpFaults.load(std::memory_order_acquire)) code = faults->OnSend(h, len);
    if (code == 0) {
        const int n = send(ToSocket(h), static_cast<const char*>(data), winsock::ClampLength(len), 0);
        if (n != SOCKET_ERROR) {
            sent = static_cast<size_t>(n);
            return 0;
        }
        code = static_cast<unsigned>(WSAGetLastError());
    }
    Fail(code);
    if (code == WSAEWOULDBLOCK || os::IsWouldBlock(code)) winsock::RearmAndRecordReady(h, kNetWrite);
    return code;
}

unsigned SocketRecv(SocketHandle h, void* buf, size_t cap, size_t& got) {
    got = 0;
    if (IsBadHandle(h)) return Fail(WSAENOTSOCK);
    // Armed before the call, so that what the system records during it is not taken as stale.
    SocketRearm(h, kNetRead | kNetOob);
    if (ITcpFaults* faults = g_tcpFaults.load(std::memory_order_acquire)) {
        if (unsigned code = faults->OnRecv(h)) {
            winsock::RearmAndRecordReady(h, kNetRead | kNetOob);
            return Fail(code);
        }
    }
    for (bool again = true;; again = false) {
        const int n = recv(ToSocket(h), static_cast<char*>(buf), winsock::ClampLength(cap), 0);
        if (n != SOCKET_ERROR) {
            winsock::ReceiveEnded(h, false);
            got = static_cast<size_t>(n);
            return 0;
        }
        const unsigned code = LastError();
        if (code == WSAEWOULDBLOCK && again && winsock::ReceiveEnded(h, true)) continue;
        if (code != WSAEWOULDBLOCK) winsock::ReceiveEnded(h, false);
        return code;
    }
}

void SetTcpFaults(ITcpFaults* faults) {
    g_tcpFaults.store(faults, std::memory_order_release);
}

}  // namespace plat
