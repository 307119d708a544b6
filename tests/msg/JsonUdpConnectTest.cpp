// Tests of the reliable connection against a raw loopback peer that writes its datagrams from literal
// texts: request and reply in either order, silent peers, duplicates, foreign acks and senders, the
// bounded receive queue, bounded replies behind the connection's own messages, throwing callbacks,
// Stop and Start with a message in flight, Stop and destruction from a callback, segmentation,
// reassembly and keep-alive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Threads.h"
#include "msg/JsonMsgAsioDriver.h"
#include "msg/JsonUdpConnect.h"
#include "net/INet.h"
#include "platform/Thread.h"
#include "ql468-sim/SimJson.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/LoopbackTraits.h"
#include "support/UdpPeer.h"

using namespace Network;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);
constexpr auto kQuiet = std::chrono::milliseconds(100);
constexpr uint32_t kLoopback = 0x7F000001u;   // 127.0.0.1
constexpr uint32_t kLoopback2 = 0x7F000002u;  // 127.0.0.2

std::string U(uint64_t v) {
    return std::to_string(v);
}

SockAddr ToSockAddr(const sim::Addr& a) {
    const std::string ip = a.IpText();
    return SockAddr(std::wstring(ip.begin(), ip.end()).c_str(), a.port);
}

// A raw UDP peer: sends literal datagrams and reads what the connection sends, with arrival times.
class Peer {
public:
    struct Got {
        sim::Datagram d;
        Clock::time_point t;
        sim::Addr from;
    };

    explicit Peer(uint32_t ip = kLoopback) {
        std::string error;
        ok_ = sock_.Bind(sim::Addr{ip, 0}, false, false, &error);
        EXPECT_TRUE(ok_) << error;
    }

    sim::Addr Addr() const { return sock_.Local(); }
    SockAddr Sock() const { return ToSockAddr(sock_.Local()); }

    void Send(const sim::Addr& to, const std::string& json, const std::string& attachment = std::string()) {
        std::string bytes = json;
        bytes.push_back('\0');
        bytes += attachment;
        EXPECT_TRUE(sock_.SendTo(to, bytes));
    }
    void Msg(const sim::Addr& to, const std::string& name, uint32_t id) {
        Send(to, sim::Fill(R"({"msg":"@","msg_id":@})", {name, U(id)}));
    }
    void Ack(const sim::Addr& to, uint32_t ackedId) {
        Send(to, sim::Fill(R"({"ack_msg_id":@,"msg":"ack","msg_id":@})", {U(ackedId), U(nextId_++)}));
    }

    // The next datagram that is (or is not) an ack; the others stay in the inbox for later calls.
    std::optional<Got> NextAck(std::chrono::milliseconds timeout = kWait) { return Take(true, timeout); }
    std::optional<Got> NextMsg(std::chrono::milliseconds timeout = kWait) { return Take(false, timeout); }

private:
    std::optional<Got> Take(bool ack, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
                if ((it->d.name == "ack") == ack) {
                    Got g = *it;
                    inbox_.erase(it);
                    return g;
                }
            }
            const auto now = Clock::now();
            if (now >= deadline) return std::nullopt;
            sim::Addr from;
            auto bytes = sock_.ReceiveWait(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1),
                &from);
            if (!bytes) continue;
            auto d = sim::ParseDatagram(*bytes);
            EXPECT_TRUE(d) << "unparseable datagram from the connection";
            if (d) inbox_.push_back({*d, Clock::now(), from});
        }
    }

    testsupport::UdpPeer sock_;
    bool ok_ = false;
    uint32_t nextId_ = 90000;
    std::deque<Got> inbox_;
};

// Records the connection's events; optional actions run inside the callbacks after recording.
class Recorder : public IJsonUdpReceiver {
public:
    struct Received {
        std::shared_ptr<JsonMsg> msg;
        SockAddr from;
    };
    std::function<void(const std::shared_ptr<JsonMsg>&)> onReceived;
    std::function<void(const std::shared_ptr<JsonMsg>&)> onSent;
    std::function<void(const std::wstring&)> onError;

    void OnSent(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back(msg);
        }
        cond_.notify_all();
        if (onSent) onSent(msg);
    }
    void OnReceived(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back({msg, from});
        }
        cond_.notify_all();
        if (onReceived) onReceived(msg);
    }
    void OnError(IJsonUdpManager*, ErrInfo err) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            errors_.push_back(err.GetErrStr());
            methods_.push_back(err.GetMethod());
            errorTimes_.push_back(Clock::now());
        }
        err.SetChecked();
        cond_.notify_all();
        if (onError) onError(err.GetErrStr());
    }

    bool WaitSent(size_t n) {
        return WaitUntil([&] { return sent_.size() >= n; });
    }
    bool WaitReceived(size_t n) {
        return WaitUntil([&] { return received_.size() >= n; });
    }
    bool WaitErrors(size_t n) {
        return WaitUntil([&] { return errors_.size() >= n; });
    }
    // Until the message with this id from this sender has been delivered.
    bool WaitDelivered(const SockAddr& from, uint32_t id) {
        return WaitUntil([&] {
            return std::any_of(received_.begin(), received_.end(),
                               [&](const Received& r) { return r.from == from && r.msg->msg_id == id; });
        });
    }

    std::vector<std::shared_ptr<JsonMsg>> Sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    std::vector<Received> ReceivedMsgs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<uint32_t> ReceivedIds() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint32_t> ids;
        for (const auto& r : received_) ids.push_back(r.msg->msg_id);
        return ids;
    }
    std::vector<std::wstring> Errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    std::vector<std::string> Methods() {
        std::lock_guard<std::mutex> lock(mutex_);
        return methods_;
    }
    std::vector<Clock::time_point> ErrorTimes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errorTimes_;
    }

private:
    template <typename Pred>
    bool WaitUntil(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, kWait, pred);
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::shared_ptr<JsonMsg>> sent_;
    std::vector<Received> received_;
    std::vector<std::wstring> errors_;
    std::vector<std::string> methods_;
    std::vector<Clock::time_point> errorTimes_;
};

class JsonUdpConnectTest : public ::testing::Test {
protected:
    // Stops the connection as it goes out of scope. Declared after the locals that the receiver's callbacks
    // use, it joins the worker before they go: the recorder notes a delivery before it calls the callback,
    // so a wait for the record may return while the callback still runs.
    struct StopsFirst {
        JsonUdpConnect& conn;
        ~StopsFirst() { conn.Stop(); }
    };

    void SetUp() override {
        mgr_.reset(CreateNetManager(L"jsonconnect-test", true, 1));
        ASSERT_TRUE(mgr_);
        conn_ = JsonUdpConnect::Create(ComponentInfo(L"TestConnect"), *mgr_);
    }
    void TearDown() override {
        conn_.reset();
        mgr_->Stop();
    }

    JsonUdpConnectInfo Settings() {
        JsonUdpConnectInfo info;
        info.Receiver = &rec_;
        info.MsgFactory = &g_AsioDriverJsonMsgFactory;
        info.LocalAddr = SockAddr(L"127.0.0.1", 0);
        info.DefaultSendAddr = peer_.Sock();
        info.RepeatIntervalMs = 30;
        info.MaxRepeats = 3;
        info.IdleWaitMs = 5;
        return info;
    }
    void StartWith(const JsonUdpConnectInfo& info) {
        ErrInfo err = conn_->Init(info);
        ASSERT_TRUE(err.IsOk()) << err.ToString();
        err = conn_->Start();
        ASSERT_TRUE(err.IsOk()) << err.ToString();
        ASSERT_TRUE(conn_->IsStarted());
    }
    sim::Addr ConnAddr() { return sim::Addr{kLoopback, conn_->GetLocalAddr().GetPort()}; }
    // One message out through the worker and acked: the worker runs and has taken its start time.
    void ExchangeOne() {
        const size_t before = rec_.Sent().size();
        auto msg = std::make_shared<JsonMsgGetState>();
        SendOk(msg);
        auto got = peer_.NextMsg();
        ASSERT_TRUE(got);
        peer_.Ack(ConnAddr(), got->d.msg_id);
        ASSERT_TRUE(rec_.WaitSent(before + 1));
    }
    void SendOk(const std::shared_ptr<JsonMsg>& msg, const SockAddr& to = SockAddr()) {
        ErrInfo err = conn_->Send(msg, to);
        ASSERT_TRUE(err.IsOk()) << err.ToString();
    }

    std::unique_ptr<INetManager> mgr_;
    Peer peer_;
    Recorder rec_;
    std::shared_ptr<JsonUdpConnect> conn_;
};

// The service thread wakes the worker once per read of the socket, after the messages it brought:
// a message alone, and an acknowledgement with a reply right behind it, are delivered at once, not
// when the worker's idle wait (here a minute) runs out.
TEST_F(JsonUdpConnectTest, EveryReadThatBroughtMessagesWakesTheWorker) {
    JsonUdpConnectInfo info = Settings();
    info.RepeatIntervalMs = 2000;  // no repeat while the test thread works
    info.IdleWaitMs = 60000;
    StartWith(info);
    for (uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        peer_.Msg(ConnAddr(), "get_state", 700 + round);
        ASSERT_TRUE(peer_.NextAck());
        ASSERT_TRUE(rec_.WaitReceived(2 * round + 1));

        auto req = std::make_shared<JsonMsgGetFmFreq>();
        SendOk(req);
        auto got = peer_.NextMsg();
        ASSERT_TRUE(got);
        peer_.Ack(ConnAddr(), req->msg_id);
        peer_.Send(ConnAddr(), R"({"freq":[100500],"msg":"fm_freq","msg_id":)" + U(800 + round) + "}");
        ASSERT_TRUE(peer_.NextAck());
        ASSERT_TRUE(rec_.WaitSent(round + 1));
        ASSERT_TRUE(rec_.WaitReceived(2 * round + 2));
    }
    EXPECT_TRUE(rec_.Errors().empty());
}

TEST_F(JsonUdpConnectTest, ReplyBeforeAckIsDeliveredAndTheRequestStillCompletes) {
    JsonUdpConnectInfo info = Settings();
    info.RepeatIntervalMs = 2000;  // no repeat while the test thread works
    StartWith(info);
    auto req = std::make_shared<JsonMsgGetFmFreq>();
    SendOk(req);
    auto got = peer_.NextMsg();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->d.text, R"({"msg":"get_fm_freq","msg_id":)" + U(req->msg_id) + "}");

    peer_.Send(ConnAddr(), R"({"freq":[100500,100600],"msg":"fm_freq","msg_id":502})");
    auto ack = peer_.NextAck();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->d.ack_msg_id, 502u);
    EXPECT_EQ(ack->from, ConnAddr());
    ASSERT_TRUE(rec_.WaitReceived(1));
    auto reply = std::dynamic_pointer_cast<JsonMsgFmFreq>(rec_.ReceivedMsgs()[0].msg);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->freq, (std::vector<int32_t>{100500, 100600}));
    EXPECT_EQ(rec_.ReceivedMsgs()[0].from, peer_.Sock());
    EXPECT_TRUE(rec_.Sent().empty());

    peer_.Ack(ConnAddr(), req->msg_id);
    ASSERT_TRUE(rec_.WaitSent(1));
    EXPECT_EQ(rec_.Sent()[0], req);
    const JsonUdpConnectStatistics stats = conn_->GetStatistics();
    EXPECT_EQ(stats.MsgSent, 1u);
    EXPECT_EQ(stats.MsgReceived, 1u);
    EXPECT_EQ(stats.RepeatMsgSent, 0u);
    EXPECT_TRUE(rec_.Errors().empty());
}

TEST_F(JsonUdpConnectTest, MessagesQueuedBeforeStartGoOutOneAtATimeInOrder) {
    std::vector<std::shared_ptr<JsonMsg>> msgs = {std::make_shared<JsonMsgGetState>(),
                                                  std::make_shared<JsonMsgGetInputs>(),
                                                  std::make_shared<JsonMsgGetBypass>()};
    for (const auto& m : msgs) SendOk(m);  // not started: they wait in the queue
    JsonUdpConnectInfo info = Settings();
    info.RepeatIntervalMs = 2000;
    StartWith(info);
    for (const auto& m : msgs) {
        auto got = peer_.NextMsg();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->d.msg_id, m->msg_id);
        // Nothing else goes out before this one is acked.
        EXPECT_FALSE(peer_.NextMsg(std::chrono::milliseconds(50)));
        peer_.Ack(ConnAddr(), m->msg_id);
    }
    ASSERT_TRUE(rec_.WaitSent(3));
    EXPECT_EQ(rec_.Sent(), msgs);
}

TEST_F(JsonUdpConnectTest, SilentPeerGetsMaxRepeatsTransmissionsThenOneErrorAndTheNextMessageGoes) {
    struct Case {
        int64_t intervalMs;
        uint32_t maxRepeats;
    };
    for (const Case c : {Case{300, 3}, Case{50, 1}, Case{20, 5}}) {
        SCOPED_TRACE("interval " + U(c.intervalMs) + " repeats " + U(c.maxRepeats));
        testsupport::FakeClock clock;  // the connection's time moves only when the test moves it
        Recorder rec;
        Peer peer;
        auto conn = JsonUdpConnect::Create(ComponentInfo(), *mgr_);
        JsonUdpConnectInfo info = Settings();
        info.Receiver = &rec;
        info.DefaultSendAddr = peer.Sock();
        info.RepeatIntervalMs = c.intervalMs;
        info.MaxRepeats = c.maxRepeats;
        ASSERT_TRUE(conn->Init(info).IsOk());
        auto lost = std::make_shared<JsonMsgGetState>();
        auto next = std::make_shared<JsonMsgGetInputs>();
        ASSERT_TRUE(conn->Send(lost, SockAddr()).IsOk());
        ASSERT_TRUE(conn->Send(next, SockAddr()).IsOk());
        ASSERT_TRUE(conn->Start().IsOk());

        auto got = peer.NextMsg();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->d.msg_id, lost->msg_id);
        // Each further step waits exactly the interval (nothing happens) and then 1 ms more.
        for (uint32_t k = 1; k <= c.maxRepeats; ++k) {
            clock.AdvanceMs(static_cast<uint64_t>(c.intervalMs));
            EXPECT_FALSE(peer.NextMsg(std::chrono::milliseconds(50))) << "step " << k;
            EXPECT_TRUE(rec.Errors().empty());
            clock.AdvanceMs(1);
            got = peer.NextMsg();
            ASSERT_TRUE(got);
            // A repeat of the same message, or after the last one the next message.
            EXPECT_EQ(got->d.msg_id, k < c.maxRepeats ? lost->msg_id : next->msg_id) << "step " << k;
        }
        ASSERT_TRUE(rec.WaitErrors(1));
        peer.Ack(sim::Addr{kLoopback, conn->GetLocalAddr().GetPort()}, next->msg_id);
        ASSERT_TRUE(rec.WaitSent(1));
        EXPECT_EQ(rec.Sent(), std::vector<std::shared_ptr<JsonMsg>>{next});
        EXPECT_EQ(rec.Errors(), std::vector<std::wstring>{L"Protocol error. No ack received"});
        EXPECT_EQ(rec.Methods(), std::vector<std::string>{"Network::JsonUdpConnect::SetError"});
        EXPECT_EQ(conn->GetStatistics().RepeatMsgSent, c.maxRepeats - 1);
        conn->Stop();
    }
}

TEST_F(JsonUdpConnectTest, WithoutRepeatIntervalAMessageStaysInFlight) {
    JsonUdpConnectInfo info = Settings();
    info.RepeatIntervalMs = 0;
    StartWith(info);
    auto first = std::make_shared<JsonMsgGetState>();
    SendOk(first);
    SendOk(std::make_shared<JsonMsgGetInputs>());
    auto got = peer_.NextMsg();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->d.msg_id, first->msg_id);
    EXPECT_FALSE(peer_.NextMsg(std::chrono::milliseconds(200)));
    EXPECT_TRUE(rec_.Errors().empty());
}

TEST_F(JsonUdpConnectTest, DuplicatesAreAckedAgainButDeliveredOnce) {
    testsupport::FakeClock clock;  // the age of remembered ids
    StartWith(Settings());
    Peer otherPort;  // same IP, another port: another sender
    const sim::Addr to = ConnAddr();
    struct Step {
        Peer* from;
        uint32_t id;
        bool delivered;
        uint64_t advanceMs;  // the clock moves on before this step
    };
    const std::vector<Step> steps = {
        {&peer_, 600, true, 0},      {&peer_, 600, false, 0},     // a repeat after a lost ack
        {&peer_, 600, false, 0},     {&otherPort, 600, true, 0},  // the same id from another address
        {&peer_, 601, true, 0},      {&peer_, 600, false, 0},     // a late copy behind a newer message
        {&peer_, 599, true, 0},                                   // an id never seen, though lower
        {&peer_, 600, false, 10000},                              // still within the hold time
        {&peer_, 600, true, 1},                                   // forgotten: a restarted peer is heard
    };
    size_t expectDelivered = 0;
    for (const Step& s : steps) {
        clock.AdvanceMs(s.advanceMs);
        s.from->Msg(to, "get_state", s.id);
        auto ack = s.from->NextAck();  // every copy is acked, to its own sender
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->d.ack_msg_id, s.id);
        if (s.delivered) ++expectDelivered;
    }
    ASSERT_TRUE(rec_.WaitReceived(expectDelivered));
    EXPECT_EQ(rec_.ReceivedIds(), (std::vector<uint32_t>{600, 600, 601, 599, 600}));
    const JsonUdpConnectStatistics stats = conn_->GetStatistics();
    EXPECT_EQ(stats.MsgReceived, 5u);
    EXPECT_EQ(stats.DupMsgReceived, 4u);
    EXPECT_EQ(stats.RepeatAckSent, 4u);
}

TEST_F(JsonUdpConnectTest, ALateCopyIsDroppedHoweverManyMessagesCameBetween) {
    StartWith(Settings());
    const sim::Addr to = ConnAddr();
    // 2000 messages whose ids run through the wrap of the counter (0 is never an id).
    std::vector<uint32_t> ids;
    for (uint32_t id = 0xFFFFFFFFu - 999; id != 1001; id = id == 0xFFFFFFFFu ? 1 : id + 1) ids.push_back(id);
    for (uint32_t id : ids) {
        peer_.Msg(to, "get_state", id);
        ASSERT_TRUE(peer_.NextAck());
    }
    // Late copies from far behind, from both sides of the wrap, then one id never seen.
    for (uint32_t id : {ids[0], ids[998], ids[999], ids[1000], ids[1700], 5000u}) {
        peer_.Msg(to, "get_state", id);
        auto ack = peer_.NextAck();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->d.ack_msg_id, id);
    }
    ASSERT_TRUE(rec_.WaitReceived(ids.size() + 1));
    std::vector<uint32_t> expected = ids;
    expected.push_back(5000);
    EXPECT_EQ(rec_.ReceivedIds(), expected);
    EXPECT_EQ(conn_->GetStatistics().DupMsgReceived, 5u);
}

// The messages delivered from one sender, once a last message from it has been delivered (deliveries
// follow acceptance, so everything accepted before it has been delivered too).
std::vector<uint32_t> DeliveredFrom(Recorder& rec, const SockAddr& from, uint32_t lastId) {
    EXPECT_TRUE(rec.WaitDelivered(from, lastId)) << lastId << " never delivered";
    std::vector<uint32_t> ids;
    for (const auto& r : rec.ReceivedMsgs())
        if (r.from == from) ids.push_back(r.msg->msg_id);
    return ids;
}

TEST_F(JsonUdpConnectTest, AnotherPortOfThePeersIpCannotCrowdOutThePeersNewMessages) {
    StartWith(Settings());
    const sim::Addr to = ConnAddr();
    // Ids that climb thousands at a time cost their sender the most room per id, then ids that leap
    // a million at a time cost it a run each.
    Peer otherPort;
    size_t refused = 0;
    for (uint32_t k = 0, id = 1; k < 1120; ++k, id += k < 1100 ? 4000 : 1000000) {
        otherPort.Msg(to, "get_state", id);
        if (!otherPort.NextAck(refused == 0 ? kWait : kQuiet)) ++refused;
    }
    EXPECT_EQ(refused, 0u) << "the other port's messages were refused";
    // The peer's own answer is still acked and taken.
    peer_.Msg(to, "fm_freq", 600);
    auto ack = peer_.NextAck();
    ASSERT_TRUE(ack) << "the peer's message was refused";
    EXPECT_EQ(ack->d.ack_msg_id, 600u);
    EXPECT_EQ(DeliveredFrom(rec_, peer_.Sock(), 600), std::vector<uint32_t>{600});
}

TEST_F(JsonUdpConnectTest, MessagesFromManyOtherPortsNeverEvictThePeersRecord) {
    StartWith(Settings());
    const sim::Addr to = ConnAddr();
    peer_.Msg(to, "get_state", 600);
    ASSERT_TRUE(peer_.NextAck());
    // One message from each of as many other ports of the peer's IP as the record has places.
    std::vector<std::unique_ptr<Peer>> others;
    for (size_t k = 0; k < RecentMsgIds::kSenders; ++k) {
        others.push_back(std::make_unique<Peer>());
        others.back()->Msg(to, "get_state", 700);
        ASSERT_TRUE(others.back()->NextAck()) << k;
    }
    // A late copy of the peer's message is acked again but not delivered again.
    peer_.Msg(to, "get_state", 600);
    auto ack = peer_.NextAck();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->d.ack_msg_id, 600u);
    peer_.Msg(to, "get_state", 601);
    ASSERT_TRUE(peer_.NextAck());
    EXPECT_EQ(DeliveredFrom(rec_, peer_.Sock(), 601), (std::vector<uint32_t>{600, 601}));
    EXPECT_EQ(conn_->GetStatistics().DupMsgReceived, 1u);
}

TEST(RecentMsgIds, AnIdIsRememberedForTheHoldTimeAndAQuarterAtMost) {
    const SockAddr a(L"127.0.0.1", 4000), b(L"127.0.0.1", 4001);
    constexpr int64_t kHold = 1000;
    RecentMsgIds ids;
    // Ids 1..3000 from a, spread over the first 2 s (id k at 2k/3 ms).
    for (uint32_t id = 1; id <= 3000; ++id) ids.Add(a, id, id * 2 / 3, kHold);
    struct Case {
        const SockAddr* from;
        uint32_t id;
        int64_t nowMs;
        bool held;
    };
    const Case cases[] = {
        {&a, 1, 2000, false},     // accepted at 0: gone once the hold time and a slice have passed
        {&a, 2249, 2499, true},   // accepted at 1499, exactly the hold time ago
        {&a, 2999, 2000, true},   // thousands of ids later, still held
        {&b, 2999, 2000, false},  // another port is another sender
        {&a, 3001, 2000, false},  // never seen
        {&a, 2625, 2999, true},   // accepted at 1750 with the ids up to 1999: held a little longer,
        {&a, 2625, 3000, false},  //   but not longer than a quarter of the hold time
    };
    for (const Case& c : cases)
        EXPECT_EQ(ids.Contains(*c.from, c.id, c.nowMs, kHold), c.held) << c.id << " at " << c.nowMs;
    // A restarted peer counting from 1 again is heard, and its own repeats are recognised.
    ids.Add(a, 1, 3300, kHold);
    EXPECT_TRUE(ids.Contains(a, 1, 3300, kHold));
    EXPECT_FALSE(ids.Contains(a, 2, 3300, kHold));
    // Without a hold time only the previous message counts.
    EXPECT_TRUE(ids.Contains(a, 1, 3300, 0));
    EXPECT_FALSE(ids.Contains(a, 2999, 3300, 0));
}

TEST(RecentMsgIds, EachSenderHasARoomOfItsOwnAndForgetsItsOldestIdsWhenItIsFull) {
    constexpr int64_t kHold = 1000;
    const SockAddr peer(L"127.0.0.1", 4000);
    struct Case {
        const char* what;
        uint32_t step;   // the others' ids: 1, 1 + step, 1 + 2 step, ...
        uint32_t count;  // how many
        size_t ports;    // sent from this many other ports of the peer's IP in turn
        uint32_t held;   // the newest this many of them must still be held
    };
    const Case cases[] = {
        // Each id costs its sender most of a run's largest gap: the room holds the newest few.
        {"ids that climb thousands at a time", 4000, 1100, 1, 15},
        // Each id costs a run; the sender's runs are bounded.
        {"ids a million apart", 1000000, 1000, 1, RecentMsgIds::kMaxRunsPerSender},
        // A room holds 65536 neighbouring ids, less the cost of its run.
        {"ids counting past a room's worth", 1, 100000, 1, 65000},
        // One more sender than there are places: the one heard from least lately goes, not the peer.
        {"one id from each of as many other ports as there are places", 1, RecentMsgIds::kSenders,
         RecentMsgIds::kSenders, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecentMsgIds ids;
        ids.Add(peer, 500, 0, kHold, peer);
        auto sender = [&](uint32_t k) { return SockAddr(L"127.0.0.1", static_cast<uint16_t>(5000 + k % c.ports)); };
        auto idOf = [&](uint32_t k) { return 1 + k * c.step; };
        for (uint32_t k = 0; k < c.count; ++k) {
            ids.Add(sender(k), idOf(k), 1, kHold, peer);
            ASSERT_LE(ids.Words(sender(k)), RecentMsgIds::kMaxWordsPerSender) << k;
            ASSERT_LE(ids.Words(), RecentMsgIds::kMaxWords) << k;
        }
        // The others' newest ids are held, their oldest forgotten.
        for (uint32_t k = c.count - c.held; k < c.count; ++k)
            ASSERT_TRUE(ids.Contains(sender(k), idOf(k), 2, kHold)) << k;
        EXPECT_FALSE(ids.Contains(sender(0), idOf(0), 2, kHold));
        // The peer's record stands, and its next id is taken.
        EXPECT_TRUE(ids.Contains(peer, 500, 2, kHold));
        ids.Add(peer, 501, 2, kHold, peer);
        EXPECT_TRUE(ids.Contains(peer, 501, 2, kHold));
        // Once the hold time has passed, they are forgotten.
        EXPECT_FALSE(ids.Contains(sender(c.count - 1), idOf(c.count - 1), 2 * kHold + 10, kHold));
    }
    // Without a peer to keep, a new sender takes the place of the one heard from least lately.
    RecentMsgIds ids;
    for (uint16_t port = 0; port <= RecentMsgIds::kSenders; ++port)
        ids.Add(SockAddr(L"127.0.0.1", static_cast<uint16_t>(4000 + port)), 7, port, 1000);
    EXPECT_FALSE(ids.Contains(SockAddr(L"127.0.0.1", 4000), 7, 100, 1000));
    EXPECT_TRUE(ids.Contains(SockAddr(L"127.0.0.1", 4001), 7, 100, 1000));
}

TEST_F(JsonUdpConnectTest, AcksAndMessagesAreTakenOnlyFromThePeersAddress) {
    if (!testsupport::LoopbackAliasesKeepTheirSource()) GTEST_SKIP() << testsupport::kNoAliasSource;
    Peer stranger(kLoopback2);
    Peer otherPort;
    JsonUdpConnectInfo info = Settings();
    info.RepeatIntervalMs = 2000;
    StartWith(info);
    auto msg = std::make_shared<JsonMsgGetState>();
    SendOk(msg);
    ASSERT_TRUE(peer_.NextMsg());

    // Another IP address: its ack completes nothing, its message is neither acked nor delivered.
    stranger.Ack(ConnAddr(), msg->msg_id);
    stranger.Msg(ConnAddr(), "get_state", 700);
    EXPECT_FALSE(stranger.NextAck(kQuiet));
    // The peer's IP from another port: taken, and its ack completes the message in flight.
    otherPort.Msg(ConnAddr(), "get_state", 701);
    ASSERT_TRUE(otherPort.NextAck());
    ASSERT_TRUE(rec_.WaitReceived(1));
    EXPECT_EQ(rec_.ReceivedIds(), std::vector<uint32_t>{701});
    EXPECT_TRUE(rec_.Sent().empty());
    otherPort.Ack(ConnAddr(), msg->msg_id + 1000);  // matches nothing in flight
    otherPort.Ack(ConnAddr(), msg->msg_id);
    ASSERT_TRUE(rec_.WaitSent(1));
    EXPECT_EQ(conn_->GetStatistics().DupAckReceived, 1u);
    EXPECT_EQ(conn_->GetStatistics().MsgReceived, 1u);
}

TEST_F(JsonUdpConnectTest, WithoutDefaultAddressEverySenderIsTaken) {
    Peer stranger(kLoopback2);
    JsonUdpConnectInfo info = Settings();
    info.DefaultSendAddr = SockAddr();
    info.RepeatIntervalMs = 2000;
    StartWith(info);
    auto msg = std::make_shared<JsonMsgGetDevInfo>();
    SendOk(msg, peer_.Sock());
    ASSERT_TRUE(peer_.NextMsg());
    stranger.Ack(ConnAddr(), msg->msg_id);
    ASSERT_TRUE(rec_.WaitSent(1));
    stranger.Msg(ConnAddr(), "get_state", 702);
    ASSERT_TRUE(stranger.NextAck());
    ASSERT_TRUE(rec_.WaitReceived(1));
    const SockAddr from = rec_.ReceivedMsgs()[0].from;
    EXPECT_EQ(from.GetPort(), stranger.Sock().GetPort());
    if (testsupport::LoopbackAliasesKeepTheirSource()) {
        EXPECT_EQ(from, stranger.Sock());
    }
}

// The receiver answers every request from inside OnReceived, as the device layer answers "get_time";
// `answered` counts the answers made.
void AnswerEveryRequest(Recorder& rec, JsonUdpConnect& conn, std::atomic<uint32_t>& answered) {
    rec.onReceived = [&](const std::shared_ptr<JsonMsg>&) {
        ErrInfo err = conn.Send(std::make_shared<JsonMsgCurTime>(), SockAddr());
        EXPECT_TRUE(err.IsOk()) << err.ToString();
        ++answered;
    };
}

bool WaitCount(const std::atomic<uint32_t>& n, uint32_t at_least) {
    const auto deadline = Clock::now() + kWait;
    while (n.load() < at_least) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(JsonUdpConnectTest, RepliesToThePeerAreBoundedAndWaitBehindOwnMessages) {
    testsupport::LogCapture log;
    JsonUdpConnectInfo info = Settings();
    info.RepeatIntervalMs = 60000;  // a reply nobody acknowledges stays in flight while the test runs
    info.ReplyQueueLimit = 4;
    std::atomic<uint32_t> answered{0};
    AnswerEveryRequest(rec_, *conn_, answered);
    StartWith(info);

    constexpr uint32_t kRequests = 20;
    for (uint32_t i = 0; i < kRequests; ++i) peer_.Msg(ConnAddr(), "get_time", 1000 + i);
    ASSERT_TRUE(WaitCount(answered, kRequests));
    auto first = peer_.NextMsg();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->d.name, "cur_time");
    // One answer in flight, four waiting; the other fifteen were dropped, with one line for them all.
    EXPECT_EQ(conn_->GetQueuedReplies(), 4u);
    EXPECT_EQ(conn_->GetQueuedRepliesPeak(), 4u);
    EXPECT_EQ(log.CountContaining(L"Info='TestConnect: replies dropped'"), 1u) << log.Dump();
    EXPECT_TRUE(
        log.Contains(L"ErrState: Ok->Error, Info='TestConnect: replies dropped', ErrCount = 1; \"cur_time\" "
                     L"answering " +
                     peer_.Sock().ToString() + L": queue full"))
        << log.Dump();

    // The connection's own message goes out next, ahead of the waiting answers.
    auto own = std::make_shared<JsonMsgGetState>();
    SendOk(own);
    peer_.Ack(ConnAddr(), first->d.msg_id);
    auto next = peer_.NextMsg();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->d.msg_id, own->msg_id) << next->d.text;
    peer_.Ack(ConnAddr(), own->msg_id);
    ASSERT_TRUE(rec_.WaitSent(2));
    EXPECT_EQ(rec_.Sent()[1], own);

    // Then the waiting answers, and no more.
    for (int i = 0; i < 4; ++i) {
        auto reply = peer_.NextMsg();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->d.name, "cur_time");
        peer_.Ack(ConnAddr(), reply->d.msg_id);
    }
    ASSERT_TRUE(rec_.WaitSent(6));
    EXPECT_FALSE(peer_.NextMsg(kQuiet));
    EXPECT_EQ(conn_->GetQueuedReplies(), 0u);
    EXPECT_TRUE(rec_.Errors().empty());
}

TEST_F(JsonUdpConnectTest, RequestsFromOtherSendersQueueNothingAndHoldNothingBack) {
    JsonUdpConnectInfo info = Settings();
    info.RepeatIntervalMs = 60000;  // an answer under acknowledgement would block the queue for good
    std::atomic<uint32_t> answered{0};
    AnswerEveryRequest(rec_, *conn_, answered);
    StartWith(info);

    struct Case {
        const char* what;
        uint32_t ip;
        bool taken;  // acknowledged and delivered; the answer goes to the peer once, unacknowledged
    };
    const Case cases[] = {
        {"another port of the peer's address", kLoopback, true},
        {"another address", 0x7F000009u, false},
    };
    // In batches, each read back before the next, so that no socket buffer overflows.
    constexpr uint32_t kBatches = 10;
    constexpr uint32_t kBatch = 20;
    uint32_t nextId = 5000;
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ip != kLoopback && !testsupport::LoopbackAliasesKeepTheirSource()) continue;
        Peer stranger(c.ip);
        std::vector<uint32_t> answerIds;
        for (uint32_t b = 0; b < kBatches; ++b) {
            for (uint32_t i = 0; i < kBatch; ++i) stranger.Msg(ConnAddr(), "get_time", nextId++);
            if (!c.taken) continue;
            for (uint32_t i = 0; i < kBatch; ++i) ASSERT_TRUE(stranger.NextAck());
            // Each answer comes to the peer once, without acknowledgement and so never repeated.
            for (uint32_t i = 0; i < kBatch; ++i) {
                auto got = peer_.NextMsg();
                ASSERT_TRUE(got);
                EXPECT_EQ(got->d.name, "cur_time");
                answerIds.push_back(got->d.msg_id);
            }
        }
        EXPECT_FALSE(stranger.NextAck(kQuiet));
        EXPECT_FALSE(peer_.NextMsg(kQuiet));
        EXPECT_EQ(answerIds.size(), c.taken ? kBatches * kBatch : 0u);
        std::sort(answerIds.begin(), answerIds.end());
        EXPECT_EQ(std::unique(answerIds.begin(), answerIds.end()), answerIds.end());

        // The connection's own message goes out at once.
        auto own = std::make_shared<JsonMsgGetState>();
        SendOk(own);
        auto got = peer_.NextMsg();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->d.msg_id, own->msg_id) << got->d.text;
        peer_.Ack(ConnAddr(), own->msg_id);
        ASSERT_TRUE(rec_.WaitSent(++sent));
        EXPECT_EQ(rec_.Sent().back(), own);
        EXPECT_EQ(conn_->GetQueuedRepliesPeak(), 0u);
    }
    EXPECT_EQ(conn_->GetStatistics().RepeatMsgSent, 0u);
    EXPECT_TRUE(rec_.Errors().empty());
}

TEST_F(JsonUdpConnectTest, AFullReceiveQueueNeitherAcksNorTakesAMessage) {
    std::mutex gateMutex;
    std::condition_variable gateCond;
    bool inside = false, open = false;
    const StopsFirst stopsFirst{*conn_};
    rec_.onReceived = [&](const std::shared_ptr<JsonMsg>& msg) {
        if (msg->msg_id != 800) return;
        std::unique_lock<std::mutex> lock(gateMutex);
        inside = true;
        gateCond.notify_all();
        gateCond.wait_for(lock, kWait, [&] { return open; });
    };
    JsonUdpConnectInfo info = Settings();
    info.RecvQueueLimit = 2;
    StartWith(info);
    peer_.Msg(ConnAddr(), "get_state", 800);
    ASSERT_TRUE(peer_.NextAck());
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gateCond.wait_for(lock, kWait, [&] { return inside; }));  // the worker is held
    }
    for (uint32_t id = 801; id <= 804; ++id) peer_.Msg(ConnAddr(), "get_state", id);
    std::vector<uint32_t> acked;
    for (int i = 0; i < 2; ++i) {
        auto ack = peer_.NextAck();
        ASSERT_TRUE(ack);
        acked.push_back(ack->d.ack_msg_id);
    }
    EXPECT_EQ(acked, (std::vector<uint32_t>{801, 802}));
    EXPECT_FALSE(peer_.NextAck(kQuiet));  // 803 and 804 found the queue full
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gateCond.notify_all();
    ASSERT_TRUE(rec_.WaitReceived(3));
    // The peer repeats what was not acked; now it is taken.
    peer_.Msg(ConnAddr(), "get_state", 803);
    ASSERT_TRUE(peer_.NextAck());
    peer_.Msg(ConnAddr(), "get_state", 804);
    ASSERT_TRUE(peer_.NextAck());
    ASSERT_TRUE(rec_.WaitReceived(5));
    EXPECT_EQ(rec_.ReceivedIds(), (std::vector<uint32_t>{800, 801, 802, 803, 804}));
}

TEST_F(JsonUdpConnectTest, ACallbackThatThrowsBecomesAnErrorAndTheLoopGoesOn) {
    std::atomic<int> calls{0};
    const StopsFirst stopsFirst{*conn_};
    rec_.onReceived = [&](const std::shared_ptr<JsonMsg>&) {
        const int n = ++calls;
        if (n == 1) throw std::runtime_error("receiver failed");
        if (n == 2) throw 42;
    };
    rec_.onSent = [&](const std::shared_ptr<JsonMsg>&) { throw std::logic_error("sent failed"); };
    StartWith(Settings());
    for (uint32_t id = 900; id < 903; ++id) {
        peer_.Msg(ConnAddr(), "get_state", id);
        ASSERT_TRUE(peer_.NextAck());
    }
    auto msg = std::make_shared<JsonMsgGetState>();
    SendOk(msg);
    ASSERT_TRUE(peer_.NextMsg());
    peer_.Ack(ConnAddr(), msg->msg_id);
    ASSERT_TRUE(rec_.WaitReceived(3));
    ASSERT_TRUE(rec_.WaitSent(1));
    ASSERT_TRUE(rec_.WaitErrors(3));
    auto errors = rec_.Errors();
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::wstring>{L"Unknown exception", L"receiver failed", L"sent failed"}));
    for (const auto& m : rec_.Methods()) EXPECT_EQ(m, "Network::JsonUdpConnect::SetError");
    // Still working afterwards.
    peer_.Msg(ConnAddr(), "get_state", 903);
    ASSERT_TRUE(rec_.WaitReceived(4));
}

TEST_F(JsonUdpConnectTest, StopAndStartKeepTheMessageInFlightWithAFreshTransmissionCount) {
    JsonUdpConnectInfo info = Settings();
    info.MaxRepeats = 2;
    StartWith(info);
    auto msg = std::make_shared<JsonMsgGetState>();
    SendOk(msg);
    auto first = peer_.NextMsg();
    ASSERT_TRUE(first);
    conn_->Stop();
    EXPECT_FALSE(conn_->IsStarted());
    ASSERT_TRUE(conn_->Start().IsOk());
    // The new worker repeats it up to MaxRepeats more times, then gives up.
    for (int i = 0; i < 2; ++i) {
        auto got = peer_.NextMsg();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->d.msg_id, msg->msg_id);
    }
    ASSERT_TRUE(rec_.WaitErrors(1));
    EXPECT_FALSE(peer_.NextMsg(kQuiet));
    EXPECT_TRUE(rec_.Sent().empty());

    // Stopped with a message in flight and acked after the restart: one OnSent. Repeats far enough apart
    // that the ack always comes before the connection could give the message up.
    info.RepeatIntervalMs = 500;
    info.MaxRepeats = 20;
    StartWith(info);
    auto second = std::make_shared<JsonMsgGetInputs>();
    SendOk(second);
    ASSERT_TRUE(peer_.NextMsg());
    conn_->Stop();
    ASSERT_TRUE(conn_->Start().IsOk());
    auto again = peer_.NextMsg();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->d.msg_id, second->msg_id);
    peer_.Ack(ConnAddr(), second->msg_id);
    ASSERT_TRUE(rec_.WaitSent(1));
    EXPECT_EQ(rec_.Sent()[0], second);
    EXPECT_EQ(rec_.Errors().size(), 1u);
}

// The worker (where the receiver's calls run) gets the scheduling that the socket service threads ask
// for, as far as the system grants it to a thread of this process. A refusal leaves no line: the
// request is the connection's own, and the service threads report theirs. Where it can, the test
// thread gives up its right to raise priority before the start, so that the worker's request is
// refused even when the tests run with that right.
TEST_F(JsonUdpConnectTest, TheWorkerRunsAtTheServiceThreadsPriorityAndARefusalIsSilent) {
    for (const bool giveUpRight : {false, true}) {
        SCOPED_TRACE(giveUpRight ? "right to raise priority given up" : "right kept");
        if (giveUpRight && plat::SetPriorityRight(false) != 0) continue;  // nothing to give up here
        struct TakeBack {
            bool active;
            ~TakeBack() {
                if (active) plat::SetPriorityRight(true);
            }
        } takeBack{giveUpRight};
        // What a thread started now is granted.
        bool probeTimeCritical = false;
        std::thread([&] {
            int priority = 0;
            const unsigned refused = os::SetCurrentThreadPriority(2, 0);
            (void)refused;
            EXPECT_EQ(0u, plat::GetCurrentThreadScheduling(probeTimeCritical, priority));
        }).join();

        conn_->Stop();
        testsupport::LogCapture log(0u);
        std::promise<int> workerTimeCritical;  // 1 or 0, -1 when the scheduling could not be read
        rec_.onReceived = [&](const std::shared_ptr<JsonMsg>&) {
            bool timeCritical = false;
            int priority = 0;
            const bool read = plat::GetCurrentThreadScheduling(timeCritical, priority) == 0;
            workerTimeCritical.set_value(read ? (timeCritical ? 1 : 0) : -1);
        };
        StartWith(Settings());
        peer_.Msg(ConnAddr(), "get_state", giveUpRight ? 1001 : 1000);
        std::future<int> seen = workerTimeCritical.get_future();
        ASSERT_EQ(seen.wait_for(kWait), std::future_status::ready);
        conn_->Stop();  // joins the worker before its callback goes
        rec_.onReceived = nullptr;
        EXPECT_EQ(seen.get(), probeTimeCritical ? 1 : 0);
        EXPECT_EQ(log.CountContaining(L"JsonUdpConnect::WorkerMain"), 0u) << log.Dump();
    }
}

TEST_F(JsonUdpConnectTest, StopFromACallbackDoesNotWaitForItself) {
    rec_.onReceived = [&](const std::shared_ptr<JsonMsg>&) { conn_->Stop(); };
    StartWith(Settings());
    peer_.Msg(ConnAddr(), "get_state", 1000);
    ASSERT_TRUE(rec_.WaitReceived(1));
    for (int i = 0; i < 1000 && conn_->IsStarted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(conn_->IsStarted());
    rec_.onReceived = nullptr;  // the worker has ended: no callback runs now
    ASSERT_TRUE(conn_->Start().IsOk());
    peer_.Msg(ConnAddr(), "get_state", 1001);
    ASSERT_TRUE(rec_.WaitReceived(2));
}

TEST_F(JsonUdpConnectTest, DroppingTheLastReferenceInACallbackIsSafe) {
    std::shared_ptr<JsonUdpConnect> holder = conn_;
    conn_.reset();
    std::atomic<bool> dropped{false};
    rec_.onReceived = [&](const std::shared_ptr<JsonMsg>&) {
        holder.reset();  // the worker holds the last reference until the callback returns
        dropped = true;
    };
    JsonUdpConnectInfo info = Settings();
    ASSERT_TRUE(holder->Init(info).IsOk());
    ASSERT_TRUE(holder->Start().IsOk());
    const sim::Addr to{kLoopback, holder->GetLocalAddr().GetPort()};
    peer_.Msg(to, "get_state", 1100);
    ASSERT_TRUE(rec_.WaitReceived(1));
    for (int i = 0; i < 1000 && !dropped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(dropped.load());
    // The socket is closed: nothing is acked any more.
    ASSERT_TRUE(peer_.NextAck());  // the ack of 1100
    peer_.Msg(to, "get_state", 1101);
    EXPECT_FALSE(peer_.NextAck(kQuiet));
}

// Tells when the worker is about to send a message (acks, sent on the service thread, are left out).
class WorkerSendHook : public IJsonUdpSendHook {
public:
    bool OnBeforeSend(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg) override {
        if (msg->msg_type != L"ack") {
            std::lock_guard<std::mutex> lock(mutex_);
            ++sends_;
            cond_.notify_all();
        }
        return true;
    }
    bool WaitSends(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, kWait, [&] { return sends_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int sends_ = 0;
};

// In an OnError on the socket service thread the worker may be waiting for the socket's lock that
// this thread holds; Stop there and dropping the last reference there must not wait for it.
TEST_F(JsonUdpConnectTest, StopOrReleaseInsideAServiceThreadOnErrorDoesNotDeadlock) {
    conn_.reset();
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "last reference dropped" : "Stop");
        Recorder rec;
        WorkerSendHook hook;
        std::shared_ptr<JsonUdpConnect> holder = JsonUdpConnect::Create(ComponentInfo(L"TestConnect"), *mgr_);
        JsonUdpConnectInfo info = Settings();
        info.Receiver = &rec;
        info.SendHook = &hook;
        ASSERT_TRUE(holder->Init(info).IsOk());
        ASSERT_TRUE(holder->Start().IsOk());
        const sim::Addr to{kLoopback, holder->GetLocalAddr().GetPort()};
        auto msg = std::make_shared<JsonMsgGetState>();
        std::atomic<bool> returned{false};
        rec.onError = [&](const std::wstring&) {
            // On the service thread: have the worker send, so that it runs into the socket's lock.
            ErrInfo err = holder->Send(msg, SockAddr());
            err.SetChecked();
            EXPECT_TRUE(hook.WaitSends(1));
            // A moment for the worker to get from the hook to the socket's lock, where it stays: the
            // case in which waiting for it would never end. Without the moment the case is rarer.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (release)
                holder.reset();
            else
                holder->Stop();
            returned = true;
        };
        peer_.Send(to, "not a message");
        for (int i = 0; i < 2000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!returned) {
            ADD_FAILURE() << "Stop or release inside OnError did not return";
            std::fflush(nullptr);
            std::_Exit(1);  // the service thread is stuck; nothing could end the test cleanly
        }
        EXPECT_EQ(rec.Errors(), std::vector<std::wstring>{L"Bad message received"});
        rec.onError = nullptr;
        if (!release) {
            // Nothing was lost: after a new Start the message still in flight goes out.
            ASSERT_TRUE(holder->Start().IsOk());
            auto got = peer_.NextMsg();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->d.msg_id, msg->msg_id);
            peer_.Ack(sim::Addr{kLoopback, holder->GetLocalAddr().GetPort()}, msg->msg_id);
            ASSERT_TRUE(rec.WaitSent(1));
            holder.reset();
        } else {
            // The socket was closed at once: nothing is acked any more.
            peer_.Msg(to, "get_state", 1150);
            EXPECT_FALSE(peer_.NextAck(kQuiet));
        }
        while (peer_.NextMsg(std::chrono::milliseconds(1))) {
        }
    }
}

TEST_F(JsonUdpConnectTest, AnOnErrorThatThrowsOnTheServiceThreadIsContained) {
    rec_.onError = [](const std::wstring& text) {
        if (text == L"Bad message received") throw std::runtime_error("receiver failed");
    };
    StartWith(Settings());
    peer_.Send(ConnAddr(), "not a message");
    ASSERT_TRUE(rec_.WaitErrors(1));
    // The service thread lives on: the next message is acked and delivered.
    peer_.Msg(ConnAddr(), "get_state", 1160);
    ASSERT_TRUE(peer_.NextAck());
    ASSERT_TRUE(rec_.WaitReceived(1));
    EXPECT_EQ(rec_.Errors(), std::vector<std::wstring>{L"Bad message received"});
}

TEST_F(JsonUdpConnectTest, SettingsAndArgumentsAreChecked) {
    JsonUdpConnectInfo info = Settings();
    info.SegmentSize = 0;
    ErrInfo err = conn_->Init(info);
    EXPECT_FALSE(err.IsOk());
    err.SetChecked();
    IJsonUdpManager* asManager = conn_.get();
    err = asManager->Init(JsonUdpManagerInfo());
    EXPECT_EQ(err.GetErrStr(), L"Method not available");
    err.SetChecked();
    err = conn_->Send(nullptr, SockAddr());
    EXPECT_FALSE(err.IsOk());
    err.SetChecked();

    JsonUdpConnectStatistics stats;
    stats.MsgSent = 1;
    stats.MsgReceived = 2;
    stats.RepeatMsgSent = 3;
    stats.RepeatAckSent = 4;
    stats.DupMsgReceived = 5;
    stats.DupAckReceived = 6;
    stats.MaxAckMs = 7;
    stats.PingSent = 8;
    EXPECT_EQ(stats.ToString(),
              L"MsgSent=1, MsgReceived=2, RepeatMsgSent=3, RepeatAckSent=4, DupMsgReceived=5, DupAckReceived=6, "
              L"MaxAckMs=7");

    // Defaults that peers rely on.
    const JsonUdpConnectInfo defaults;
    EXPECT_EQ(defaults.RepeatIntervalMs, 300);
    EXPECT_EQ(defaults.MaxRepeats, 3u);
    EXPECT_EQ(defaults.SegmentSize, 1300u);
    EXPECT_EQ(defaults.MaxPacketSize, 1472u);
    EXPECT_FALSE(defaults.PingEnabled);
    EXPECT_EQ(defaults.PingIntervalMs, 1000u);
    EXPECT_EQ(defaults.MaxAttachmentSize, 1024u * 1024u);
}

// ---------------------------------------------------------------------------------------------------
// Segmentation

TEST_F(JsonUdpConnectTest, LargeAttachmentsGoOutAsHeaderAndPieces) {
    JsonUdpConnectInfo info = Settings();
    info.RepeatIntervalMs = 2000;
    StartWith(info);
    struct Case {
        size_t size;
        std::vector<size_t> pieces;  // empty: one datagram carries it all
    };
    for (const Case& c : {Case{1300, {}}, Case{1301, {1300, 1}}, Case{3000, {1300, 1300, 400}}}) {
        SCOPED_TRACE("attachment " + U(c.size));
        auto msg = std::make_shared<JsonMsgGetState>();
        std::string data(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>(i * 7 + 3);
        msg->attachment.assign(data.begin(), data.end());
        const size_t sentBefore = rec_.Sent().size();
        SendOk(msg);
        EXPECT_EQ(msg->att, c.size);
        auto header = peer_.NextMsg();
        ASSERT_TRUE(header);
        EXPECT_EQ(header->d.msg_id, msg->msg_id);
        const sim::JsonValue* att = header->d.json.Find("att");
        ASSERT_TRUE(att && att->IsInt());
        EXPECT_EQ(att->integer, static_cast<int64_t>(c.size));
        if (c.pieces.empty()) {
            EXPECT_EQ(header->d.attachment, data);
        } else {
            EXPECT_TRUE(msg->attachment.empty());  // the caller's copy went into the pieces
            EXPECT_TRUE(header->d.attachment.empty());
        }
        peer_.Ack(ConnAddr(), header->d.msg_id);
        std::string joined;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            auto piece = peer_.NextMsg();
            ASSERT_TRUE(piece);
            EXPECT_EQ(piece->d.name, "attach");
            EXPECT_GT(piece->d.msg_id, msg->msg_id);
            EXPECT_EQ(piece->d.json.Find("leader_id")->integer, msg->msg_id);
            EXPECT_EQ(piece->d.json.Find("seg_count")->integer, static_cast<int64_t>(c.pieces.size()));
            EXPECT_EQ(piece->d.json.Find("seg_number")->integer, static_cast<int64_t>(i));
            EXPECT_EQ(piece->d.json.Find("att")->integer, static_cast<int64_t>(c.pieces[i]));
            EXPECT_EQ(piece->d.attachment.size(), c.pieces[i]);
            EXPECT_LE(piece->d.text.size() + 1 + piece->d.attachment.size(), 1472u);
            joined += piece->d.attachment;
            if (i + 1 < c.pieces.size()) {
                EXPECT_EQ(rec_.Sent().size(), sentBefore);  // not before the last piece
            }
            peer_.Ack(ConnAddr(), piece->d.msg_id);
        }
        if (!c.pieces.empty()) {
            EXPECT_EQ(joined, data);
        }
        ASSERT_TRUE(rec_.WaitSent(sentBefore + 1));
        EXPECT_EQ(rec_.Sent().back(), msg);
    }
}

TEST_F(JsonUdpConnectTest, GivingUpAPieceDropsTheRestOfItsMessage) {
    JsonUdpConnectInfo info = Settings();
    info.SegmentSize = 10;
    info.MaxRepeats = 2;
    StartWith(info);
    auto big = std::make_shared<JsonMsgGetState>();
    big->attachment.assign(35, 'a');  // header and four pieces
    auto after = std::make_shared<JsonMsgGetInputs>();
    SendOk(big);
    SendOk(after);
    auto header = peer_.NextMsg();
    ASSERT_TRUE(header);
    peer_.Ack(ConnAddr(), header->d.msg_id);
    auto piece0 = peer_.NextMsg();
    ASSERT_TRUE(piece0);
    peer_.Ack(ConnAddr(), piece0->d.msg_id);
    auto piece1 = peer_.NextMsg();  // never acked
    ASSERT_TRUE(piece1);
    EXPECT_EQ(piece1->d.json.Find("seg_number")->integer, 1);
    auto repeat = peer_.NextMsg();
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->d.msg_id, piece1->d.msg_id);
    auto next = peer_.NextMsg();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->d.msg_id, after->msg_id);  // pieces 2 and 3 were dropped
    peer_.Ack(ConnAddr(), after->msg_id);
    ASSERT_TRUE(rec_.WaitSent(1));
    EXPECT_EQ(rec_.Sent(), std::vector<std::shared_ptr<JsonMsg>>{after});
    EXPECT_EQ(rec_.Errors(), std::vector<std::wstring>{L"Protocol error. No ack received"});
}

// ---------------------------------------------------------------------------------------------------
// Reassembly

std::string Header(uint32_t id, size_t att) {
    return sim::Fill(R"({"att":@,"msg":"get_state","msg_id":@})", {U(att), U(id)});
}
std::string Piece(uint32_t id, uint32_t leader, uint32_t count, uint32_t number, size_t att) {
    return sim::Fill(R"({"att":@,"leader_id":@,"msg":"attach","msg_id":@,"seg_count":@,"seg_number":@})",
                     {U(att), U(leader), U(id), U(count), U(number)});
}

TEST_F(JsonUdpConnectTest, ReassemblyTable) {
    StartWith(Settings());
    Peer otherPort;
    const std::string a(1300, 'a'), b(1300, 'b'), c(400, 'c');
    struct Datagram {
        Peer* from;
        std::string json;
        std::string data;
    };
    struct Expect {
        uint32_t id;
        std::string data;
    };
    struct Case {
        const char* name;
        std::vector<Datagram> datagrams;
        std::vector<Expect> delivered;
    };
    uint32_t base = 20;
    auto P = [&](uint32_t k) { return base + k; };  // ids of one case
    std::vector<Case> cases;
    auto add = [&](const char* name, auto build) {
        base += 100;
        cases.push_back(build());
        cases.back().name = name;
    };
    add("whole", [&] {
        return Case{"",
                    {{&peer_, Header(P(0), 3000), ""},
                     {&peer_, Piece(P(1), P(0), 3, 0, 1300), a},
                     {&peer_, Piece(P(2), P(0), 3, 1, 1300), b},
                     {&peer_, Piece(P(3), P(0), 3, 2, 400), c}},
                    {{P(0), a + b + c}}};
    });
    add("out of order", [&] {
        return Case{"",
                    {{&peer_, Header(P(0), 3000), ""},
                     {&peer_, Piece(P(2), P(0), 3, 1, 1300), b},
                     {&peer_, Piece(P(1), P(0), 3, 0, 1300), a},
                     {&peer_, Piece(P(3), P(0), 3, 2, 400), c}},
                    {}};
    });
    add("piece cut short", [&] {
        return Case{"",
                    {{&peer_, Header(P(0), 2600), ""},
                     {&peer_, Piece(P(1), P(0), 2, 0, 1300), a.substr(0, 1000)},
                     {&peer_, Piece(P(2), P(0), 2, 1, 1300), b}},
                    {}};
    });
    add("last piece too long", [&] {
        return Case{"",
                    {{&peer_, Header(P(0), 2000), ""},
                     {&peer_, Piece(P(1), P(0), 2, 0, 1300), a},
                     {&peer_, Piece(P(2), P(0), 2, 1, 1300), b}},
                    {}};
    });
    add("bytes missing at the end", [&] {
        return Case{"",
                    {{&peer_, Header(P(0), 3000), ""},
                     {&peer_, Piece(P(1), P(0), 2, 0, 1300), a},
                     {&peer_, Piece(P(2), P(0), 2, 1, 1300), b}},
                    {}};
    });
    add("piece without header", [&] { return Case{"", {{&peer_, Piece(P(1), P(0), 1, 0, 400), c}}, {}}; });
    add("foreign leader and sender pieces are dropped alone", [&] {
        return Case{"",
                    {{&peer_, Header(P(0), 2600), ""},
                     {&peer_, Piece(P(1), P(0), 2, 0, 1300), a},
                     {&peer_, Piece(P(5), P(9), 2, 1, 1300), c.substr(0, 100) + std::string(1200, 'x')},
                     {&otherPort, Piece(P(6), P(0), 2, 1, 1300), std::string(1300, 'y')},
                     {&peer_, Piece(P(2), P(0), 2, 1, 1300), b}},
                    {{P(0), a + b}}};
    });
    add("a late piece taken already is ignored", [&] {
        // A copy of piece 0 with an id that has left the duplicate window (a new id stands for it).
        return Case{"",
                    {{&peer_, Header(P(0), 3000), ""},
                     {&peer_, Piece(P(1), P(0), 3, 0, 1300), a},
                     {&peer_, Piece(P(2), P(0), 3, 1, 1300), b},
                     {&peer_, Piece(P(7), P(0), 3, 0, 1300), std::string(1300, 'q')},
                     {&peer_, Piece(P(1), P(0), 3, 0, 1300), a},
                     {&peer_, Header(P(0), 3000), ""},
                     {&peer_, Piece(P(3), P(0), 3, 2, 400), c}},
                    {{P(0), a + b + c}}};
    });
    add("another message ends the assembly and is delivered", [&] {
        return Case{"",
                    {{&peer_, Header(P(0), 100), std::string(40, 'z')},
                     {&peer_, sim::Fill(R"({"msg":"get_state","msg_id":@})", {U(P(1))}), ""}},
                    {{P(1), ""}}};
    });

    uint32_t sentinel = 9000;
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        const size_t before = rec_.ReceivedMsgs().size();
        for (const Datagram& d : cs.datagrams) {
            d.from->Send(ConnAddr(), d.json, d.data);
            auto ack = d.from->NextAck();  // every piece is acked, kept or not
            ASSERT_TRUE(ack);
        }
        // A closing message ends any assembly left open, so each case starts from idle.
        ++sentinel;
        peer_.Msg(ConnAddr(), "get_inputs", sentinel);
        ASSERT_TRUE(peer_.NextAck());
        ASSERT_TRUE(rec_.WaitReceived(before + cs.delivered.size() + 1));
        const auto all = rec_.ReceivedMsgs();
        ASSERT_EQ(all.size(), before + cs.delivered.size() + 1);
        for (size_t i = 0; i < cs.delivered.size(); ++i) {
            const auto& got = all[before + i];
            EXPECT_EQ(got.msg->msg_id, cs.delivered[i].id);
            EXPECT_EQ(std::string(got.msg->attachment.begin(), got.msg->attachment.end()), cs.delivered[i].data);
            EXPECT_EQ(got.msg->att, cs.delivered[i].data.size());
            EXPECT_EQ(got.from, peer_.Sock());
        }
        EXPECT_EQ(all.back().msg->msg_id, sentinel);
    }
}

// Counts the device messages it is asked to make: a datagram that was never read asks for none.
class CountingFactory : public IJsonMsgFactory {
public:
    JsonMsg* CreateMsg(const std::wstring& name) override {
        ++made;
        return g_AsioDriverJsonMsgFactory.CreateMsg(name);
    }
    std::atomic<int> made{0};
};

TEST_F(JsonUdpConnectTest, AStrangersHeaderIsNeverReadAndABodyGrowsWithItsPieces) {
    if (!testsupport::LoopbackAliasesKeepTheirSource()) GTEST_SKIP() << testsupport::kNoAliasSource;
    CountingFactory factory;
    JsonUdpConnectInfo info = Settings();
    info.MsgFactory = &factory;
    StartWith(info);
    Peer stranger(kLoopback2);
    const size_t declared = 100 * 1024;
    std::string body(declared, '\0');
    for (size_t i = 0; i < declared; ++i) body[i] = static_cast<char>(i * 31 + 7);

    // A spoofed header declaring the largest body allowed: dropped before it is read.
    stranger.Send(ConnAddr(), Header(3000, 1024 * 1024));
    EXPECT_FALSE(stranger.NextAck(kQuiet));
    // The peer's header; a late copy of it, acked after the header itself was handled.
    for (int copy = 0; copy < 2; ++copy) {
        peer_.Send(ConnAddr(), Header(3001, declared));
        ASSERT_TRUE(peer_.NextAck());
    }
    EXPECT_EQ(factory.made.load(), 2);
    EXPECT_EQ(conn_->GetReassemblyBytes(), 0u);  // nothing is held for a header alone

    const uint32_t count = static_cast<uint32_t>((declared + 1299) / 1300);
    for (uint32_t k = 0; k < count; ++k) {
        const size_t offset = k * 1300u;
        const size_t len = std::min<size_t>(1300, declared - offset);
        peer_.Send(ConnAddr(), Piece(3002 + k, 3001, count, k, len), body.substr(offset, len));
        ASSERT_TRUE(peer_.NextAck());
        if (k == 1) {
            // Another stranger's header in the middle changes nothing.
            stranger.Send(ConnAddr(), Header(3500, 1024 * 1024));
            EXPECT_FALSE(stranger.NextAck(kQuiet));
            // Piece 0 is in; piece 1 may still be on its way in.
            EXPECT_GE(conn_->GetReassemblyBytes(), 1300u);
            EXPECT_LE(conn_->GetReassemblyBytes(), 4u * 1300u);
        }
    }
    ASSERT_TRUE(rec_.WaitReceived(1));
    const auto got = rec_.ReceivedMsgs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg->msg_id, 3001u);
    EXPECT_EQ(got[0].msg->att, declared);
    EXPECT_TRUE(std::string(got[0].msg->attachment.begin(), got[0].msg->attachment.end()) == body);
    EXPECT_EQ(conn_->GetReassemblyBytes(), 0u);
    EXPECT_EQ(factory.made.load(), 2);
    EXPECT_TRUE(rec_.Errors().empty());
}

// ---------------------------------------------------------------------------------------------------
// Keep-alive

TEST_F(JsonUdpConnectTest, PingsGoOutAfterTheIdleIntervalAndTrafficDelaysThem) {
    testsupport::FakeClock clock;
    JsonUdpConnectInfo info = Settings();
    info.PingEnabled = true;
    info.PingIntervalMs = 1000;
    info.IdleWaitMs = 2;
    StartWith(info);
    ExchangeOne();
    for (int round = 0; round < 2; ++round) {
        clock.AdvanceMs(999);
        EXPECT_FALSE(peer_.NextMsg(std::chrono::milliseconds(50)));
        clock.AdvanceMs(1);
        auto ping = peer_.NextMsg();
        ASSERT_TRUE(ping);
        EXPECT_EQ(ping->d.name, "ping");
        peer_.Ack(ConnAddr(), ping->d.msg_id);
        ASSERT_TRUE(rec_.WaitSent(round + 2));
        // Traffic half-way through the next interval starts it again.
        clock.AdvanceMs(500);
        peer_.Msg(ConnAddr(), "get_state", 1201 + round);
        ASSERT_TRUE(peer_.NextAck());
    }
    const JsonUdpConnectStatistics stats = conn_->GetStatistics();
    EXPECT_EQ(stats.PingSent, 2u);
    EXPECT_EQ(stats.PingAcked, 2u);
    EXPECT_EQ(rec_.Sent()[1]->msg_type, L"ping");
    // A ping from the peer is acked, counted and delivered.
    peer_.Msg(ConnAddr(), "ping", 1300);
    ASSERT_TRUE(peer_.NextAck());
    ASSERT_TRUE(rec_.WaitReceived(3));
    EXPECT_EQ(conn_->GetStatistics().PingReceived, 1u);
}

TEST_F(JsonUdpConnectTest, APingInFlightHoldsBackTheNextOne) {
    testsupport::FakeClock clock;
    JsonUdpConnectInfo info = Settings();
    info.PingEnabled = true;
    info.PingIntervalMs = 10;
    info.RepeatIntervalMs = 100;
    info.MaxRepeats = 2;
    info.IdleWaitMs = 2;
    StartWith(info);
    ExchangeOne();
    clock.AdvanceMs(10);
    auto first = peer_.NextMsg();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->d.name, "ping");
    // Idle long enough for several more pings, but the first one is still in flight.
    for (int i = 0; i < 3; ++i) {
        clock.AdvanceMs(30);
        EXPECT_FALSE(peer_.NextMsg(std::chrono::milliseconds(30)));
    }
    EXPECT_EQ(conn_->GetStatistics().PingSent, 1u);
    clock.AdvanceMs(11);  // 101 ms after the first transmission: the repeat
    auto repeat = peer_.NextMsg();
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->d.msg_id, first->d.msg_id);
    clock.AdvanceMs(101);  // given up; only then a new ping
    ASSERT_TRUE(rec_.WaitErrors(1));
    auto second = peer_.NextMsg();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->d.name, "ping");
    EXPECT_NE(second->d.msg_id, first->d.msg_id);
    EXPECT_EQ(conn_->GetStatistics().PingSent, 2u);
}

TEST_F(JsonUdpConnectTest, NoPingWithoutADefaultAddress) {
    JsonUdpConnectInfo info = Settings();
    info.PingEnabled = true;
    info.PingIntervalMs = 5;
    info.DefaultSendAddr = SockAddr();
    StartWith(info);
    EXPECT_FALSE(peer_.NextMsg(std::chrono::milliseconds(150)));
    EXPECT_EQ(conn_->GetStatistics().PingSent, 0u);
}

}  // namespace
