// Tests of the plain JSON-over-UDP endpoint against a raw loopback socket: the bytes it sends and
// where, its send errors, parsing of received datagrams (good, bad, oversized attachments), the
// receiver's events, trace lines, and Stop racing sends and a destroyed endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msg/JsonMsgAsioDriver.h"
#include "msg/JsonUdpManager.h"
#include "net/INet.h"
#include "ql468-sim/SimJson.h"
#include "support/LogCapture.h"
#include "support/LoopbackTraits.h"
#include "support/UdpPeer.h"

using namespace Network;

namespace {

// An upper limit, not a delay: the waits that use it end as soon as the expected datagram, event
// or line is there, so a passing test rarely spends it.
constexpr auto kWait = std::chrono::seconds(10);
// The time allowed for something that must not happen. A passing check spends all of it, so it is
// kept short.
constexpr auto kQuiet = std::chrono::milliseconds(100);

// Records the endpoint's events.
class Recorder : public IJsonUdpReceiver {
public:
    struct Received {
        std::shared_ptr<JsonMsg> msg;
        SockAddr from;
    };

    // sent_ is not part of the WaitEvents condition, so tests read SentCount directly instead of
    // waiting for an OnSent.
    void OnSent(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(msg);
        cond_.notify_all();
    }
    void OnReceived(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({msg, from});
        cond_.notify_all();
    }
    // The inner block releases mutex_ before onError runs. The hook may stop or destroy the
    // endpoint, and the test thread must be able to read the recorded error meanwhile.
    void OnError(IJsonUdpManager*, ErrInfo err) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            errors_.push_back(err.GetErrStr());
            err.SetChecked();
            cond_.notify_all();
        }
        if (onError) onError();
    }
    // Not guarded by mutex_, so set it before sending the datagram that provokes the error.
    std::function<void()> onError;  // runs after recording, on the service thread

    // Waits until received + errors reach n.
    bool WaitEvents(size_t n) {
        // Counts run from the recorder's creation and the condition is tested before sleeping, so
        // events that came earlier count too. Two messages and five errors satisfy WaitEvents(7).
        // Returns false when kWait runs out.
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, kWait, [&] { return received_.size() + errors_.size() >= n; });
    }
    // Returns a copy taken under the lock, so a test can walk it while the service thread still
    // appends. The messages themselves are shared, not copied.
    std::vector<Received> ReceivedMsgs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::vector<std::wstring> Errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    size_t SentCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::shared_ptr<JsonMsg>> sent_;
    std::vector<Received> received_;
    std::vector<std::wstring> errors_;
};

SockAddr ToSockAddr(const sim::Addr& a) {
    return SockAddr(L"127.0.0.1", a.port);
}
// The address number holds the first octet in its top byte: 0x7F000001 is 127.0.0.1.
sim::Addr ToSimAddr(const SockAddr& a) {
    return sim::Addr{0x7F000001u, a.GetPort()};
}

// A datagram is JSON text, a zero byte, then any attachment bytes. The + 1 copies the terminator,
// so "{}" gives 3 bytes; attachments are appended to the result.
std::string Str(const char* text) {
    return std::string(text, std::strlen(text) + 1);
}  // with its zero byte

// SetUp only creates the endpoint. Each test picks its settings and starts it, which leaves room
// to check the state before Start.
class JsonUdpManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mgr_.reset(CreateNetManager(L"jsonudp-test", true, 1));
        ASSERT_TRUE(mgr_);
        std::string error;
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // Local() then gives the real one.
        ASSERT_TRUE(peer_.Bind(sim::Addr{0x7F000001u, 0}, false, false, &error)) << error;
        endpoint_ = JsonUdpManager::Create(ComponentInfo(L"TestEndpoint"), *mgr_);
    }
    void TearDown() override {
        // The endpoint was created on the manager, so it goes first, while the manager still runs
        // and recorder_ still exists.
        endpoint_.reset();
        mgr_->Stop();
    }

    // Gives the common settings, which tests adjust before StartWith. The endpoint gets a plain
    // pointer to recorder_, so the recorder has to outlive it.
    JsonUdpManagerInfo Settings(IJsonMsgFactory* factory = &g_AsioDriverJsonMsgFactory) {
        JsonUdpManagerInfo info;
        info.Receiver = &recorder_;
        info.MsgFactory = factory;
        info.LocalAddr = SockAddr(L"127.0.0.1", 0);
        return info;
    }
    void StartWith(const JsonUdpManagerInfo& info) {
        ErrInfo err = endpoint_->Init(info);
        ASSERT_TRUE(err.IsOk()) << err.ToString();
        err = endpoint_->Start();
        ASSERT_TRUE(err.IsOk()) << err.ToString();
        // The settings ask for port 0, so after Start the endpoint must report the port it really
        // got; PeerSend aims at it.
        ASSERT_NE(endpoint_->GetLocalAddr().GetPort(), 0);
    }
    // Sends raw bytes from the peer to the endpoint.
    void PeerSend(const std::string& bytes) { ASSERT_TRUE(peer_.SendTo(ToSimAddr(endpoint_->GetLocalAddr()), bytes)); }

    std::unique_ptr<INetManager> mgr_;
    testsupport::UdpPeer peer_;
    Recorder recorder_;
    std::shared_ptr<JsonUdpManager> endpoint_;
};

TEST_F(JsonUdpManagerTest, SendDirectChoosesTheDestinationAndSendsTheExactDatagram) {
    StartWith(Settings());
    auto msg = std::make_shared<JsonMsgGetState>();
    msg->msg_id = 7;

    // No address and no default: refused, nothing sent, no OnSent.
    ErrInfo err = endpoint_->SendDirect(msg, SockAddr());
    EXPECT_EQ(err.GetErrStr(), L"Bad send address");
    err.SetChecked();

    // An explicit address.
    err = endpoint_->SendDirect(msg, ToSockAddr(peer_.Local()));
    ASSERT_TRUE(err.IsOk()) << err.ToString();
    sim::Addr from;
    auto got = peer_.ReceiveWait(kWait, &from);
    ASSERT_TRUE(got);
    // Compares the whole datagram, which pins the key order, the lack of spaces, the missing "att"
    // key when there is no attachment, and the final zero byte.
    EXPECT_EQ(*got, Str(R"({"msg":"get_state","msg_id":7})"));
    // The source port equals the local port, so sends leave through the same socket that receives,
    // and a peer can answer to where a datagram came from.
    EXPECT_EQ(from.port, endpoint_->GetLocalAddr().GetPort());

    // An unset address falls back to the default.
    ASSERT_TRUE(endpoint_->SetDefaultSendAddr(ToSockAddr(peer_.Local())).IsOk());
    EXPECT_EQ(endpoint_->GetDefaultSendAddr(), ToSockAddr(peer_.Local()));
    err = endpoint_->SendDirect(msg, SockAddr());
    ASSERT_TRUE(err.IsOk()) << err.ToString();
    got = peer_.ReceiveWait(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Str(R"({"msg":"get_state","msg_id":7})"));
    // Three sends were tried, but the refused one must not count.
    EXPECT_EQ(recorder_.SentCount(), 2u);
    EXPECT_FALSE(peer_.ReceiveWait(kQuiet));
}

TEST_F(JsonUdpManagerTest, SendErrorsSendNothing) {
    auto msg = std::make_shared<JsonMsgPing>();
    // Before Start there is no socket.
    ErrInfo err = endpoint_->SendDirect(msg, ToSockAddr(peer_.Local()));
    EXPECT_EQ(err.GetErrStr(), L"Bad socket");
    err.SetChecked();

    // A datagram above MaxPacketSize is refused before it reaches the socket.
    JsonUdpManagerInfo info = Settings();
    // The attachment of 40 bytes would fit in 64 by itself. The JSON text takes at least 34 bytes
    // and its zero byte one more, so the datagram is at least 75 bytes and goes over.
    info.MaxPacketSize = 64;
    StartWith(info);
    auto big = std::make_shared<JsonMsgPing>();
    big->attachment.assign(40, 'x');
    // att is the length declared in the JSON and attachment holds the bytes, so the test sets both
    // to agree.
    big->att = 40;
    err = endpoint_->SendDirect(big, ToSockAddr(peer_.Local()));
    EXPECT_EQ(err.GetErrStr(), L"Can not deserialize msg. Packet too small");
    err.SetChecked();

    // A null message is refused.
    err = endpoint_->SendDirect(nullptr, ToSockAddr(peer_.Local()));
    EXPECT_FALSE(err.IsOk());
    err.SetChecked();

    // After Stop the socket is gone again.
    endpoint_->Stop();
    EXPECT_FALSE(endpoint_->IsStarted());
    err = endpoint_->SendDirect(msg, ToSockAddr(peer_.Local()));
    EXPECT_EQ(err.GetErrStr(), L"Bad socket");
    err.SetChecked();

    EXPECT_FALSE(peer_.ReceiveWait(kQuiet));
    // Covers all four refused sends: before Start, too big, null, and after Stop.
    EXPECT_EQ(recorder_.SentCount(), 0u);
}

// Suppresses sends of pings only.
class NoPingHook : public IJsonUdpSendHook {
public:
    // Returning false drops the message. The counter goes up first, so suppressed sends are
    // counted as well.
    bool OnBeforeSend(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg) override {
        ++calls;
        return msg->msg_type != L"ping";
    }
    std::atomic<int> calls{0};
};

// A suppressed send still returns success. The caller can tell it from a real one only by the
// missing OnSent and the missing datagram.
TEST_F(JsonUdpManagerTest, SendHookSuppressesSendsSilently) {
    NoPingHook hook;
    JsonUdpManagerInfo info = Settings();
    info.SendHook = &hook;
    StartWith(info);
    ErrInfo err = endpoint_->SendDirect(std::make_shared<JsonMsgPing>(), ToSockAddr(peer_.Local()));
    EXPECT_TRUE(err.IsOk());
    EXPECT_EQ(recorder_.SentCount(), 0u);
    err = endpoint_->SendDirect(std::make_shared<JsonMsgIdle>(), ToSockAddr(peer_.Local()));
    EXPECT_TRUE(err.IsOk());
    auto got = peer_.ReceiveWait(kWait);
    ASSERT_TRUE(got);
    // The test does not set this message's id, so it looks for the name instead of comparing the
    // whole text.
    EXPECT_NE(got->find("\"idle\""), std::string::npos);
    EXPECT_FALSE(peer_.ReceiveWait(kQuiet));
    EXPECT_EQ(hook.calls.load(), 2);
    EXPECT_EQ(recorder_.SentCount(), 1u);
}

TEST_F(JsonUdpManagerTest, EachDatagramGivesOneMessageOrOneBadMessageError) {
    StartWith(Settings());
    // Good and bad datagrams interleaved; each gives exactly one event, in order of arrival.
    const std::vector<std::pair<std::string, bool>> cases = {
        {Str(R"({"msg":"get_state","msg_id":11})"), true},
        {std::string("garbage"), false},                                       // no zero byte
        {Str(R"({"msg":"nope","msg_id":1})"), false},                          // unknown name
        {Str(R"({"msg":"ping"})"), false},                                     // no msg_id
        {Str(R"({"att":4294967295,"msg":"ping","msg_id":5})") + "xy", false},  // above the attachment bound
        {Str(R"({"att":4,"msg":"ping","msg_id":12})") + "abcd", true},
        {std::string("\0{}", 3), false},
    };
    // All are sent before any wait, so a bad datagram that stopped reception would make the wait
    // below time out. The last case starts with its zero byte, which leaves empty JSON text; its
    // length is given by hand because the literal would otherwise end at once.
    for (const auto& c : cases) PeerSend(c.first);
    ASSERT_TRUE(recorder_.WaitEvents(cases.size()));

    const auto received = recorder_.ReceivedMsgs();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].msg->msg_type, L"get_state");
    EXPECT_EQ(received[0].msg->msg_id, 11u);
    EXPECT_EQ(received[0].from, ToSockAddr(peer_.Local()));
    EXPECT_EQ(received[0].msg->sender, ToSockAddr(peer_.Local()));
    EXPECT_EQ(received[1].msg->msg_id, 12u);
    EXPECT_EQ(std::string(received[1].msg->attachment.begin(), received[1].msg->attachment.end()), "abcd");
    const auto errors = recorder_.Errors();
    // The five errors carry the same text, so it is the count that shows one error for each bad
    // datagram.
    ASSERT_EQ(errors.size(), 5u);
    for (const auto& e : errors) EXPECT_EQ(e, L"Bad message received");
}

// Tries the bound from both sides: 101 is refused and 100 is accepted, so the limit itself is
// allowed. Neither datagram carries attachment bytes; the declared length alone decides.
TEST_F(JsonUdpManagerTest, AttachmentBoundComesFromTheSettings) {
    JsonUdpManagerInfo info = Settings();
    info.MaxAttachmentSize = 100;
    StartWith(info);
    PeerSend(Str(R"({"att":101,"msg":"ping","msg_id":1})"));
    PeerSend(Str(R"({"att":100,"msg":"ping","msg_id":2})"));
    ASSERT_TRUE(recorder_.WaitEvents(2));
    const auto received = recorder_.ReceivedMsgs();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].msg->msg_id, 2u);
    // The buffer already has the full declared size although no attachment byte has come.
    EXPECT_EQ(received[0].msg->attachment.size(), 100u);
    EXPECT_EQ(received[0].msg->att, 0u);  // a header: the bytes come in pieces
    ASSERT_EQ(recorder_.Errors().size(), 1u);
}

TEST_F(JsonUdpManagerTest, WithoutFactoryOnlyTransportMessagesAreKnown) {
    StartWith(Settings(nullptr));
    const char* transport[] = {
        R"({"msg":"idle","msg_id":1})",
        R"({"msg":"ping","msg_id":2})",
        R"({"ack_msg_id":9,"msg":"ack","msg_id":3})",
        R"({"ack_msg_id":9,"msg":"ok","msg_id":4})",
        R"({"leader_id":1,"msg":"attach","msg_id":5,"seg_count":1,"seg_number":0})",
        R"({"code":2,"msg":"error","msg_id":6,"txt":"x"})",
    };
    for (const char* t : transport) PeerSend(Str(t));
    PeerSend(Str(R"({"msg":"get_state","msg_id":7})"));
    ASSERT_TRUE(recorder_.WaitEvents(7));
    const auto received = recorder_.ReceivedMsgs();
    ASSERT_EQ(received.size(), 6u);
    // The ids were numbered 1 to 6 in sending order, so this one comparison checks both that each
    // message came and that the order held.
    for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].msg->msg_id, i + 1);
    EXPECT_EQ(recorder_.Errors(), std::vector<std::wstring>{L"Bad message received"});
}

TEST_F(JsonUdpManagerTest, NullReceiverStillParsesAndSends) {
    JsonUdpManagerInfo info = Settings();
    info.Receiver = nullptr;
    StartWith(info);
    testsupport::LogCapture capture(4u);
    PeerSend(Str(R"({"msg":"get_state","msg_id":21})"));
    PeerSend("junk");
    // With no receiver there is no event to wait for, so the trace line is the sign that the
    // datagram was parsed. The capture is set up before the send so that the line cannot be
    // missed.
    ASSERT_TRUE(capture.WaitFor(L"TestEndpoint: MSG: <- (127.0.0.1:"));
    ErrInfo err = endpoint_->SendDirect(std::make_shared<JsonMsgPing>(), ToSockAddr(peer_.Local()));
    EXPECT_TRUE(err.IsOk()) << err.ToString();
    EXPECT_TRUE(peer_.ReceiveWait(kWait));
}

TEST_F(JsonUdpManagerTest, TraceLinesAtLevelFourCarryNameAddressAndText) {
    StartWith(Settings());
    testsupport::LogCapture capture(4u);
    auto msg = std::make_shared<JsonMsgGetState>();
    msg->msg_id = 31;
    ASSERT_TRUE(endpoint_->SendDirect(msg, ToSockAddr(peer_.Local())).IsOk());
    // The peer is the destination of the first message and the source of the second, so the same
    // address text serves both trace lines.
    const std::wstring dest = ToSockAddr(peer_.Local()).ToString();
    EXPECT_TRUE(
        capture.WaitFor(L"TestEndpoint: MSG: -> (" + dest + L") get_state : {\"msg\":\"get_state\",\"msg_id\":31}"))
        << capture.Dump();
    PeerSend(Str(R"({"msg":"get_state","msg_id":32})"));
    ASSERT_TRUE(
        capture.WaitFor(L"TestEndpoint: MSG: <- (" + dest + L") get_state : {\"msg\":\"get_state\",\"msg_id\":32}"))
        << capture.Dump();

    // Below level 4 nothing is traced; an unnamed endpoint uses the default name.
    capture.Log()->SetLoggingLevel(3);
    // Without this the "MSG: ->" line traced earlier would still be in the capture and fail the
    // last check.
    capture.Clear();
    auto unnamed = JsonUdpManager::Create(ComponentInfo(), *mgr_);
    EXPECT_EQ(unnamed->GetName(), L"JsonUdpManager");
    ASSERT_TRUE(endpoint_->SendDirect(msg, ToSockAddr(peer_.Local())).IsOk());
    EXPECT_FALSE(capture.Contains(L"MSG: ->"));
}

TEST_F(JsonUdpManagerTest, InitStopsAndStartReopens) {
    StartWith(Settings());
    ASSERT_TRUE(endpoint_->Start().IsOk());  // a second Start reopens
    EXPECT_TRUE(endpoint_->IsStarted());
    // Init on a running endpoint stops it, and it stays stopped until the next Start.
    ASSERT_TRUE(endpoint_->Init(Settings()).IsOk());
    EXPECT_FALSE(endpoint_->IsStarted());
    // Start on a port that is taken fails and leaves the endpoint stopped.
    testsupport::UdpPeer blocker;
    std::string error;
    ASSERT_TRUE(blocker.Bind(sim::Addr{0x7F000001u, 0}, false, false, &error)) << error;
    JsonUdpManagerInfo info = Settings();
    // The blocker stays bound to this address until the end of the test, so Start cannot bind it
    // too.
    info.LocalAddr = ToSockAddr(blocker.Local());
    ASSERT_TRUE(endpoint_->Init(info).IsOk());
    ErrInfo err = endpoint_->Start();
    EXPECT_FALSE(err.IsOk());
    err.SetChecked();
    EXPECT_FALSE(endpoint_->IsStarted());
}

TEST_F(JsonUdpManagerTest, StopRacingSendsNeverUsesAFreedSocket) {
    StartWith(Settings());
    std::atomic<bool> done{false};
    std::atomic<int> attempts{0};
    std::thread sender([&] {
        auto msg = std::make_shared<JsonMsgPing>();
        const SockAddr to = ToSockAddr(peer_.Local());
        while (!done) {
            ErrInfo err = endpoint_->SendDirect(msg, to);
            err.SetChecked();  // "Bad socket" or the closed socket's error while stopped
            ++attempts;
        }
    });
    // Both sides keep going until they have overlapped for a while (bounded either way).
    for (int i = 0; i < 20000 && (i < 200 || attempts < 2000); ++i) {
        // StartWith left the endpoint running, so even rounds stop it and odd rounds start it
        // again.
        if (i % 2 == 0) {
            endpoint_->Stop();
        } else {
            ErrInfo err = endpoint_->Start();
            // EXPECT rather than ASSERT: returning here would destroy a thread that is not joined,
            // which ends the whole program.
            EXPECT_TRUE(err.IsOk()) << err.ToString();
        }
    }
    done = true;
    sender.join();
    EXPECT_GT(attempts.load(), 0);
}

TEST_F(JsonUdpManagerTest, DestroyedEndpointGetsNoMoreDatagrams) {
    StartWith(Settings());
    // Noted now because endpoint_ is null after the reset.
    const sim::Addr where = ToSimAddr(endpoint_->GetLocalAddr());
    endpoint_.reset();  // without Stop: the destructor closes the socket
    for (int i = 0; i < 20; ++i) peer_.SendTo(where, Str(R"({"msg":"ping","msg_id":1})"));
    std::this_thread::sleep_for(kQuiet);  // nothing may arrive; there is no event to wait for
    EXPECT_TRUE(recorder_.ReceivedMsgs().empty());
}

TEST_F(JsonUdpManagerTest, StopOrReleaseInsideOnErrorOnTheServiceThread) {
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "last reference dropped" : "Stop");
        Recorder recorder;
        // holder is the test's only reference, so resetting it inside the callback runs the
        // destructor on the service thread, in the middle of the endpoint's own call to OnError.
        std::shared_ptr<JsonUdpManager> holder = JsonUdpManager::Create(ComponentInfo(L"TestEndpoint"), *mgr_);
        JsonUdpManagerInfo info = Settings();
        info.Receiver = &recorder;
        ASSERT_TRUE(holder->Init(info).IsOk());
        ASSERT_TRUE(holder->Start().IsOk());
        const sim::Addr where = ToSimAddr(holder->GetLocalAddr());
        std::atomic<bool> returned{false};
        recorder.onError = [&] {
            if (release)
                holder.reset();
            else
                holder->Stop();
            returned = true;
        };
        ASSERT_TRUE(peer_.SendTo(where, "garbage"));
        ASSERT_TRUE(recorder.WaitEvents(1));
        // WaitEvents can return before onError has finished, since the error is recorded first.
        // This polls for the end of the hook, up to 2000 times 5 ms, or 10 seconds.
        for (int i = 0; i < 2000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(returned.load());
        // The socket is closed: nothing more arrives.
        ASSERT_TRUE(peer_.SendTo(where, Str(R"({"msg":"ping","msg_id":1})")));
        std::this_thread::sleep_for(kQuiet);
        EXPECT_TRUE(recorder.ReceivedMsgs().empty());
        EXPECT_EQ(recorder.Errors().size(), 1u);
        recorder.onError = nullptr;
        // Does nothing in the round that already released it. In the Stop round it destroys the
        // endpoint while recorder still exists.
        holder.reset();
    }
}

TEST_F(JsonUdpManagerTest, ReceivedLayoutAndTheSenderFilter) {
    if (!testsupport::LoopbackAliasesKeepTheirSource()) GTEST_SKIP() << testsupport::kNoAliasSource;
    JsonUdpManagerInfo info = Settings();
    // With this layout the attachment holds just the bytes that arrived and att keeps the declared
    // length, unlike the bound test above, where the buffer gets the full size and att becomes 0.
    info.RecvLayout = AttachmentLayout::Received;
    info.OnlyFromDefaultAddr = true;
    info.DefaultSendAddr = SockAddr(L"127.0.0.1", 9);  // the filter compares the IP address only
    StartWith(info);
    sim::UdpSocket stranger;
    std::string error;
    ASSERT_TRUE(stranger.Bind(sim::Addr{0x7F000002u, 0}, false, false, &error)) << error;
    const sim::Addr where = ToSimAddr(endpoint_->GetLocalAddr());
    ASSERT_TRUE(stranger.SendTo(where, "garbage from a stranger"));
    ASSERT_TRUE(stranger.SendTo(where, Str(R"({"att":1048576,"msg":"get_state","msg_id":5})")));
    // Declares 10 bytes but carries 4, so that the declared length and the received bytes can be
    // told apart below.
    PeerSend(Str(R"({"att":10,"msg":"get_state","msg_id":6})") + "abcd");
    ASSERT_TRUE(recorder_.WaitEvents(1));
    const auto got = recorder_.ReceivedMsgs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg->msg_id, 6u);
    // Only the bytes that came, and the declared length.
    EXPECT_EQ(std::string(got[0].msg->attachment.begin(), got[0].msg->attachment.end()), "abcd");
    EXPECT_EQ(got[0].msg->att, 10u);
    // The stranger's garbage would have given a bad message error if it had been parsed, so the
    // filter must drop it before parsing and without an event.
    EXPECT_TRUE(recorder_.Errors().empty());
}

}  // namespace
