// Tests of the RTP channels: the reorder ring's slots and its stream-state lines (with the
// "RtpStreams" log stream on and off), receiving on the second input alone, the device-address
// filter, and the send channel's two outputs, redirect and close over loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "net/NetManager.h"
#include "rtp/RtpChannels.h"
#include "rtp/RtpTestSupport.h"
#include "support/LogCapture.h"
#include "support/LoopbackTraits.h"

using namespace Network;
using namespace rtptest;
using testsupport::LogCapture;

namespace {

// Takes each packet in the callback, copies it under the mutex and wakes the waiting test. A test
// first blocks in WaitCount, then inspects the snapshot from Got_, so it never touches the list
// while a callback is adding to it.
class CollectingReceiver : public IRtpReceiver {
public:
    struct Got {
        // Kept only to compare with the channel the test created; it does not keep the channel
        // alive.
        RtpRecvChan* chan;
        std::vector<uint8_t> bytes;
        SockAddr from;
    };
    void OnRtpPacket(RtpRecvChan* chan, std::unique_ptr<Packet> packet, const SockAddr& from) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            got_.push_back({chan, std::vector<uint8_t>(packet->Data(), packet->Data() + packet->Size()), from});
        }
        // Notified after the lock is released, so the woken test does not run straight into a held
        // mutex.
        changed_.notify_all();
    }
    // Returns false when kLong passes with fewer than n packets. More than n also counts as
    // success, so a test that needs an exact number must check the size itself.
    bool WaitCount(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLong, [&] { return got_.size() >= n; });
    }
    std::vector<Got> Got_() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Got> got_;
};

// The sequence number serves only as a label: Store takes the ring position separately, so a test
// can tell which packet came out of which slot.
std::shared_ptr<Packet> Tagged(uint16_t seq) {
    return std::shared_ptr<Packet>(MakeRtp(seq, 0, 100, 4));
}

class RtpChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture_.Log()->SetEntriesPerMinute(0);
        mgr_ = std::make_unique<NetManager>(L"rtpchan", true);
    }
    void TearDown() override { mgr_.reset(); }

    // The channel is created but not opened. With the default arguments it has no address and no
    // receiver, which is enough for tests that drive Store and Pop directly.
    std::shared_ptr<RtpRecvChan> MakeRecv(const wchar_t* name, uint32_t ringSize, IRtpReceiver* receiver = nullptr,
                                          const SockAddr& addr = SockAddr(), const SockAddr& addr2 = SockAddr(),
                                          const SockAddr& peer = SockAddr()) {
        RtpRecvChanInfoEx info;
        info.Addr = addr;
        info.Addr2 = addr2;
        info.RecvBufSize = ringSize;
        info.Receiver = receiver;
        info.PeerAddr = peer;
        return RtpRecvChan::Create(ComponentInfo(name), *mgr_, info, false);
    }

    // Declared before mgr_, so it is built first and destroyed last.
    LogCapture capture_{2u};
    std::unique_ptr<NetManager> mgr_;
};

}  // namespace

TEST_F(RtpChannelTest, RingSlotsFollowTheReadPosition) {
    auto chan = MakeRecv(L"Ring.Recv[0]", 9);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(chan->Pop(), nullptr);  // read position now 7

    // Position 4 from slot 7 wraps to slot 2; position 9 lies outside a ring of 9 and is dropped.
    chan->Store(Tagged(4), 4);
    chan->Store(Tagged(9), 9);
    // A second packet for the same position replaces the first.
    chan->Store(Tagged(100), 1);
    // From slot 7, position 1 is slot 8, the last one before the wrap.
    chan->Store(Tagged(101), 1);

    std::vector<int> seen;
    // Nine pops go round the ring once, so index i of the result is position i: 101 at 1 and 4 at
    // 4. Had position 9 been wrapped instead of dropped, it would have landed on slot 7 and shown
    // up at index 0.
    for (int i = 0; i < 9; ++i) {
        auto p = chan->Pop();
        seen.push_back(p ? SeqOf(*p) : -1);
    }
    EXPECT_EQ(seen, (std::vector<int>{-1, 101, -1, -1, 4, -1, -1, -1, -1}));
}

TEST_F(RtpChannelTest, StreamStateLinesOnlyOnChangeAndOnlyWithTheStreamOn) {
    for (bool streamOn : {true, false}) {
        SCOPED_TRACE(streamOn);
        // The setting outlives this test, so the old value is put back at the end of each pass.
        // Keep the checks in between as EXPECT: a failing ASSERT would return before the restore.
        const bool before = capture_.Log()->SetLogStreamState(L"RtpStreams", streamOn);
        // The capture is not cleared between the passes, so each needs its own name for its lines
        // to be counted apart.
        const wchar_t* name = streamOn ? L"On.Recv[0]" : L"Off.Recv[0]";
        auto chan = MakeRecv(name, 9);
        chan->Store(Tagged(3), 3);
        std::vector<bool> states;
        for (int i = 0; i < 10; ++i) {
            auto p = chan->Pop();
            EXPECT_EQ(p != nullptr, i == 3);
            states.push_back(chan->GetStreamState());
        }
        // The state follows the latest pop: true with the packet at index 3, false at the empty
        // slot after it. The empty pops before the first packet and after index 4 change nothing,
        // hence one line of each kind below.
        EXPECT_TRUE(states[3]);
        EXPECT_FALSE(states[4]);
        const std::wstring prefix = std::wstring(name) + L": ";
        EXPECT_EQ(capture_.CountContaining(prefix + L"Stream OK"), streamOn ? 1u : 0u);
        EXPECT_EQ(capture_.CountContaining(prefix + L"Stream ERROR"), streamOn ? 1u : 0u);
        capture_.Log()->SetLogStreamState(L"RtpStreams", before);
    }
}

TEST_F(RtpChannelTest, ReceivesOnTheSecondInputAloneAndFiltersByDeviceAddress) {
    if (!testsupport::LoopbackAliasesKeepTheirSource()) GTEST_SKIP() << testsupport::kNoAliasSource;
    CollectingReceiver receiver;
    std::shared_ptr<RtpRecvChan> chan;
    SockAddr local;
    // The port was free a moment ago; try a few in case another process took it meanwhile.
    for (int attempt = 0; attempt < 20 && !chan; ++attempt) {
        local = SockAddr(L"127.0.0.1", FreePort());
        // The first address stays unset, so only input #1 opens. The device address has port 0,
        // yet packets from the device's own port must pass: the filter goes by address alone.
        chan = MakeRecv(L"Filter.Recv[0]", 9, &receiver, SockAddr(), local, SockAddr(L"127.0.0.2", 0));
        ErrInfo err = chan->Open();
        err.SetChecked();
        // Dropping the failed channel keeps the loop going with a new port; after twenty failures
        // the pointer is still null and the ASSERT below ends the test.
        if (!err.IsOk()) chan.reset();
    }
    ASSERT_TRUE(chan);
    EXPECT_TRUE(capture_.Contains(L"RtpRecvChan \"Filter.Recv[0]\": Init: RTP input #1 at 127.0.0.1:"));
    EXPECT_FALSE(capture_.Contains(L"RtpRecvChan \"Filter.Recv[0]\": Init: RTP input #0"));

    Peer stranger(L"127.0.0.1");
    Peer device(L"127.0.0.2");
    // The stranger sends first, so a packet wrongly let through would most likely be in the list
    // before the device's and fail the size or source check.
    stranger.Send(local, *MakeRtp(1, 0));
    device.Send(local, *MakeRtp(2, 0));
    ASSERT_TRUE(receiver.WaitCount(1));
    chan->Close();
    EXPECT_TRUE(capture_.Contains(L"RtpRecvChan \"Filter.Recv[0]\": Stop: RTP input #1 at 127.0.0.1:"));
    const auto got = receiver.Got_();
    ASSERT_EQ(got.size(), 1u) << "RTP from another address than the device's is dropped";
    EXPECT_EQ(got[0].chan, chan.get());
    EXPECT_EQ(got[0].from, device.Addr());
    // Bytes 2 and 3 of the RTP header hold the sequence number, high byte first.
    EXPECT_EQ(SeqOf(*MakeRtp(2, 0)), ReadBE16(got[0].bytes.data() + 2));
}

TEST_F(RtpChannelTest, SendChannelOutputsRedirectAndClose) {
    Peer first, second, third;
    RtpSendChanInfo info;
    info.Addr = first.Addr();
    info.Addr2 = second.Addr();
    RtpSendChan chan(ComponentInfo(L"Out.Send[0]"), *mgr_, info, RtpRecvChanInfo(), false);
    EXPECT_TRUE(capture_.Contains(L"RtpSendChan \"Out.Send[0]\": Init: RTP output #0 to " + first.Addr().ToString()));
    EXPECT_TRUE(capture_.Contains(L"RtpSendChan \"Out.Send[0]\": Init: RTP output #1 to " + second.Addr().ToString()));

    std::shared_ptr<Packet> p(MakeRtp(7, 700));
    const std::vector<uint8_t> bytes(p->Data(), p->Data() + p->Size());
    ExpectOk(chan.Send(p));
    std::vector<uint8_t> got;
    SockAddr outputAddr;
    // Keeps the source address of output #0, to be compared after the redirect.
    ASSERT_TRUE(first.Recv(got, kLong, &outputAddr));
    EXPECT_EQ(got, bytes);
    ASSERT_TRUE(second.Recv(got));
    EXPECT_EQ(got, bytes);

    // A new destination keeps the open socket (same source port); an unset one closes the output.
    ExpectOk(chan.SetSendAddr(0, third.Addr(), SockAddr()));
    EXPECT_EQ(chan.GetInfo().Addr, third.Addr());
    ExpectOk(chan.Send(p));
    SockAddr redirectedFrom;
    ASSERT_TRUE(third.Recv(got, kLong, &redirectedFrom));
    EXPECT_EQ(redirectedFrom, outputAddr);
    // Takes the second send's copy off this peer's queue; left there, it would satisfy the next
    // receive even if the third send never reached output #1.
    ASSERT_TRUE(second.Recv(got));

    ExpectOk(chan.SetSendAddr(0, SockAddr(), SockAddr()));
    EXPECT_FALSE(chan.GetInfo().Addr.IsValid());
    ExpectOk(chan.Send(p));
    ASSERT_TRUE(second.Recv(got));
    // Proving that nothing came needs a wait. The first peer is then asked without one, since any
    // packet for it has had the same time to arrive; its check covers both sends made after the
    // redirect.
    EXPECT_FALSE(third.Recv(got, std::chrono::milliseconds(50)));
    EXPECT_FALSE(first.Recv(got, std::chrono::milliseconds(0)));

    // The outputs are 0 and 1, so 2 is the first index out of range.
    ExpectError(chan.SetSendAddr(2, first.Addr(), SockAddr()), L"Invalid socket index");
    ExpectError(chan.Send(nullptr), L"Can not send empty packet");
}
