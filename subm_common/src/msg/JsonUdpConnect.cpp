// The reliable connection: queueing and segmentation in Send, the receive path on the socket service
// thread (acks, duplicate drop, peer filter, bounded acceptance, reassembly) and the worker thread
// (transmission, repeats, give-up, delivery of OnSent and OnReceived, keep-alive).
#include "msg/JsonUdpConnect.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <vector>

#include "core/StrUtils.h"
#include "core/TimeUtils.h"

namespace Network {
namespace {

constexpr wchar_t kNoAck[] = L"Protocol error. No ack received";

bool IsAttach(const JsonMsg* msg) {
    return dynamic_cast<const JsonMsgAtt*>(msg) != nullptr;
}

// The connection whose receive path or OnError this thread is running, under its socket's lock.
thread_local const void* t_socketCallbackOf = nullptr;

// Marks the thread as inside a connection's socket callback for its lifetime. It touches only the
// thread's own marker, so it may end after the connection was released inside the callback.
class SocketCallbackScope {
public:
    explicit SocketCallbackScope(const void* conn) : prev_(t_socketCallbackOf) { t_socketCallbackOf = conn; }
    ~SocketCallbackScope() { t_socketCallbackOf = prev_; }
    SocketCallbackScope(const SocketCallbackScope&) = delete;
    SocketCallbackScope& operator=(const SocketCallbackScope&) = delete;

private:
    const void* prev_;
};

// The connection whose receiver's OnReceived this thread (its worker) is in, with the sender of the
// message being delivered: what the receiver sends meanwhile is a reply to that sender.
struct ReplyContext {
    const void* conn = nullptr;
    const SockAddr* requestFrom = nullptr;
};
thread_local ReplyContext t_replying;

// Marks the thread as delivering a message for its lifetime; touches only the thread's own marker.
class ReplyScope {
public:
    ReplyScope(const void* conn, const SockAddr& from) : prev_(t_replying) { t_replying = {conn, &from}; }
    ~ReplyScope() { t_replying = prev_; }
    ReplyScope(const ReplyScope&) = delete;
    ReplyScope& operator=(const ReplyScope&) = delete;

private:
    ReplyContext prev_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Records

bool OutgoingMsg::IsLastPiece() const {
    if (!Msg) return false;
    if (Msg == OrigMsg) return Msg->att == 0 || !Msg->attachment.empty();
    const auto* piece = dynamic_cast<const JsonMsgAtt*>(Msg.get());
    return piece != nullptr && piece->seg_number == piece->seg_count - 1u;
}

std::wstring JsonUdpConnectStatistics::ToString() const {
    return Format(
        L"MsgSent=%d, MsgReceived=%d, RepeatMsgSent=%d, RepeatAckSent=%d, DupMsgReceived=%d, "
        L"DupAckReceived=%d, MaxAckMs=%d",
        static_cast<int>(MsgSent), static_cast<int>(MsgReceived), static_cast<int>(RepeatMsgSent),
        static_cast<int>(RepeatAckSent), static_cast<int>(DupMsgReceived), static_cast<int>(DupAckReceived),
        static_cast<int>(MaxAckMs));
}

namespace {

// Word numbers are ids / 64, so they count modulo 2^26 and follow the ids through their wrap.
constexpr uint32_t kWordMask = (uint32_t(1) << 26) - 1;

uint32_t WordOffset(uint32_t word, uint32_t firstWord) {
    return (word - firstWord) & kWordMask;
}

}  // namespace

RecentMsgIds::Sender* RecentMsgIds::Find(const SockAddr& from) const {
    for (const auto& sender : senders_)
        if (sender->addr == from) return sender.get();
    return nullptr;
}

size_t RecentMsgIds::Words(const SockAddr& from) const {
    const Sender* sender = Find(from);
    return sender != nullptr ? sender->words : 0;
}

bool RecentMsgIds::Contains(const SockAddr& from, uint32_t id, int64_t nowMs, int64_t holdMs) const {
    const Sender* sender = Find(from);
    if (sender == nullptr) return false;
    if (holdMs <= 0) return sender->haveLast && sender->lastId == id;
    const uint32_t word = id >> 6;
    const uint64_t mask = uint64_t(1) << (id & 63);
    for (const Run& run : sender->runs) {
        if (nowMs - run.lastMs > holdMs) continue;
        const uint32_t off = WordOffset(word, run.firstWord);
        if (off < run.bits.size() && (run.bits[off] & mask) != 0) return true;
    }
    return false;
}

void RecentMsgIds::Expire(Sender& sender, int64_t nowMs, int64_t holdMs) {
    auto aged = std::remove_if(sender.runs.begin(), sender.runs.end(), [&](const Run& run) {
        if (holdMs > 0 && nowMs - run.lastMs <= holdMs) return false;
        sender.words -= run.bits.size() + kRunCost;
        words_ -= run.bits.size() + kRunCost;
        return true;
    });
    sender.runs.erase(aged, sender.runs.end());
}

void RecentMsgIds::ExpireAll(int64_t nowMs, int64_t holdMs) {
    for (auto& sender : senders_) Expire(*sender, nowMs, holdMs);
    senders_.erase(std::remove_if(senders_.begin(), senders_.end(),
                                  [&](const auto& s) { return s->runs.empty() && nowMs - s->lastMs > holdMs; }),
                   senders_.end());
}

void RecentMsgIds::DropOldestRun(Sender& sender) {
    const size_t cost = sender.runs.front().bits.size() + kRunCost;
    sender.words -= cost;
    words_ -= cost;
    sender.runs.erase(sender.runs.begin());
}

void RecentMsgIds::MakeRoom(Sender& sender, size_t words) {
    while (sender.words + words > kMaxWordsPerSender && sender.runs.size() > 1) DropOldestRun(sender);
    if (sender.words + words <= kMaxWordsPerSender || sender.runs.empty()) return;
    // One run is left (the newest, perhaps about to grow): its lowest words hold its oldest ids, as a
    // sender counts upwards. Words beyond its size are never asked for (one run and a new one fit).
    Run& run = sender.runs.front();
    const size_t excess = std::min(sender.words + words - kMaxWordsPerSender, run.bits.size());
    run.bits.erase(run.bits.begin(), run.bits.begin() + static_cast<ptrdiff_t>(excess));
    run.firstWord = (run.firstWord + static_cast<uint32_t>(excess)) & kWordMask;
    sender.words -= excess;
    words_ -= excess;
}

void RecentMsgIds::Add(const SockAddr& from, uint32_t id, int64_t nowMs, int64_t holdMs, const SockAddr& peer) {
    Sender* sender = Find(from);
    if (sender == nullptr) {
        if (senders_.size() >= kSenders) ExpireAll(nowMs, holdMs);
        if (senders_.size() >= kSenders) {
            // Still full: the sender heard from least lately makes room; the connection's own peer
            // never does for another.
            const bool havePeer = peer.IsValid();
            auto oldest = senders_.end();
            for (auto it = senders_.begin(); it != senders_.end(); ++it) {
                if (havePeer && (*it)->addr == peer) continue;
                if (oldest == senders_.end() || (*it)->lastMs < (*oldest)->lastMs) oldest = it;
            }
            words_ -= (*oldest)->words;
            senders_.erase(oldest);
        }
        senders_.push_back(std::make_unique<Sender>());
        sender = senders_.back().get();
        sender->addr = from;
    }
    sender->lastId = id;
    sender->haveLast = true;
    sender->lastMs = nowMs;
    if (holdMs <= 0) return;

    Expire(*sender, nowMs, holdMs);
    const int64_t sliceMs = std::max<int64_t>(1, holdMs / kSlicesPerHold);
    const uint32_t word = id >> 6;
    const uint64_t mask = uint64_t(1) << (id & 63);
    auto& runs = sender->runs;
    // Inside a run of this slice (newest first; runs start in time order).
    for (auto run = runs.rbegin(); run != runs.rend() && nowMs - run->startMs < sliceMs; ++run) {
        const uint32_t off = WordOffset(word, run->firstWord);
        if (off < run->bits.size()) {
            run->bits[off] |= mask;
            run->lastMs = nowMs;
            return;
        }
    }
    // A little ahead of the newest run of this slice: it grows.
    if (!runs.empty() && nowMs - runs.back().startMs < sliceMs) {
        const uint32_t off = WordOffset(word, runs.back().firstWord);
        if (off < runs.back().bits.size() + kMaxGapWords) {
            MakeRoom(*sender, off + 1 - runs.back().bits.size());
            Run& run = runs.back();
            const uint32_t at = WordOffset(word, run.firstWord);  // the run may have lost its lowest words
            const size_t grow = at + 1 - run.bits.size();
            run.bits.resize(at + 1);
            sender->words += grow;
            words_ += grow;
            run.bits[at] |= mask;
            run.lastMs = nowMs;
            return;
        }
    }
    // Otherwise a new slice, a jump back (a restarted peer, a copy overtaken) or far ahead: a new run,
    // in place of the sender's oldest when it holds as many as it may.
    if (runs.size() >= kMaxRunsPerSender) DropOldestRun(*sender);
    MakeRoom(*sender, 1 + kRunCost);
    Run run;
    run.firstWord = word;
    run.bits.assign(1, mask);
    run.startMs = nowMs;
    run.lastMs = nowMs;
    runs.push_back(std::move(run));
    sender->words += 1 + kRunCost;
    words_ += 1 + kRunCost;
}

// ---------------------------------------------------------------------------------------------------
// Wake event

void JsonUdpConnect::WakeEvent::Set() {
    signal_.Set();
}

void JsonUdpConnect::WakeEvent::Wait(uint32_t timeoutMs) {
    signal_.Wait(timeoutMs);
}

// ---------------------------------------------------------------------------------------------------
// Life cycle

std::shared_ptr<JsonUdpConnect> JsonUdpConnect::Create(const ComponentInfo& info, INetManager& netManager) {
    return std::shared_ptr<JsonUdpConnect>(new JsonUdpConnect(info, netManager), &JsonUdpConnect::Release);
}

JsonUdpConnect::JsonUdpConnect(const ComponentInfo& info, INetManager& netManager)
    : Component(info),
      Inner(JsonUdpManager::Create(info, netManager)),
      ReplyDropLog(Inner->GetName() + L": replies dropped") {}

void JsonUdpConnect::Release(JsonUdpConnect* self) {
    if (self->InSocketCallback()) {
        // The worker may be waiting for the socket lock that this thread holds, so the destructor
        // cannot wait for it here. The worker is asked to end before the socket closes, so that a send
        // of its that the close fails is not reported to a receiver that is going away; a worker thread
        // that has not ended yet destroys the connection when it does.
        {
            std::lock_guard<std::mutex> lock(self->workerMutex_);
            self->Running = false;
            if (self->Worker.Ctl) self->Worker.Ctl->StopFlag = true;
        }
        self->Inner->Stop();
        bool handedOver = false;
        {
            std::lock_guard<std::mutex> lock(self->workerMutex_);
            auto handOver = [&](WorkerThread& t) {
                if (handedOver || !t.Ctl) return;
                std::lock_guard<std::mutex> endLock(t.Ctl->EndMutex);
                if (t.Ctl->Ended) return;
                t.Ctl->DeleteOnEnd = true;
                handedOver = true;
            };
            handOver(self->Worker);
            for (WorkerThread& t : self->Retired) handOver(t);
        }
        if (handedOver) {
            self->Wake.Set();
            return;
        }
        // Every worker thread has left its loop: joining them cannot block.
    }
    delete self;
}

bool JsonUdpConnect::InSocketCallback() const {
    return t_socketCallbackOf == this;
}

JsonUdpConnect::~JsonUdpConnect() {
    {
        std::lock_guard<std::mutex> lock(workerMutex_);
        if (Worker.Ctl) Worker.Ctl->Destroyed = true;
        for (WorkerThread& t : Retired)
            if (t.Ctl) t.Ctl->Destroyed = true;
    }
    Stop();
    // Left over: this thread itself, when the last reference went away inside a callback on the
    // worker thread (it touches nothing of this object once the callback returned), or threads that
    // ended while a socket callback released the connection, which are joined at once.
    std::vector<std::thread> left;
    {
        std::lock_guard<std::mutex> lock(workerMutex_);
        for (WorkerThread& t : Retired) left.push_back(std::move(t.Thread));
        Retired.clear();
    }
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread& t : left) {
        if (!t.joinable()) continue;
        if (t.get_id() == self)
            t.detach();
        else
            t.join();
    }
}

int64_t JsonUdpConnect::GetTickMs() {
    return os::GetClockMs();
}

ErrInfo JsonUdpConnect::Init(const JsonUdpManagerInfo& settings) {
    (void)settings;
    ErrInfo err(ERRINFO("Network::JsonUdpConnect::Init"));
    return err.SetErrStr(L"Method not available");
}

ErrInfo JsonUdpConnect::Init(const JsonUdpConnectInfo& settings) {
    ErrInfo err(ERRINFO("Network::JsonUdpConnect::Init"));
    // Segmentation divides by the segment size.
    if (settings.SegmentSize == 0) return err.SetErrStr(L"Segment size must not be 0");
    Stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Settings = settings;
    }
    JsonUdpManagerInfo inner = settings;
    inner.Receiver = this;
    // Reassembly grows a body with its pieces, and a stranger's datagram is not even read.
    inner.RecvLayout = AttachmentLayout::Received;
    inner.OnlyFromDefaultAddr = true;
    return Inner->Init(inner);
}

ErrInfo JsonUdpConnect::Start() {
    ErrInfo err(ERRINFO("Network::JsonUdpConnect::Start"));
    Stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Stats = JsonUdpConnectStatistics();
    }
    ErrInfo innerErr = Inner->Start();
    if (!innerErr.IsOk()) {
        Stop();
        return innerErr;
    }
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (Worker.Thread.joinable()) return err;  // a concurrent Start got there first
    auto ctl = std::make_shared<WorkerCtl>();
    try {
        Worker.Thread = std::thread(&JsonUdpConnect::WorkerMain, this, ctl);
    } catch (const std::system_error& e) {
        Inner->Stop();
        return err.SetErrStr(Format(L"Can not start the worker thread: %hs", e.what()));
    }
    Worker.Ctl = std::move(ctl);
    Running = true;
    return err;
}

void JsonUdpConnect::Stop() {
    // The worker is told to stop before the socket closes: a send of its that the close fails is then
    // known as the Stop's doing and is not reported.
    // Inside a socket callback the worker may be waiting for the lock this thread holds; on the
    // worker thread it cannot wait for itself. Such threads are kept for a later Stop to join.
    const bool mayWait = !InSocketCallback();
    const std::thread::id self = std::this_thread::get_id();
    std::vector<std::thread> toJoin;
    {
        std::lock_guard<std::mutex> lock(workerMutex_);
        if (Worker.Ctl) Worker.Ctl->StopFlag = true;
        Running = false;
        if (Worker.Thread.joinable()) Retired.push_back(std::move(Worker));
        Worker = WorkerThread();
        if (mayWait) {
            for (auto it = Retired.begin(); it != Retired.end();) {
                if (it->Thread.get_id() != self) {
                    toJoin.push_back(std::move(it->Thread));
                    it = Retired.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    Inner->Stop();
    Wake.Set();
    for (std::thread& t : toJoin) t.join();
}

bool JsonUdpConnect::IsStarted() {
    return Running.load();
}

ErrInfo JsonUdpConnect::SetDefaultSendAddr(const SockAddr& addr) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Settings.DefaultSendAddr = addr;
    }
    return Inner->SetDefaultSendAddr(addr);
}

SockAddr JsonUdpConnect::GetDefaultSendAddr() {
    return Inner->GetDefaultSendAddr();
}

ErrInfo JsonUdpConnect::SendDirect(const std::shared_ptr<JsonMsg>& msg, const SockAddr& addr) {
    return Inner->SendDirect(msg, addr);
}

JsonUdpConnectStatistics JsonUdpConnect::GetStatistics() {
    std::lock_guard<std::mutex> lock(mutex_);
    return Stats;
}

IJsonUdpReceiver* JsonUdpConnect::GetReceiver() {
    std::lock_guard<std::mutex> lock(mutex_);
    return Settings.Receiver;
}

// ---------------------------------------------------------------------------------------------------
// Sending

ErrInfo JsonUdpConnect::Send(const std::shared_ptr<JsonMsg>& msg, const SockAddr& addr) {
    ErrInfo err(ERRINFO("Network::JsonUdpConnect::Send"));
    if (!msg) return err.SetErrStr(L"Bad message");
    uint32_t segmentSize = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        segmentSize = Settings.SegmentSize;
    }
    const uint64_t total = msg->attachment.size();
    msg->att = total;
    if (segmentSize == 0 || total <= segmentSize) {
        if (Replying()) return SendReply({OutgoingMsg(msg, msg, addr)}, msg, addr);
        OutQueue.Push(OutgoingMsg(msg, msg, addr));
        Wake.Set();
        return err;
    }

    // A header (the message itself, "att" = total, nothing behind the zero byte), then the pieces, all
    // queued at once so that no other message comes between them.
    const uint64_t count = (total - 1 + segmentSize) / segmentSize;
    std::vector<OutgoingMsg> list;
    list.reserve(static_cast<size_t>(count) + 1);
    list.emplace_back(msg, msg, addr);
    uint64_t offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
        auto piece = std::make_shared<JsonMsgAtt>();
        piece->leader_id = msg->msg_id;
        piece->seg_number = static_cast<uint32_t>(i);
        piece->seg_count = static_cast<uint32_t>(count);
        const uint64_t len = std::min<uint64_t>(total - offset, segmentSize);
        piece->attachment.assign(msg->attachment.begin() + static_cast<ptrdiff_t>(offset),
                                 msg->attachment.begin() + static_cast<ptrdiff_t>(offset + len));
        piece->att = len;
        offset += len;
        list.emplace_back(msg, std::move(piece), addr);
    }
    msg->attachment.clear();
    if (Replying()) return SendReply(list, msg, addr);
    OutQueue.PushAll(list);
    Wake.Set();
    return err;
}

bool JsonUdpConnect::Replying() const {
    return t_replying.conn == this;
}

ErrInfo JsonUdpConnect::SendReply(const std::vector<OutgoingMsg>& list, const std::shared_ptr<JsonMsg>& msg,
                                  const SockAddr& addr) {
    ErrInfo err(ERRINFO("Network::JsonUdpConnect::Send"));
    const SockAddr from = *t_replying.requestFrom;
    bool fromPeer = false;
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fromPeer = !Settings.DefaultSendAddr.IsValid() || from == Settings.DefaultSendAddr;
        if (fromPeer) {
            size_t fromSender = 0;
            for (const QueuedReply& r : ReplyQueue)
                if (r.Out.Msg == r.Out.OrigMsg && r.RequestFrom == from) ++fromSender;
            const uint32_t limit = Settings.ReplyQueueLimit;
            if ((limit == 0 || fromSender < limit) && QueuedReplies < kMaxQueuedReplies) {
                for (const OutgoingMsg& out : list) ReplyQueue.push_back({out, from});
                ++QueuedReplies;
                QueuedRepliesPeak = std::max(QueuedRepliesPeak, QueuedReplies);
                queued = true;
            }
        }
    }
    if (queued) {
        Wake.Set();
        return err;
    }
    // The request came from another port of the peer's address. Its reply still goes where the
    // receiver sends it (the device layer sends to the default destination, the device's control port,
    // which acknowledges it), but once, at once, outside the queue and without waiting for that
    // acknowledgement, which then matches nothing in flight and is only counted. Under acknowledgement
    // it would wait in the queue that the peer's own replies need and be repeated, so every port of
    // the peer's address could make the connection send several datagrams per request; sent once, a
    // request costs one datagram.
    if (!fromPeer && list.size() == 1) return Inner->SendDirect(msg, addr);
    // Dropped: counted in the throttled log; the record returned is success, so that nothing is
    // logged per reply.
    ReplyDropLog.Add([&] {
        return L"\"" + msg->msg_type + L"\" answering " + from.ToString() +
               (fromPeer ? L": queue full" : L": too long for one datagram");
    });
    return err;
}

size_t JsonUdpConnect::GetQueuedReplies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return QueuedReplies;
}

size_t JsonUdpConnect::GetQueuedRepliesPeak() {
    std::lock_guard<std::mutex> lock(mutex_);
    return QueuedRepliesPeak;
}

OutgoingMsg JsonUdpConnect::PopNextLocked() {
    if (!ReplyPiecesFollow || ReplyQueue.empty()) {
        OutgoingMsg own = OutQueue.Pop();
        if (own.IsSet()) {
            InFlightIsReply = false;
            return own;
        }
    }
    if (ReplyQueue.empty()) return OutgoingMsg();
    OutgoingMsg next = std::move(ReplyQueue.front().Out);
    ReplyQueue.pop_front();
    if (next.Msg == next.OrigMsg && QueuedReplies > 0) --QueuedReplies;
    InFlightIsReply = true;
    ReplyPiecesFollow = !next.IsLastPiece();
    return next;
}

// ---------------------------------------------------------------------------------------------------
// Receive path (socket service thread, under the socket's lock)

void JsonUdpConnect::OnSent(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg) {
    (void)manager;
    (void)msg;
}

void JsonUdpConnect::OnError(IJsonUdpManager* manager, ErrInfo err) {
    (void)manager;
    SocketCallbackScope scope(this);
    ReportError(err);  // last: the receiver may stop or release the connection in it
}

void JsonUdpConnect::OnReceived(IJsonUdpManager* manager, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) {
    (void)manager;
    if (!msg) return;
    SocketCallbackScope scope(this);
    const int64_t now = GetTickMs();

    if (msg->msg_type == L"ack") {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A connection that names its peer takes acks only from the peer's IP address.
            if (Settings.DefaultSendAddr.IsValid() && from.GetAddr() != Settings.DefaultSendAddr.GetAddr()) return;
            LastActivityMs = now;
            if (InFlight.IsSet() && InFlight.Msg->msg_id == msg->ack_msg_id) {
                if (InFlight.IsLastPiece()) SentQueue.Push(InFlight.OrigMsg);
                if (InFlight.OrigMsg->msg_type == L"ping") ++Stats.PingAcked;
                if (InFlight.OrigMsg == PingMsg) PingMsg.reset();
                InFlight.Reset();
                ++Stats.MsgSent;
                const int64_t ms = (os::GetClock100ns() - SendTime100ns) / 10000;
                if (ms > static_cast<int64_t>(Stats.MaxAckMs)) Stats.MaxAckMs = static_cast<uint32_t>(ms);
            } else {
                ++Stats.DupAckReceived;
            }
        }
        WakeDeferred.store(true, std::memory_order_relaxed);
        return;
    }

    bool duplicate = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Settings.DefaultSendAddr.IsValid() && from.GetAddr() != Settings.DefaultSendAddr.GetAddr()) return;
        LastActivityMs = now;
        // Any copy of a message accepted lately from this sender, however late or far behind others.
        duplicate = RecentRecv.Contains(from, msg->msg_id, now, Settings.DuplicateHoldMs);
        if (!duplicate) {
            // With the receive queue full, a new message is neither acked nor taken: its sender repeats
            // it later.
            if (Settings.RecvQueueLimit != 0 && RecvQueue.Size() >= Settings.RecvQueueLimit) return;
            RecentRecv.Add(from, msg->msg_id, now, Settings.DuplicateHoldMs, Settings.DefaultSendAddr);
        }
    }

    // Every message but an ack is acked at once, duplicates included (their first ack may be lost).
    ErrInfo ackErr = Inner->SendDirect(std::make_shared<JsonMsgAck>(msg->msg_id), from);

    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (duplicate) {
            ++Stats.DupMsgReceived;
            ++Stats.RepeatAckSent;
        } else {
            Reassemble(msg, from);
            ++Stats.MsgReceived;
        }
        if (msg->msg_type == L"ping") ++Stats.PingReceived;
    }
    if (ackErr.IsOk()) {
        WakeDeferred.store(true, std::memory_order_relaxed);
        return;
    }
    // The error's receiver may stop or release the connection, after which no end of the read
    // reaches it: the worker is woken now, and the error goes last.
    WakeDeferred.store(false, std::memory_order_relaxed);
    Wake.Set();
    ReportError(ackErr);
}

void JsonUdpConnect::OnReceivedEnd(IJsonUdpManager* manager) {
    (void)manager;
    if (WakeDeferred.exchange(false, std::memory_order_relaxed)) Wake.Set();
}

size_t JsonUdpConnect::GetReassemblyBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return SegMsg.Msg ? SegMsg.Msg->attachment.capacity() : 0;
}

void JsonUdpConnect::Reassemble(const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) {
    if (!SegMsg.Msg) {
        StartAssemblyOrQueue(msg, from);
        return;
    }
    const bool sameSender = from == SegMsg.Addr;
    const auto* piece = dynamic_cast<const JsonMsgAtt*>(msg.get());
    if (piece == nullptr) {
        // A late copy of the header itself changes nothing (its sender has moved on to the pieces).
        if (sameSender && msg->msg_id == SegMsg.Msg->msg_id) return;
        // Another message ends the assembly; the message itself was acked and is handled as usual.
        SegMsg = InternalMsg();
        SegNext = 0;
        StartAssemblyOrQueue(msg, from);
        return;
    }
    // A piece of some other message, or from another sender, is dropped alone.
    if (piece->leader_id != SegMsg.Msg->msg_id || !sameSender) return;
    // A late copy of a piece taken already: its sender had its ack and went on; it is ignored.
    if (piece->seg_number < SegNext) return;

    JsonMsg& whole = *SegMsg.Msg;
    std::vector<uint8_t>& body = whole.attachment;
    uint64_t missing = whole.att > body.size() ? whole.att - body.size() : 0;
    const uint64_t len = piece->attachment.size();
    if (piece->seg_number == SegNext && piece->att == len && len <= missing) {
        // The buffer grows with the pieces (doubling, never beyond the declared length), so a header
        // alone costs nothing whatever length it declares.
        const size_t need = body.size() + static_cast<size_t>(len);
        if (need > body.capacity())
            body.reserve(
                static_cast<size_t>(std::min<uint64_t>(whole.att, std::max<size_t>(need, body.capacity() * 2))));
        body.insert(body.end(), piece->attachment.begin(), piece->attachment.end());
        missing -= len;
        ++SegNext;
        if (SegNext < piece->seg_count) return;
        if (missing == 0) RecvQueue.Push(SegMsg);
    }
    // Complete, or a piece ahead of its turn, cut short or too long: the assembly ends.
    SegMsg = InternalMsg();
    SegNext = 0;
}

void JsonUdpConnect::StartAssemblyOrQueue(const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) {
    if (IsAttach(msg.get())) return;  // a piece without its header
    if (msg->att <= msg->attachment.size()) {
        RecvQueue.Push(InternalMsg(msg, from));
        return;
    }
    // Bytes are missing: a segmented header (or a body cut short); its pieces follow.
    SegMsg = InternalMsg(msg, from);
    SegNext = 0;
}

// ---------------------------------------------------------------------------------------------------
// Worker thread

void JsonUdpConnect::WorkerMain(JsonUdpConnect* self, std::shared_ptr<WorkerCtl> ctl) {
    os::MarkLibraryThread();
    // A Stop or destructor on another thread sets StopFlag and joins this thread before any member
    // goes away. A destructor on this thread can only run inside a user callback in Process, which
    // then returns untouched; StopFlag ends the loop here without a look at self. A connection
    // released inside a socket callback is handed to this thread to destroy once the loop is left.
    // The worker runs at the priority of the socket service threads that wake it and that its sends
    // wake on the peer's side. Below them, a wake from its service thread waits out that thread's
    // whole pass, and a busy machine holds it up while the service threads run at once, so their
    // priority would not shorten the round trip at all. A refusal is left unsaid: the service threads
    // report their own, and the worker then simply runs at the level it has, as they do.
    (void)os::SetCurrentThreadPriority(2, 0);
    self->LastActivityMs = GetTickMs();
    uint32_t transmissions = 0;
    while (!ctl->StopFlag) {
        self->Wake.Wait(self->WaitTimeMs());
        if (ctl->StopFlag) break;
        self->Process(*ctl, transmissions);
    }
    bool destroy = false;
    {
        std::lock_guard<std::mutex> lock(ctl->EndMutex);
        ctl->Ended = true;
        destroy = ctl->DeleteOnEnd;
    }
    if (destroy) delete self;
}

uint32_t JsonUdpConnect::WaitTimeMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return Settings.RepeatIntervalMs > 0 && InFlight.IsSet() ? Settings.BusyWaitMs : Settings.IdleWaitMs;
}

void JsonUdpConnect::Process(WorkerCtl& ctl, uint32_t& transmissions) {
    try {
        OutgoingMsg toSend;
        bool givenUp = false;
        IJsonUdpReceiver* receiver = nullptr;
        const std::function<void()>* poll = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            receiver = Settings.Receiver;
            poll = &Settings.Poll;
            const int64_t now = os::GetClock100ns();
            if (!InFlight.IsSet()) {
                OutgoingMsg next = PopNextLocked();
                if (next.IsSet()) {
                    InFlight = next;
                    toSend = std::move(next);
                    SendTime100ns = now;
                    transmissions = 1;
                }
            } else if (Settings.RepeatIntervalMs > 0 && now - SendTime100ns > Settings.RepeatIntervalMs * 10000) {
                if (Settings.MaxRepeats != 0 && transmissions >= Settings.MaxRepeats) {
                    // Given up: the piece and the pieces of the same message queued behind it go.
                    const std::shared_ptr<JsonMsg> gone = InFlight.Msg;
                    if (InFlight.OrigMsg == PingMsg) PingMsg.reset();
                    InFlight.Reset();
                    const auto* goneAtt = dynamic_cast<const JsonMsgAtt*>(gone.get());
                    const uint32_t identity = goneAtt != nullptr ? goneAtt->leader_id : gone->msg_id;
                    if (InFlightIsReply) {
                        // A reply's pieces wait at the front of the reply queue.
                        while (!ReplyQueue.empty()) {
                            const auto* att = dynamic_cast<const JsonMsgAtt*>(ReplyQueue.front().Out.Msg.get());
                            if (att == nullptr || att->leader_id != identity) break;
                            ReplyQueue.pop_front();
                        }
                        ReplyPiecesFollow = false;
                    } else {
                        for (;;) {
                            OutgoingMsg front = OutQueue.Pop();
                            if (!front.IsSet()) break;
                            const auto* att = dynamic_cast<const JsonMsgAtt*>(front.Msg.get());
                            if (att == nullptr || att->leader_id != identity) {
                                OutQueue.PushFront(std::move(front));
                                break;
                            }
                        }
                    }
                    givenUp = true;
                } else {
                    ++transmissions;
                    SendTime100ns = now;
                    toSend = InFlight;
                    ++Stats.RepeatMsgSent;
                }
            }
        }
        if (givenUp) {
            if (ctl.StopFlag) {
                // Stopped meanwhile: no callback any more; the record left unchecked logs itself.
                ErrInfo lost(ERRINFO("Network::JsonUdpConnect::SetError"));
                lost.SetErrStr(kNoAck);
                return;
            }
            throw ErrException(std::wstring(kNoAck));
        }
        if (ctl.StopFlag) return;

        if (toSend.IsSet()) {
            // A failed send keeps the piece in flight; it is repeated or given up like any other.
            // (A send that waited for a socket closed meanwhile by Stop fails; it is not reported.)
            ErrInfo sendErr = Inner->SendDirect(toSend.Msg, toSend.Addr);
            if (ctl.StopFlag) {
                sendErr.SetChecked();
                return;
            }
            if (!sendErr.IsOk()) {
                ReportError(sendErr);
                if (ctl.StopFlag) return;
            }
        }

        // StopFlag is looked at before every call out as well: a Stop inside a socket callback does
        // not wait for this thread, which then starts no further callback.
        if (std::shared_ptr<JsonMsg> sent = SentQueue.Pop()) {
            if (ctl.StopFlag) {
                SentQueue.PushFront(std::move(sent));
                return;
            }
            if (receiver != nullptr) receiver->OnSent(this, sent);
            if (ctl.StopFlag) return;
            Wake.Set();
        }

        InternalMsg received = RecvQueue.Pop();
        if (received.Msg) {
            if (ctl.StopFlag) {
                RecvQueue.PushFront(std::move(received));
                return;
            }
            if (receiver != nullptr) {
                ReplyScope replying(this, received.Addr);
                receiver->OnReceived(this, received.Msg, received.Addr);
            }
            if (ctl.StopFlag) return;
            Wake.Set();
        }

        SendPing();
        ReplyDropLog.Poll();
        Inner->PollRefusalLogs();
        if (ctl.StopFlag) return;
        // (Settings changes only in Init, which stops this thread first.)
        if (*poll) (*poll)();
    } catch (const std::exception& e) {
        if (!ctl.Destroyed) SetError(e.what());
    } catch (...) {
        if (!ctl.Destroyed) SetError("Unknown exception");
    }
}

void JsonUdpConnect::SendPing() {
    const int64_t now = GetTickMs();
    std::shared_ptr<JsonMsg> ping;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One ping at a time: none while the previous one is queued or in flight.
        if (!Settings.PingEnabled || !Settings.DefaultSendAddr.IsValid() || PingMsg) return;
        if (now - LastActivityMs.load() < static_cast<int64_t>(Settings.PingIntervalMs)) return;
        ping = std::make_shared<JsonMsgPing>();
        PingMsg = ping;
        ++Stats.PingSent;
    }
    ErrInfo err = Send(ping, SockAddr());
    err.SetChecked();  // Send refuses only a null message
    LastActivityMs = now;
}

void JsonUdpConnect::SetError(const std::string& what) {
    std::wstring text = Utf8ToWide(what);
    if (text.empty())
        for (unsigned char c : what) text.push_back(static_cast<wchar_t>(c));
    ErrInfo err(ERRINFO("Network::JsonUdpConnect::SetError"));
    err.SetErrStr(text);
    ReportError(err);
}

void JsonUdpConnect::ReportError(ErrInfo err) {
    IJsonUdpReceiver* receiver = GetReceiver();
    if (receiver == nullptr) return;  // dropped unchecked: the record logs itself
    try {
        receiver->OnError(this, err);
    } catch (...) {
        // An OnError that throws has nowhere left to report to.
    }
}

}  // namespace Network
