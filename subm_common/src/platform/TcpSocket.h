// Non-blocking IPv4 TCP sockets of the platform layer: create, connect, listen, accept, send and
// receive, each a thin wrapper of one system call that reports the system's error code. Used by the
// TCP and listening sockets of the network layer; close, shutdown, bind and options are those of
// platform/Socket.h.
#pragma once

#include <cstddef>

#include "platform/Socket.h"

namespace plat {

// The backlog value that lets the system choose the length of the accept queue.
inline constexpr int kListenBacklogMax = 0x7FFFFFFF;

// Every function returns 0 on success or the system's error code, kept as the thread's last socket
// error (platform/Socket.h). Addresses are 16-byte IPv4 socket addresses (platform/Address.h).

// A new IPv4 TCP socket, non-blocking and not inherited by child processes.
unsigned TcpSocketCreate(SocketHandle& out);
// Starts a connect without waiting. 0 when the connection was made at once; the would-block code
// (os::IsWouldBlock) when it is under way and its outcome comes later as a connect or close event
// of the poller; any other code is a failure.
unsigned SocketConnect(SocketHandle h, const void* addr16);
unsigned SocketListen(SocketHandle h, int backlog);
// Accepts one waiting connection: out is a new non-blocking handle, not inherited by child
// processes, and peer16 its peer's address. Every call re-arms the accept event.
unsigned SocketAccept(SocketHandle h, SocketHandle& out, void* peer16);
// Sends up to len bytes; sent is how many the system took (possibly fewer). A would-block result
// re-arms the write event. A connection closed by the peer is an error code, never a signal.
unsigned SocketSend(SocketHandle h, const void* data, size_t len, size_t& sent);
// Receives up to cap bytes; got 0 with result 0 means the peer ended the stream. Every call
// re-arms the read event.
unsigned SocketRecv(SocketHandle h, void* buf, size_t cap, size_t& got);

// Test seam for stream sockets: when set, each send and receive asks the hook first. A non-zero
// answer is returned as the call's error without touching the system (the would-block code with
// the same re-arm as a real one); OnSend may also lower len to make a short send. Not owned.
class ITcpFaults {
public:
    virtual ~ITcpFaults() = default;
    virtual unsigned OnSend(SocketHandle h, size_t& len) = 0;
    virtual unsigned OnRecv(SocketHandle h) = 0;
};
void SetTcpFaults(ITcpFaults* faults);

}  // namespace plat
