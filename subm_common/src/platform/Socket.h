// Non-blocking IPv4 UDP sockets of the platform layer: create, options, bind, send, receive and
// close, each a thin wrapper of one system call that reports the system's error code. Used by the
// socket classes of the network layer (UdpSock, the socket base) and by the readiness poller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// A system socket handle. kInvalidSocket marks a closed socket.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// Every function below returns 0 on success or the system's error code, read right after the
// failing call; the same code is also kept as the calling thread's last socket error. Addresses
// are the 16-byte IPv4 socket-address layout of platform/Address.h.

// A new IPv4 UDP socket, non-blocking and not inherited by child processes, with unreachable
// reports off (below).
unsigned UdpSocketCreate(SocketHandle& out);
// Whether the system reports a "port unreachable" answer to an earlier send as the error of the
// socket's next receive (os::IsErrorPortUnreachable), although an unconnected socket has no peer
// that could have refused it. Windows reports it unless asked not to (SIO_UDP_CONNRESET); Linux
// reports it only when asked to (IP_RECVERR).
unsigned UdpSocketSetUnreachableReports(SocketHandle h, bool on);
// Closes the handle; any readiness registration of it (platform/Poller.h) is dropped first.
unsigned SocketClose(SocketHandle h);
// Ends both directions of a stream socket.
unsigned SocketShutdown(SocketHandle h);
unsigned SocketSetBlocking(SocketHandle h, bool blocking);
unsigned SocketSetBroadcast(SocketHandle h, bool on);
unsigned SocketSetReuseAddr(SocketHandle h, bool on);
// Asks the system to keep up to `bytes` of received datagrams waiting to be read, where its default
// keeps well under a second of a stream (64 KB on Windows; 208 KB on many Linux systems). The system
// may grant less: Linux caps what an unprivileged process asks for at net.core.rmem_max.
// SocketRecvBufferSize reads what it granted, in the system's own measure (Linux reports twice the
// request, the room it keeps for its bookkeeping).
unsigned SocketSetRecvBufferSize(SocketHandle h, uint32_t bytes);
unsigned SocketRecvBufferSize(SocketHandle h, uint32_t& bytes);
// Joins the multicast group on the interface; both addresses are 4 bytes in network order as
// stored in a socket address (read as one number in the machine's order).
unsigned SocketJoinGroup(SocketHandle h, uint32_t group, uint32_t iface);
// Chooses the interface for outgoing multicast datagrams.
unsigned SocketSetMulticastIface(SocketHandle h, uint32_t iface);
unsigned SocketBind(SocketHandle h, const void* addr16);
// The address the socket is bound to (the system's choice of port after a bind to port 0).
unsigned SocketLocalAddr(SocketHandle h, void* addr16);

// Sends one datagram. A would-block result re-arms the socket's write readiness.
unsigned SocketSendTo(SocketHandle h, const void* data, size_t len, const void* addr16);
// Receives one datagram into buf; got is its size and from16 its sender. A datagram longer than
// cap is consumed and reported as the message-too-long error, never delivered cut short. Every
// call re-arms the socket's read readiness. On a socket selected on a poller, would-block does not
// always mean that nothing waits: the poller then reports read again (platform/Poller.h).
unsigned SocketRecvFrom(SocketHandle h, void* buf, size_t cap, size_t& got, void* from16);

// Whether a datagram with data waits on the socket, asked without receiving it and without
// re-arming anything. An empty datagram counts for nothing, and one at the head of the queue may hide
// those behind it: Linux, and Wine, answer with the size of the first datagram only. A failed query
// answers true, so that the receive that follows reports the failure.
bool SocketDatagramWaiting(SocketHandle h);

// The calling thread's last socket error code (0 when none has been recorded), and its setter for
// the other socket services of the platform layer.
unsigned GetLastSocketError();
void SetLastSocketError(unsigned code);

// Test seam: when set, each send and receive first asks the hook, and a non-zero answer is
// returned as the call's error without touching the system (the would-block code simulates a
// full send buffer or an empty queue, with the same re-arm as a real one). Not owned.
class ISocketFaults {
public:
    virtual ~ISocketFaults() = default;
    virtual unsigned OnSendTo(SocketHandle h, size_t len) = 0;
    virtual unsigned OnRecvFrom(SocketHandle h) = 0;
};
void SetSocketFaults(ISocketFaults* faults);

}  // namespace plat

namespace os {

// Socket error codes of their own; the would-block code and its predicate are those of
// platform/SysError.h (ErrorWouldBlock, IsWouldBlock).
extern const unsigned ErrorMessageTooLong;  // a datagram longer than the buffer given for it
bool IsErrorMessageTooLong(unsigned code) noexcept;
// The receive error that reports an earlier send's "port unreachable" answer.
bool IsErrorPortUnreachable(unsigned code) noexcept;

}  // namespace os
