// Network::JsonUdpConnect, the reliable JSON-over-UDP connection of the device control protocol: one
// message in flight at a time, acknowledgements, repeats and give-up, duplicate drop, segmentation and
// reassembly of large attachments, keep-alive pings. Used by the device layer and discovery.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Threads.h"
#include "log/ErrorState.h"
#include "msg/IJsonUdpManager.h"
#include "msg/JsonMsgCommonDefs.h"
#include "msg/JsonUdpManager.h"
#include "net/INet.h"
#include "platform/WakeSignal.h"

namespace Network {

// One element of the send queue: the message given to Send, what goes into the datagram (the message
// itself or one "attach" piece of it) and the destination (unset: the default address).
struct OutgoingMsg {
    std::shared_ptr<JsonMsg> OrigMsg;
    std::shared_ptr<JsonMsg> Msg;
    SockAddr Addr;

    OutgoingMsg() = default;
    OutgoingMsg(std::shared_ptr<JsonMsg> origMsg, std::shared_ptr<JsonMsg> msg, const SockAddr& addr)
        : OrigMsg(std::move(origMsg)), Msg(std::move(msg)), Addr(addr) {}

    void Reset() {
        OrigMsg.reset();
        Msg.reset();
    }
    bool IsSet() const { return OrigMsg && Msg; }
    // True when acknowledging Msg completes OrigMsg: an unsegmented message, or the last piece.
    bool IsLastPiece() const;
};

// One element of the receive queue: a received message and its source address.
struct InternalMsg {
    std::shared_ptr<JsonMsg> Msg;
    SockAddr Addr;

    InternalMsg() = default;
    InternalMsg(std::shared_ptr<JsonMsg> msg, const SockAddr& addr) : Msg(std::move(msg)), Addr(addr) {}
};

// The ids of the messages lately accepted from each sender (address and port), so that a late or
// repeated copy is recognised however many other messages came in between. An id is remembered for at
// least the hold time after it was accepted and for at most a quarter of it longer; a peer that starts
// counting its ids from the start again (a restart) is therefore heard once its old ids have aged out.
// Ids are kept as bit maps over runs of neighbouring ids (one bit per id), started afresh for each
// quarter of the hold time, so that aged ids go a run at a time. Each sender has a room of its own, so
// that no sender can take another's: when a sender's room is full, its own oldest ids are forgotten to
// make room for its new one; a new message is never refused. When every sender's place is taken, a new
// sender takes the place of the one heard from least lately, but never the connection's own peer's.
// Not locked; its owner guards it.
class RecentMsgIds {
public:
    static constexpr size_t kSenders = 64;
    // Bit-map words held for all senders together (each covers 64 ids; a run counts kRunCost more),
    // shared out evenly: a sender's room holds some 65000 neighbouring ids.
    static constexpr size_t kMaxWords = size_t(1) << 16;
    static constexpr size_t kMaxWordsPerSender = kMaxWords / kSenders;
    static constexpr size_t kRunCost = 4;
    // Runs held per sender: ids that jump about (a stranger's) cannot make every look-up slow.
    static constexpr size_t kMaxRunsPerSender = 64;
    // Words an id may lie ahead of the newest run and still extend it, instead of starting a new run.
    static constexpr uint32_t kMaxGapWords = 64;
    // Runs are started afresh for each slice of the hold time; an id is remembered at most one slice
    // longer than the hold time.
    static constexpr int64_t kSlicesPerHold = 4;

    // True when id was accepted from `from` within the last holdMs (see above). With holdMs 0 or less
    // only the sender's previous accepted message counts.
    bool Contains(const SockAddr& from, uint32_t id, int64_t nowMs, int64_t holdMs) const;
    // Records id as accepted from `from`, forgetting the sender's oldest ids when its room is full.
    // `peer` (when valid) is the connection's own peer, whose place no other sender takes.
    void Add(const SockAddr& from, uint32_t id, int64_t nowMs, int64_t holdMs, const SockAddr& peer = SockAddr());
    // Bit-map words held now, for all senders and for one (for tests of the bounds).
    size_t Words() const { return words_; }
    size_t Words(const SockAddr& from) const;

private:
    // The ids accepted during one slice of time whose words lie from firstWord on (id / 64, modulo 2^26).
    struct Run {
        uint32_t firstWord = 0;
        std::vector<uint64_t> bits;
        int64_t startMs = 0;  // the slice began with the run's first id
        int64_t lastMs = 0;   // its newest id was accepted then
    };
    struct Sender {
        SockAddr addr;
        std::vector<Run> runs;  // in order of starting, so the oldest ids come first
        size_t words = 0;       // held by its runs, kRunCost each included
        uint32_t lastId = 0;
        bool haveLast = false;
        int64_t lastMs = 0;
    };
    Sender* Find(const SockAddr& from) const;
    void Expire(Sender& sender, int64_t nowMs, int64_t holdMs);
    // Drops every sender's aged runs, and senders with nothing left.
    void ExpireAll(int64_t nowMs, int64_t holdMs);
    void DropOldestRun(Sender& sender);
    // Makes room in the sender's record for `words` more words: its oldest runs go, and when one run
    // is left, that run's lowest (oldest) words.
    void MakeRoom(Sender& sender, size_t words);

    std::vector<std::unique_ptr<Sender>> senders_;
    size_t words_ = 0;
};

// Thread rules: Send, SendDirect and GetStatistics may be called from any thread, also from the
// receiver's callbacks. Init, Start and Stop are for the owner's thread. Called from a callback they
// do not wait for the worker thread: on the worker thread the worker ends after that callback; in an
// OnError on the socket service thread (where the worker may be waiting for the socket's lock held by
// that thread) the worker is asked to end, a callback it has already begun may still be running, and
// a later Stop, Start or the destructor on another thread joins it. The last reference may be dropped
// in either kind of callback too: on the service thread the object then lives on until its worker has
// ended and is destroyed by that thread. Once the destructor or Stop has returned on another thread,
// no callback runs any more, so the receiver may then be destroyed.
//
// Replies: a message that the receiver sends from inside its OnReceived answers the message being
// delivered, and what a sender can make the connection send in this way is bounded. When the request
// came from the peer (the default address, IP address and port; any sender when there is none), the
// reply is queued and sent under acknowledgement like any message, but the connection's own messages
// go ahead of queued replies, and at most ReplyQueueLimit replies per sender (kMaxQueuedReplies in
// all) wait; a reply beyond that is dropped and counted in throttled "ErrState: " lines of its own.
// When the request came from another sender (another port of the peer's address), the reply is sent
// once at once to where the receiver sends it, without waiting for an acknowledgement and without
// repeat, so that no such sender can hold the reply queue or draw repeats.
class JsonUdpConnect : public IJsonUdpConnect, public IJsonUdpReceiver {
public:
    static constexpr size_t kMaxQueuedReplies = 64;

    // The only way to make one; the inner endpoint is made at once with the same name and manager.
    static std::shared_ptr<JsonUdpConnect> Create(const ComponentInfo& info, INetManager& netManager);
    ~JsonUdpConnect() override;
    JsonUdpConnect(const JsonUdpConnect&) = delete;
    JsonUdpConnect& operator=(const JsonUdpConnect&) = delete;

    // IJsonUdpManager. Init with the endpoint's settings alone is refused ("Method not available").
    ErrInfo Init(const JsonUdpManagerInfo& settings) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() override;
    ErrInfo SetDefaultSendAddr(const SockAddr& addr) override;
    SockAddr GetDefaultSendAddr() override;
    ErrInfo SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& addr) override;

    // IJsonUdpConnect
    ErrInfo Init(const JsonUdpConnectInfo& settings) override;
    ErrInfo Send(const std::shared_ptr<JsonMsg>& msg, const SockAddr& addr) override;
    JsonUdpConnectStatistics GetStatistics() override;

    // IJsonUdpReceiver: the events of the inner endpoint (socket service thread).
    void OnSent(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg) override;
    void OnReceived(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) override;
    void OnError(IJsonUdpManager* manager, ErrInfo err) override;
    void OnReceivedEnd(IJsonUdpManager* manager) override;

    // The bound address of the inner endpoint (with the port the system chose for port 0).
    SockAddr GetLocalAddr() { return Inner->GetLocalAddr(); }

    // The monotonic clock in whole milliseconds.
    static int64_t GetTickMs();

    // Bytes held for the message under reassembly (its buffer's capacity), 0 when none. The buffer
    // grows with the pieces that arrive, never ahead of them.
    size_t GetReassemblyBytes();
    // Replies waiting in the queue now (messages, not counting the one in flight), and the most that
    // ever waited at once.
    size_t GetQueuedReplies();
    size_t GetQueuedRepliesPeak();

private:
    // An auto-reset event: one Set releases one Wait; several Sets before a Wait count once.
    class WakeEvent {
    public:
        void Set();
        void Wait(uint32_t timeoutMs);

    private:
        plat::WakeSignal signal_;
    };

    // What one worker thread watches; shared with the thread so that it outlives the connection.
    struct WorkerCtl {
        std::atomic<bool> StopFlag{false};
        std::atomic<bool> Destroyed{false};  // the connection is being destroyed
        std::mutex EndMutex;                 // guards the two flags below
        bool Ended = false;                  // the thread has left its loop; joining it cannot block
        bool DeleteOnEnd = false;            // the thread destroys the connection when it ends
    };
    struct WorkerThread {
        std::thread Thread;
        std::shared_ptr<WorkerCtl> Ctl;
    };

    JsonUdpConnect(const ComponentInfo& info, INetManager& netManager);
    // The deleter of the shared pointers that Create hands out: dropping the last reference inside
    // an OnError on the socket service thread hands the destruction to a worker thread (see above).
    static void Release(JsonUdpConnect* self);
    // True on the socket service thread inside this connection's receive path or OnError, where the
    // socket's lock is held and so the worker thread must not be waited for.
    bool InSocketCallback() const;

    static void WorkerMain(JsonUdpConnect* self, std::shared_ptr<WorkerCtl> ctl);
    // One pass of the worker loop after its wait: choose and send, deliver one OnSent and one
    // OnReceived, keep-alive. After every call out to the user it returns at once when StopFlag is
    // set, touching nothing: the call may have destroyed the connection.
    void Process(WorkerCtl& ctl, uint32_t& transmissions);
    uint32_t WaitTimeMs();
    void SendPing();
    // Hands an accepted message to reassembly; under mutex_. A received attachment holds only the
    // bytes that came so far, and att is the length its sender declared.
    void Reassemble(const std::shared_ptr<JsonMsg>& msg, const SockAddr& from);
    void StartAssemblyOrQueue(const std::shared_ptr<JsonMsg>& msg, const SockAddr& from);
    // True on the worker thread inside this connection's OnReceived call to its receiver.
    bool Replying() const;
    // Send's way for a reply (see the class comment); list is the message or its header and pieces.
    ErrInfo SendReply(const std::vector<OutgoingMsg>& list, const std::shared_ptr<JsonMsg>& msg, const SockAddr& addr);
    // The next piece to transmit, under mutex_: the connection's own messages first, then replies,
    // but the pieces of a reply follow its header without a break.
    OutgoingMsg PopNextLocked();
    // Turns an exception text into an OnError located here.
    void SetError(const std::string& what);
    void ReportError(ErrInfo err);
    IJsonUdpReceiver* GetReceiver();

    ComponentInfo Component;
    std::shared_ptr<JsonUdpManager> Inner;

    // Guards Settings, Stats, InFlight, SendTime100ns, the duplicate record, the reassembly state,
    // PingMsg and the replies below. Never held while sending or while calling a receiver.
    std::mutex mutex_;
    JsonUdpConnectInfo Settings;
    JsonUdpConnectStatistics Stats;
    OutgoingMsg InFlight;
    int64_t SendTime100ns = 0;
    RecentMsgIds RecentRecv;  // accepted messages, for duplicate detection
    InternalMsg SegMsg;
    uint32_t SegNext = 0;
    std::shared_ptr<JsonMsg> PingMsg;  // our own ping while it is queued or in flight
    // Replies waiting, each piece with the sender of the request it answers.
    struct QueuedReply {
        OutgoingMsg Out;
        SockAddr RequestFrom;
    };
    std::deque<QueuedReply> ReplyQueue;
    size_t QueuedReplies = 0;        // messages in ReplyQueue
    size_t QueuedRepliesPeak = 0;    // the most there ever were
    bool InFlightIsReply = false;    // InFlight came from ReplyQueue
    bool ReplyPiecesFollow = false;  // the reply piece last taken is not its message's last
    ThrottledEventLog ReplyDropLog;

    ConcurrentQueue<OutgoingMsg> OutQueue;
    ConcurrentQueue<InternalMsg> RecvQueue;
    ConcurrentQueue<std::shared_ptr<JsonMsg>> SentQueue;
    std::atomic<int64_t> LastActivityMs{0};
    WakeEvent Wake;
    // Set by the service thread for each message it handed on; the wake itself waits for the end of
    // the socket's read, so that an acknowledgement and a reply that came together wake the worker
    // once.
    std::atomic<bool> WakeDeferred{false};

    // The worker: the current thread with its control, and threads that were stopped where they
    // could not be waited for and still have to be joined by another thread.
    std::mutex workerMutex_;
    WorkerThread Worker;
    std::vector<WorkerThread> Retired;
    std::atomic<bool> Running{false};
};

}  // namespace Network
