// The readiness poller of the platform layer: one auto-reset wake event per socket service manager,
// a second auto-reset event (the timer event), and the network events of every socket selected on
// it. Used by NetManager's service thread; the socket calls of platform/Socket.h re-arm it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Socket.h"

namespace plat {

// Network event bits of one socket, with the meanings (and values) of the event-selection
// contract the network layer is written against.
enum NetEventBit : uint32_t {
    kNetRead = 0x01,     // a datagram or stream data can be read
    kNetWrite = 0x02,    // the socket can send again
    kNetOob = 0x04,      // out-of-band data
    kNetAccept = 0x08,   // a connection waits to be accepted
    kNetConnect = 0x10,  // a non-blocking connect completed (connectError tells how)
    kNetClose = 0x20,    // the peer closed the connection
};

// The events recorded for one socket since they were last taken.
struct NetEvents {
    uint32_t bits = 0;
    unsigned connectError = 0;  // with kNetConnect: 0 for success, else the system's error code
    unsigned closeError = 0;    // with kNetClose: 0 for an orderly close, else the system's error code
};

// Each selected event is recorded once and then stays quiet until the call that consumes it
// re-arms it: a receive re-arms read and out-of-band, a send that would block re-arms write, an
// accept re-arms accept. A socket that nobody reads therefore signals once and never again, and
// never keeps the waiting thread busy. Read is recorded again when a receive leaves data behind,
// where the system can be relied on for it (RecordsWaitingData); elsewhere the reader comes back to
// a socket on which a datagram still waits. Write is recorded once after selection when the socket
// can send. Connect and close are recorded once per selection.
class Poller {
public:
    enum class WaitResult { Wake, Timer, Timeout, Failed };

    Poller() = default;
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Creates the wait object and both events; 0 or the system's error code.
    unsigned Open();
    // Drops the selection of every socket still selected here and closes the events.
    void Close();
    bool IsOpen() const;

    // Sets the wake event. It stays set until a Wait takes it, and several sets before that Wait
    // count as one (auto-reset).
    void Wake();
    // Sets the timer event, with the same auto-reset behaviour. Nothing in the system signals it.
    void SignalTimer();

    // Waits at most timeoutMs for the wake event, the timer event or a new network event of a
    // selected socket (which sets the wake event). Wake wins when both events are set; only the
    // event reported is reset. err receives the system's code with Failed.
    WaitResult Wait(unsigned timeoutMs, unsigned& err);

    // Selects the events (kNet... bits) of a socket on this poller, replacing an earlier selection
    // and forgetting events recorded before. Bits 0 removes the selection.
    unsigned Select(SocketHandle h, uint32_t bits);
    unsigned Deselect(SocketHandle h) { return Select(h, 0); }

    // Whether a receive that leaves data behind is sure to be reported by the next wait. Linux and
    // Windows record it; Wine, on which the Windows backend also runs, drops such a record now and
    // then. Where it is not sure, a reader that stops before its receive would block comes back to
    // the socket without waiting for a record when a datagram still waits (SocketDatagramWaiting).
    static bool RecordsWaitingData();

    // Test seam: a poller that loses read records. While a hook is set, RecordsWaitingData answers
    // false and TakeEvents asks the hook before it hands out a socket's read record; true drops the
    // record as if the system had never made it (the socket stays quiet until a receive re-arms it).
    // Not owned.
    class IRecordLoss {
    public:
        virtual ~IRecordLoss() = default;
        virtual bool DropReadRecord(SocketHandle h) = 0;
    };
    static void SetRecordLoss(IRecordLoss* loss);

    // Reads and clears the events recorded for the socket. A socket without a selection here has
    // none; an invalid handle is an error.
    unsigned TakeEvents(SocketHandle h, NetEvents& out);

private:
    std::atomic<int> epoll_{-1};
    std::atomic<int> wake_{-1};
    std::atomic<int> timer_{-1};
};

// Re-arms the given events of a socket after a call that consumed them (see Poller). Called by the
// socket calls of the platform layer; does nothing for a socket that is not selected anywhere.
void SocketRearm(SocketHandle h, uint32_t bits);
// Drops the socket's selection, wherever it was made. Called before the handle is closed.
void SocketForget(SocketHandle h);

}  // namespace plat
