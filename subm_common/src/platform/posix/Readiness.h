// Private header of the POSIX socket backend: how the datagram receive of posix/Socket.cpp works
// with the readiness record of posix/Poller.cpp. A selected socket's read interest is
// edge-triggered, so the receive tells the poller whether it left the queue empty; a receive may
// also take the next datagram along and keep it for the socket's next receive. Nothing outside
// platform/posix/ includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Socket.h"

namespace plat {
namespace posix {

// A datagram taken along by a receive and kept for the socket's next one.
struct HeldDatagram {
    std::vector<uint8_t> data;
    size_t len = 0;  // its real length (may exceed data.size(): it was cut short)
    uint8_t from[16] = {};
    bool held = false;
};

// How many datagrams one receive may take along. A request's acknowledgement and its reply often
// come together: a batch of three that comes back with two tells that the queue is empty behind
// them, so the drain ends without a receive that would block.
inline constexpr size_t kMaxHeld = 2;

// The datagrams a socket's last receive took along, in the order they go out (slot[0] first).
struct HeldDatagrams {
    HeldDatagram slot[kMaxHeld];
    size_t count = 0;
    bool emptyBehind = false;  // the receive that took them left the queue empty
    uint32_t readSeq = 0;      // the socket's read records when it did
};

// What ReceiveBegin found for the socket.
struct ReceiveTicket {
    bool selected = false;    // the socket is selected on a poller (its receives batch)
    bool knownEmpty = false;  // the previous receive left the queue empty: this one would block
    bool served = false;      // a held datagram was handed out (code, got and from16 are set)
    unsigned code = 0;
    uint32_t readSeq = 0;  // the read records seen so far, to tell a hint made out of date
};

// Re-arms read and out-of-band (as every receive does) and hands out a datagram held for the socket,
// or tells that the queue is known to be empty. The caller receives from the system only when the
// ticket is neither served nor known empty.
ReceiveTicket ReceiveBegin(SocketHandle h, void* buf, size_t cap, size_t& got, void* from16);

// How the system's receive ended: with the queue empty (a would-block result, or fewer datagrams
// than asked for) or not. The takenCount datagrams taken along (at most kMaxHeld) are kept for the
// socket's next receives: their buffers are swapped into the socket's record, and taken gets the
// record's old buffers. When the last of them goes out and nothing came since this receive, the
// queue is known to be empty.
void ReceiveEnd(SocketHandle h, const ReceiveTicket& ticket, bool emptied, HeldDatagram* taken,
                size_t takenCount);

// Whether datagrams taken along by an earlier receive wait for the socket's next receives.
bool HoldsDatagrams(SocketHandle h);

// How a consuming call of a stream or listening socket ended: with nothing left (it would block)
// or not, in which case the next wait asks the system again.
void ConsumeEnded(SocketHandle h, bool emptied);

}  // namespace posix
}  // namespace plat
