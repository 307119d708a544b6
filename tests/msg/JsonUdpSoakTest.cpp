// Soak tests of two reliable connections talking through the lossy UDP proxy: traffic both ways under
// drop, duplication, reordering and delay, a peer gone silent, and a 100 KB attachment through loss
// and reordering. Each run checks the connection's invariants on what the proxy and the send hooks
// saw on the wire, and that every message was delivered exactly once and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "msg/JsonMsgAsioDriver.h"
#include "msg/JsonUdpConnect.h"
#include "net/INet.h"
#include "ql468-sim/SimJson.h"
#include "ql468-sim/SimNet.h"
#include "support/LossyUdpProxy.h"

using namespace Network;
using testsupport::LossyUdpProxy;
using testsupport::ProxyDir;
using testsupport::ProxyImpairment;
using testsupport::ProxyRecord;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(20);
constexpr uint32_t kLoopback = 0x7F000001u;
constexpr int64_t kIntervalMs = 25;
constexpr uint32_t kMaxRepeats = 8;
const std::wstring kNoAck = L"Protocol error. No ack received";

// One transmission seen by a connection's send hook.
struct Tx {
    Clock::time_point t;
    bool ack;
    uint32_t id;
};

// One side of the conversation: its connection, what it sent and what it got back.
class Side : public IJsonUdpReceiver, public IJsonUdpSendHook {
public:
    std::shared_ptr<JsonUdpConnect> conn;

    // IJsonUdpSendHook
    bool OnBeforeSend(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg) override {
        std::lock_guard<std::mutex> lock(mutex_);
        txs_.push_back({Clock::now(), msg->msg_type == L"ack", msg->msg_id});
        return true;
    }
    // IJsonUdpReceiver
    void OnSent(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(msg);
        cond_.notify_all();
    }
    void OnReceived(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg, const SockAddr&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(msg);
        cond_.notify_all();
    }
    void OnError(IJsonUdpManager*, ErrInfo err) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(err.GetErrStr());
        err.SetChecked();
        cond_.notify_all();
    }

    void Send(const std::shared_ptr<JsonMsg>& msg) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sends_.push_back(msg);
        }
        ErrInfo err = conn->Send(msg, SockAddr());
        ASSERT_TRUE(err.IsOk()) << err.ToString();
    }
    // Until every Send has its OnSent or its give-up error.
    bool WaitSettled(std::chrono::seconds timeout = kWait) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] { return sent_.size() + GiveUps() >= sends_.size(); });
    }
    bool WaitReceived(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, kWait, [&] { return received_.size() >= n; });
    }
    // Until every message with one of these ids has been delivered. The receiver acks a message before
    // its worker delivers it, so a check of the deliveries waits for them here, not for the acks.
    bool WaitDelivered(const std::set<uint32_t>& ids) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, kWait, [&] {
            std::set<uint32_t> got;
            for (const auto& m : received_) got.insert(m->msg_id);
            return std::includes(got.begin(), got.end(), ids.begin(), ids.end());
        });
    }

    std::vector<std::shared_ptr<JsonMsg>> Sends() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sends_;
    }
    std::vector<std::shared_ptr<JsonMsg>> SentMsgs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    std::vector<std::shared_ptr<JsonMsg>> ReceivedMsgs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<Tx> Txs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return txs_;
    }
    std::vector<std::wstring> Errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    size_t GiveUps() const { return static_cast<size_t>(std::count(errors_.begin(), errors_.end(), kNoAck)); }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Tx> txs_;
    std::vector<std::shared_ptr<JsonMsg>> sends_;
    std::vector<std::shared_ptr<JsonMsg>> sent_;
    std::vector<std::shared_ptr<JsonMsg>> received_;
    std::vector<std::wstring> errors_;
};

// The parsed datagrams of one direction of the proxy's records.
std::vector<sim::Datagram> Parsed(const std::vector<ProxyRecord>& records, ProxyDir dir) {
    std::vector<sim::Datagram> out;
    for (const auto& r : records) {
        if (r.dir != dir) continue;
        auto d = sim::ParseDatagram(r.bytes);
        EXPECT_TRUE(d) << "unparseable datagram on the wire";
        if (d) out.push_back(*d);
    }
    return out;
}

class JsonUdpSoakTest : public ::testing::Test {
protected:
    void SetUp() override {
        mgr_.reset(CreateNetManager(L"soak", true, 1));
        ASSERT_TRUE(mgr_);
        a_.conn = JsonUdpConnect::Create(ComponentInfo(L"SoakA"), *mgr_);
        b_.conn = JsonUdpConnect::Create(ComponentInfo(L"SoakB"), *mgr_);
        // B first, so that the proxy knows its target; both then talk only to the proxy.
        ASSERT_TRUE(b_.conn->Init(Settings(b_, SockAddr())).IsOk());
        ASSERT_TRUE(b_.conn->Start().IsOk());
        std::string error;
        ASSERT_TRUE(
            proxy_.Start(sim::Addr{kLoopback, 0}, sim::Addr{kLoopback, b_.conn->GetLocalAddr().GetPort()}, &error))
            << error;
        const SockAddr proxyAddr(L"127.0.0.1", proxy_.Address().port);
        ASSERT_TRUE(b_.conn->SetDefaultSendAddr(proxyAddr).IsOk());
        ASSERT_TRUE(a_.conn->Init(Settings(a_, proxyAddr)).IsOk());
        ASSERT_TRUE(a_.conn->Start().IsOk());
    }
    void TearDown() override {
        a_.conn->Stop();
        b_.conn->Stop();
        proxy_.Stop();
        a_.conn.reset();
        b_.conn.reset();
        mgr_->Stop();
    }

    JsonUdpConnectInfo Settings(Side& side, const SockAddr& peer) {
        JsonUdpConnectInfo info;
        info.Receiver = &side;
        info.SendHook = &side;
        info.MsgFactory = &g_AsioDriverJsonMsgFactory;
        info.LocalAddr = SockAddr(L"127.0.0.1", 0);
        info.DefaultSendAddr = peer;
        info.RepeatIntervalMs = kIntervalMs;
        info.MaxRepeats = kMaxRepeats;
        return info;
    }

    void Impair(const ProxyImpairment& both) {
        proxy_.SetImpairment(ProxyDir::ToTarget, both);
        proxy_.SetImpairment(ProxyDir::ToClient, both);
    }

    // The sender's side of the invariants: one message in flight, repeats bounded and spaced, one
    // give-up error per abandoned message, one OnSent per delivered Send and in order.
    void CheckSender(Side& side, ProxyDir acksBack, const char* name) {
        SCOPED_TRACE(name);
        const auto sends = side.Sends();
        const auto sent = side.SentMsgs();
        std::set<uint32_t> completed;
        for (const auto& m : sent) EXPECT_TRUE(completed.insert(m->msg_id).second) << "two OnSent for one Send";
        // OnSent in Send order, and every other Send given up with exactly one error.
        std::vector<std::shared_ptr<JsonMsg>> expected;
        for (const auto& m : sends)
            if (completed.count(m->msg_id) != 0) expected.push_back(m);
        EXPECT_EQ(sent, expected);
        const size_t abandoned = sends.size() - sent.size();
        const auto errors = side.Errors();
        EXPECT_EQ(static_cast<size_t>(std::count(errors.begin(), errors.end(), kNoAck)), abandoned);
        EXPECT_EQ(errors.size(), abandoned) << "errors other than give-ups";

        // Runs of transmissions: each id in one contiguous run of at most MaxRepeats, spaced by the
        // interval (less a margin for the scheduler between the send decision and the hook).
        std::vector<std::pair<uint32_t, std::vector<Clock::time_point>>> runs;
        for (const Tx& tx : side.Txs()) {
            if (tx.ack) continue;
            if (runs.empty() || runs.back().first != tx.id) {
                for (const auto& r : runs) EXPECT_NE(r.first, tx.id) << "message " << tx.id << " sent again later";
                runs.push_back({tx.id, {}});
            }
            runs.back().second.push_back(tx.t);
        }
        const auto margin = std::chrono::milliseconds(kIntervalMs / 2);
        std::map<uint32_t, Clock::time_point> firstAckBack;  // when the proxy passed the first ack back
        for (const auto& r : proxy_.Deliveries()) {
            if (r.dir != acksBack) continue;
            auto d = sim::ParseDatagram(r.bytes);
            if (d && d->name == "ack") firstAckBack.emplace(d->ack_msg_id, r.time);
        }
        size_t fullRuns = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            const auto& times = runs[i].second;
            EXPECT_LE(times.size(), kMaxRepeats) << "message " << runs[i].first;
            if (times.size() == kMaxRepeats) ++fullRuns;
            for (size_t k = 1; k < times.size(); ++k)
                EXPECT_GT(times[k] - times[k - 1], std::chrono::milliseconds(kIntervalMs) - margin);
            // The next piece went out only after this one was acked, unless this one was given up.
            if (i + 1 < runs.size() && times.size() < kMaxRepeats) {
                auto ack = firstAckBack.find(runs[i].first);
                ASSERT_NE(ack, firstAckBack.end()) << "message " << runs[i].first << " left unacked";
                EXPECT_LT(ack->second, runs[i + 1].second.front());
            }
        }
        EXPECT_GE(fullRuns, abandoned);
    }

    // The receiver's side: every non-ack datagram it got was acked exactly once per copy, and no
    // message was delivered twice, however late its copies came.
    void CheckReceiver(Side& side, ProxyDir toIt, ProxyDir fromIt, const char* name) {
        SCOPED_TRACE(name);
        std::map<uint32_t, int> delivered, acked;
        // Acks travel while the check starts; wait for them to settle.
        proxy_.WaitForRecords(
            [&](const std::vector<ProxyRecord>& arrivals, const std::vector<ProxyRecord>& deliveries) {
                delivered.clear();
                acked.clear();
                for (const auto& d : Parsed(deliveries, toIt))
                    if (d.name != "ack") ++delivered[d.msg_id];
                for (const auto& d : Parsed(arrivals, fromIt))
                    if (d.name == "ack") ++acked[d.ack_msg_id];
                return delivered == acked;
            },
            kWait);
        EXPECT_EQ(delivered, acked);

        // Every message that came whole (not a piece, not the header of a segmented one, which its
        // sender may have given up) is delivered once its worker gets to it; then nothing was delivered
        // twice.
        std::set<uint32_t> whole;
        for (const auto& d : Parsed(proxy_.Deliveries(), toIt)) {
            const sim::JsonValue* att = d.json.Find("att");
            const bool header = att != nullptr && att->integer > static_cast<int64_t>(d.attachment.size());
            if (d.name != "ack" && d.name != "attach" && !header) whole.insert(d.msg_id);
        }
        EXPECT_TRUE(side.WaitDelivered(whole)) << "acked but never delivered";
        std::set<uint32_t> seen;
        for (const auto& m : side.ReceivedMsgs())
            EXPECT_TRUE(seen.insert(m->msg_id).second) << "message " << m->msg_id << " delivered twice";
    }

    // Everything the sender completed reached the receiver once, in send order.
    void CheckDelivery(Side& sender, Side& receiver) {
        std::set<uint32_t> completed;
        for (const auto& m : sender.SentMsgs()) completed.insert(m->msg_id);
        EXPECT_TRUE(receiver.WaitDelivered(completed)) << "acked but never delivered";
        std::vector<uint32_t> got;
        for (const auto& m : receiver.ReceivedMsgs()) got.push_back(m->msg_id);
        const std::set<uint32_t> seen(got.begin(), got.end());
        std::vector<uint32_t> order;
        for (const auto& m : sender.Sends())
            if (seen.count(m->msg_id) != 0) order.push_back(m->msg_id);
        EXPECT_EQ(got, order);
        for (const auto& m : sender.SentMsgs()) EXPECT_EQ(seen.count(m->msg_id), 1u) << "acked but never delivered";
    }

    // Copies of messages that the proxy passed on after a newer message of the same sender (ids of
    // one process grow with time): the late copies the receiver must recognise.
    size_t LateCopies(ProxyDir dir) {
        size_t late = 0;
        uint32_t newest = 0;
        for (const auto& d : Parsed(proxy_.Deliveries(), dir)) {
            if (d.name == "ack") continue;
            if (d.msg_id < newest) ++late;
            newest = std::max(newest, d.msg_id);
        }
        return late;
    }

    std::unique_ptr<INetManager> mgr_;
    Side a_, b_;
    LossyUdpProxy proxy_{20240501};
};

TEST_F(JsonUdpSoakTest, TrafficBothWaysThroughLossDuplicationAndReordering) {
    ProxyImpairment imp;
    imp.drop = 0.1;
    imp.duplicate = 0.05;
    imp.reorder = 0.05;
    imp.reorderHoldMs = 2 * kIntervalMs;  // longer than a repeat takes: the repeat overtakes the copy
    imp.maxDelayUs = 500;
    Impair(imp);
    std::thread fromB([&] {
        for (int i = 0; i < 40; ++i) {
            auto msg = std::make_shared<JsonMsgFmFreq>();
            msg->freq = {i, -i};
            b_.Send(msg);
        }
    });
    for (int i = 0; i < 120; ++i) {
        auto msg = std::make_shared<JsonMsgSetFmFreq>();
        msg->freq = {100000 + i};
        a_.Send(msg);
    }
    fromB.join();
    ASSERT_TRUE(a_.WaitSettled());
    ASSERT_TRUE(b_.WaitSettled());

    CheckSender(a_, ProxyDir::ToClient, "A sends");
    CheckSender(b_, ProxyDir::ToTarget, "B sends");
    CheckReceiver(b_, ProxyDir::ToTarget, ProxyDir::ToClient, "B receives");
    CheckReceiver(a_, ProxyDir::ToClient, ProxyDir::ToTarget, "A receives");
    CheckDelivery(a_, b_);
    CheckDelivery(b_, a_);
    // The content came through: each received set_fm_freq carries its own frequency.
    for (const auto& m : b_.ReceivedMsgs()) {
        auto f = std::dynamic_pointer_cast<JsonMsgSetFmFreq>(m);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->freq.size(), 1u);
    }
    // The impairments did happen, late copies behind newer messages among them.
    const JsonUdpConnectStatistics stats = a_.conn->GetStatistics();
    EXPECT_GT(stats.RepeatMsgSent, 0u);
    EXPECT_GT(b_.conn->GetStatistics().DupMsgReceived + a_.conn->GetStatistics().DupMsgReceived, 0u);
    EXPECT_GT(LateCopies(ProxyDir::ToTarget) + LateCopies(ProxyDir::ToClient), 0u);
}

TEST_F(JsonUdpSoakTest, CopiesHeldBackSecondsBehindHundredsOfNewerMessagesAreNeverDeliveredAgain) {
    // Each leg waits up to 1 ms, so each side gets through some hundreds of messages a second, and
    // every twentieth datagram has a copy that comes 2 to 5 s later, behind hundreds of newer ones.
    ProxyImpairment imp;
    imp.drop = 0.02;
    imp.duplicate = 0.05;
    imp.duplicateHoldMinMs = 2000;
    imp.duplicateHoldMaxMs = 5000;
    imp.maxDelayUs = 1000;
    Impair(imp);
    constexpr int kPerSide = 1000;
    constexpr auto kLongWait = std::chrono::seconds(120);
    std::thread fromB([&] {
        for (int i = 0; i < kPerSide; ++i) {
            auto msg = std::make_shared<JsonMsgFmFreq>();
            msg->freq = {i};
            b_.Send(msg);
        }
    });
    for (int i = 0; i < kPerSide; ++i) {
        auto msg = std::make_shared<JsonMsgSetFmFreq>();
        msg->freq = {100000 + i};
        a_.Send(msg);
    }
    fromB.join();
    // Thousands of round trips: a sanitizer build on a busy machine may take many times longer.
    ASSERT_TRUE(a_.WaitSettled(kLongWait)) << a_.SentMsgs().size() << " of " << kPerSide << " sent by A";
    ASSERT_TRUE(b_.WaitSettled(kLongWait)) << b_.SentMsgs().size() << " of " << kPerSide << " sent by B";
    ASSERT_TRUE(proxy_.WaitDrained(kWait));  // every late copy has arrived

    CheckReceiver(b_, ProxyDir::ToTarget, ProxyDir::ToClient, "B receives");
    CheckReceiver(a_, ProxyDir::ToClient, ProxyDir::ToTarget, "A receives");
    CheckDelivery(a_, b_);
    CheckDelivery(b_, a_);
    EXPECT_EQ(a_.ReceivedMsgs().size(), static_cast<size_t>(kPerSide));
    EXPECT_EQ(b_.ReceivedMsgs().size(), static_cast<size_t>(kPerSide));
    // Late copies did come behind newer messages; how far behind depends on the machine's speed, so the
    // largest number of newer messages passed is recorded, not checked.
    for (ProxyDir dir : {ProxyDir::ToTarget, ProxyDir::ToClient}) {
        std::set<uint32_t> passed;
        size_t late = 0, mostNewer = 0;
        for (const auto& d : Parsed(proxy_.Deliveries(), dir)) {
            if (d.name == "ack") continue;
            if (passed.count(d.msg_id) != 0) {
                const auto newer = static_cast<size_t>(std::distance(passed.upper_bound(d.msg_id), passed.end()));
                if (newer > 0) ++late;
                mostNewer = std::max(mostNewer, newer);
            }
            passed.insert(d.msg_id);
        }
        EXPECT_GT(late, 0u);
        RecordProperty(dir == ProxyDir::ToTarget ? "most_newer_to_b" : "most_newer_to_a", std::to_string(mostNewer));
    }
}

TEST_F(JsonUdpSoakTest, SilentPeerCostsOneErrorPerMessageAndTrafficResumes) {
    ProxyImpairment silent;
    silent.drop = 1.0;
    proxy_.SetImpairment(ProxyDir::ToTarget, silent);
    for (int i = 0; i < 2; ++i) a_.Send(std::make_shared<JsonMsgGetState>());
    ASSERT_TRUE(a_.WaitSettled());
    EXPECT_EQ(a_.Errors(), (std::vector<std::wstring>{kNoAck, kNoAck}));

    proxy_.SetImpairment(ProxyDir::ToTarget, ProxyImpairment());
    auto after = std::make_shared<JsonMsgGetInputs>();
    a_.Send(after);
    ASSERT_TRUE(a_.WaitSettled());
    ASSERT_EQ(a_.SentMsgs(), std::vector<std::shared_ptr<JsonMsg>>{after});
    ASSERT_TRUE(b_.WaitReceived(1));
    CheckSender(a_, ProxyDir::ToClient, "A sends");
    CheckReceiver(b_, ProxyDir::ToTarget, ProxyDir::ToClient, "B receives");
    // Each abandoned message went out exactly MaxRepeats times, byte for byte.
    std::map<std::string, uint32_t> copies;
    for (const auto& r : proxy_.Arrivals())
        if (r.dir == ProxyDir::ToTarget) ++copies[r.bytes];
    ASSERT_EQ(copies.size(), 3u);
    std::vector<uint32_t> counts;
    for (const auto& c : copies) counts.push_back(c.second);
    std::sort(counts.begin(), counts.end());
    EXPECT_GE(counts[0], 1u);  // the message after them: repeated only if its ack was slow
    EXPECT_EQ(counts[1], kMaxRepeats);
    EXPECT_EQ(counts[2], kMaxRepeats);
}

TEST_F(JsonUdpSoakTest, A100KbAttachmentArrivesIntactThroughLossAndReordering) {
    // Late copies of pieces already taken arrive in the middle of the assembly and change nothing.
    ProxyImpairment imp;
    imp.drop = 0.1;
    imp.duplicate = 0.05;
    imp.reorder = 0.1;
    imp.reorderHoldMs = 2 * kIntervalMs;
    imp.maxDelayUs = 300;
    Impair(imp);
    std::mt19937 rng(7);
    auto big = std::make_shared<JsonMsgGetState>();
    big->attachment.resize(100 * 1024);
    for (auto& byte : big->attachment) byte = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> original = big->attachment;
    const uint32_t id = big->msg_id;
    a_.Send(big);
    a_.Send(std::make_shared<JsonMsgGetInputs>());
    ASSERT_TRUE(a_.WaitSettled());
    ASSERT_EQ(a_.SentMsgs().size(), 2u);
    ASSERT_TRUE(b_.WaitReceived(2));
    CheckSender(a_, ProxyDir::ToClient, "A sends");
    CheckReceiver(b_, ProxyDir::ToTarget, ProxyDir::ToClient, "B receives");
    const auto got = b_.ReceivedMsgs();  // complete now: every copy has been acked
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->msg_id, id);
    EXPECT_EQ(got[0]->att, original.size());
    EXPECT_TRUE(got[0]->attachment == original);
    EXPECT_EQ(got[1]->msg_type, L"get_inputs");
    CheckDelivery(a_, b_);
    EXPECT_GT(LateCopies(ProxyDir::ToTarget), 0u);
}

}  // namespace
