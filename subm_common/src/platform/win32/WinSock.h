// Private header of the Win32 socket backend: the Windows Sockets headers in the order they need,
// the one-time start of Windows Sockets, and the handle and error helpers shared by the UDP, TCP
// and poller sources of this folder. Nothing outside platform/win32/ includes it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h must come before windows.h, which would otherwise pull in the old winsock.h.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

#include "platform/Socket.h"

namespace plat {
namespace winsock {

static_assert(sizeof(SOCKET) == sizeof(SocketHandle));
static_assert(static_cast<SocketHandle>(INVALID_SOCKET) == kInvalidSocket);

// Starts Windows Sockets 2.2 on first use; every later call returns the first call's result (0 or
// the start-up's error code). The matching clean-up never runs: sockets and service threads may be
// in use until the process ends.
unsigned Startup();

// True for a value that can never be a socket handle; the calls refuse it with WSAENOTSOCK before
// the system sees it.
inline bool IsBadHandle(SocketHandle h) {
    return h < 0;
}

inline SOCKET ToSocket(SocketHandle h) {
    return static_cast<SOCKET>(h);
}

inline SocketHandle FromSocket(SOCKET s) {
    return static_cast<SocketHandle>(s);
}

// Keeps code as the calling thread's last socket error and returns it.
inline unsigned Fail(unsigned code) {
    SetLastSocketError(code);
    return code;
}

// The error of the Windows Sockets call just made, kept as the thread's last socket error.
inline unsigned LastError() {
    return Fail(static_cast<unsigned>(WSAGetLastError()));
}

// Lengths given to the system are ints: a larger request is cut to the largest int (streams) or
// refused (datagrams, which the system could not send in one piece anyway).
inline int ClampLength(size_t len) {
    return len > static_cast<size_t>(0x7FFFFFFF) ? 0x7FFFFFFF : static_cast<int>(len);
}

// Makes a new socket handle private to this process and non-blocking, as every handle of the
// platform layer is. 0 or the system's error code.
unsigned PrepareHandle(SOCKET s);

// Re-arms the given events of a selected socket (platform/Poller.h) and records those whose
// condition holds now. For calls whose re-arm the system may not have seen: a send that would
// block (its write event may already have come and gone), and the calls the test seam answered.
void RearmAndRecordReady(SocketHandle h, uint32_t bits);

// Tells the poller how a receive on a selected socket ended: it consumed something, or it would
// block. After a run of receives the read event the system recorded meanwhile is out of date; the
// poller clears it at the receive that would block, and returns true when it found one, which may
// also stand for data that came just now: the caller then receives once more.
bool ReceiveEnded(SocketHandle h, bool wouldBlock);

}  // namespace winsock
}  // namespace plat
