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
// than asked for) or not. A second datagram taken along (taken->held) is kept for the socket's next
// receive: its buffer is swapped into the socket's record, and taken gets the record's old buffer.
void ReceiveEnd(SocketHandle h, const ReceiveTicket& ticket, bool emptied, HeldDatagram* taken);

// How a consuming call of a stream or listening socket ended: with nothing left (it would block)
// or not, in which case the next wait asks the system again.
void ConsumeEnded(SocketHandle h, bool emptied);

}  // namespace posix
}  // namespace plat
