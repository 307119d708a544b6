// Tests of the self-reopening UDP socket on a running manager over loopback: a failed Open that
// recovers once its port is free, the refusals while waiting or open, the entries of the re-open
// worker (released objects, cancelled re-opens) and the shared state under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/NetManager.h"
#include "net/UdpSockAuto.h"
#include "platform/Socket.h"
#include "platform/SysError.h"
#include "support/LogCapture.h"
#include "support/NetUdpPeer.h"

using namespace Network;
using testsupport::LogCapture;

namespace {

// Upper bound for waits that normally end early; a test spends it in full only when the awaited
// event never comes.
constexpr auto kLong = std::chrono::seconds(10);
constexpr auto kInterval = std::chrono::milliseconds(20);

// The other end of every test: a UDP test peer on 127.0.0.1.
using Peer = testsupport::NetUdpPeer;

// Collects datagram texts from socket calls while the test thread waits, so texts_ is touched only
// under mutex_. A test declares it before its socket, so that it is destroyed after the socket.
class TextReceiver : public IUdpReceiver {
public:
    void OnDatagramReceived(IUdpSock*, std::unique_ptr<Packet> packet, const SockAddr&) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.emplace_back(reinterpret_cast<const char*>(packet->Data()), packet->Size());
        }
        changed_.notify_all();
    }
    void OnError(IUdpSock*, ErrInfo err) override { err.SetChecked(); }
    bool WaitFor(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate scans everything received so far, so a text that arrived before the call
        // counts too.
        return changed_.wait_for(lock, kLong, [&] {
            for (const auto& t : texts_)
                if (t == text) return true;
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

// The error holds `text` somewhere in its text; the record is then marked looked at.
void ExpectErrorWith(ErrInfo err, const std::wstring& text) {
    EXPECT_FALSE(err.IsOk());
    EXPECT_NE(err.GetErrStr().find(text), std::wstring::npos) << err.ToString();
    err.SetChecked();
}

void ExpectOk(ErrInfo err) {
    EXPECT_TRUE(err.IsOk()) << err.ToString();
    err.SetChecked();
}

template <typename Pred>
bool WaitUntil(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (!pred()) {
        // The deadline is looked at only after the predicate has failed, so a condition that comes
        // true during the last sleep still counts as met.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class UdpSockAutoTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture_.Log()->SetEntriesPerMinute(0);
        // The tests look for entries of this stream; the previous state is kept so that TearDown
        // can put it back.
        streamWasOn_ = capture_.Log()->SetLogStreamState(L"UdpSockAuto", true);
        // The worker is one instance shared by all tests, so the short interval outlasts the test
        // unless TearDown restores the default.
        worker().SetInterval(kInterval);
        mgr_ = std::make_unique<NetManager>(L"auto", true);
    }
    void TearDown() override {
        // The test body's sockets are already out of scope here, as its locals end before TearDown
        // runs.
        mgr_.reset();
        worker().SetInterval(UdpSockAuto::ReopenWorker::kDefaultInterval);
        capture_.Log()->SetLogStreamState(L"UdpSockAuto", streamWasOn_);
    }
    static UdpSockAuto::ReopenWorker& worker() { return UdpSockAuto::ReopenWorker::Instance(); }
    // Waits until the worker has completed n more passes.
    static bool WaitPasses(uint64_t n) {
        // The target is relative because the counter runs on across tests: at 41 passes, n = 2
        // waits for 43. A pass already under way counts as the first, so only n = 2 guarantees one
        // that began after the call.
        const uint64_t target = worker().Passes() + n;
        return WaitUntil([&] { return worker().Passes() >= target; });
    }
    static UdpSockInfo BoundTo(const SockAddr& local, IUdpReceiver* receiver = nullptr) {
        UdpSockInfo info;
        info.LocalAddr = local;
        info.Receiver = receiver;
        return info;
    }

    LogCapture capture_{2u};
    bool streamWasOn_ = false;
    std::unique_ptr<NetManager> mgr_;
};

}  // namespace

TEST_F(UdpSockAutoTest, FailedOpenWaitsThenOpensOnceThePortIsFree) {
    // An optional lets the test give the port up midway with reset(), while the peer otherwise
    // holds it.
    std::optional<Peer> holder(std::in_place);
    const SockAddr busy = holder->Addr();
    TextReceiver receiver;
    auto sock = UdpSockAuto::Create(*mgr_);
    EXPECT_EQ(sock->GetNetManager(), mgr_.get());

    // The call reports the failure and still leaves a re-open scheduled with these settings,
    // receiver included.
    ExpectErrorWith(sock->Open(BoundTo(busy, &receiver)), L"bind() has failed");
    EXPECT_TRUE(capture_.Contains(L"UDP auto socket init auto due to open fault; Error:"));
    ExpectErrorWith(sock->Open(BoundTo(busy, &receiver)), L"Open() - Reopen already requested");
    ErrInfo send = sock->Send("x", 1, busy);
    // Position 0 means the text must begin this way, stricter than ExpectErrorWith, which accepts
    // it anywhere.
    EXPECT_EQ(send.GetErrStr().find(L"Send() - socket not opened"), 0u) << send.ToString();
    send.SetChecked();
    ExpectErrorWith(sock->SetSendAddr(busy), L"SetSendAddr() - socket not opened");
    EXPECT_EQ(sock->GetImpl(), nullptr);

    // Attempts go on while the port is taken.
    ASSERT_TRUE(WaitPasses(2));
    EXPECT_EQ(sock->GetImpl(), nullptr);
    EXPECT_TRUE(capture_.Contains(L"UDP auto socket re-open attempt done, Result: "));

    holder.reset();
    // The re-open happens on the worker's thread, so the test polls for the inner socket.
    ASSERT_TRUE(WaitUntil([&] { return sock->GetImpl() != nullptr; }));
    EXPECT_EQ(sock->GetImpl()->GetSettings().LocalAddr, busy);

    // Receives on the port it waited for, and sends again.
    Peer peer;
    EXPECT_TRUE(peer.Send(busy, "to auto"));
    EXPECT_TRUE(receiver.WaitFor("to auto"));
    ExpectOk(sock->SetSendAddr(peer.Addr()));
    EXPECT_EQ(sock->GetSettings().SendAddr, peer.Addr());
    auto packet = Packet::Create(8);
    // Seven bytes is the length of "from it" without its terminator, so the peer receives exactly
    // that text.
    packet->Resize(7);
    std::memcpy(packet->Data(), "from it", 7);
    // The empty address makes the socket use the SendAddr set just above.
    ExpectOk(sock->Send(std::move(packet), SockAddr()));
    EXPECT_EQ(peer.Recv(), "from it");
}

TEST_F(UdpSockAutoTest, OpenWhileOpenIsRefusedAndCloseAllowsAnotherOpen) {
    auto sock = UdpSockAuto::Create(*mgr_);
    // Port 0 lets the system choose a free port, so these opens cannot clash with another socket.
    ExpectOk(sock->Open(BoundTo(SockAddr(L"127.0.0.1", 0))));
    // Kept only to compare identity; after Close it must not be dereferenced.
    IUdpSock* inner = sock->GetImpl();
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(capture_.Contains(L"RecvAddr=\"127.0.0.1\": Socket opened"));

    ExpectErrorWith(sock->Open(BoundTo(SockAddr(L"127.0.0.1", 0))), L"Open() - Socket already opened");
    EXPECT_EQ(sock->GetImpl(), inner);

    sock->Close();
    EXPECT_EQ(sock->GetImpl(), nullptr);
    EXPECT_TRUE(capture_.Contains(L"Socket closed "));
    ExpectOk(sock->Open(BoundTo(SockAddr(L"127.0.0.1", 0))));
    // Only non-null is checked, since a new inner socket may land at the old one's address.
    EXPECT_NE(sock->GetImpl(), nullptr);
}

TEST_F(UdpSockAutoTest, ReleasedWaitingObjectLeavesTheListWithoutAnotherAttempt) {
    Peer holder;
    // The worker's list is shared, so sizes are compared with this starting value and not with
    // zero.
    const size_t before = worker().Size();
    auto sock = UdpSockAuto::Create(*mgr_);
    ErrInfo err = sock->Open(BoundTo(holder.Addr()));
    // Marked before the assertion, because a failing ASSERT returns from the test at once.
    err.SetChecked();
    ASSERT_FALSE(err.IsOk());
    EXPECT_EQ(worker().Size(), before + 1);

    ASSERT_TRUE(WaitPasses(1));
    sock.reset();  // the worker may hold the last reference for a moment and destroy it itself
    ASSERT_TRUE(capture_.WaitFor(L"Socket destroyed"));
    // Counted only after the destruction is logged: an attempt may be running when the reference
    // is dropped, and its entry would upset an earlier count.
    const size_t attempts = capture_.CountContaining(L"re-open attempt done");
    ASSERT_TRUE(WaitPasses(2));
    EXPECT_EQ(worker().Size(), before);
    EXPECT_EQ(capture_.CountContaining(L"re-open attempt done"), attempts);
}

TEST_F(UdpSockAutoTest, CloseCancelsAScheduledReopen) {
    std::optional<Peer> holder(std::in_place);
    const SockAddr busy = holder->Addr();
    const size_t before = worker().Size();
    auto sock = UdpSockAuto::Create(*mgr_);
    ErrInfo err = sock->Open(BoundTo(busy));
    err.SetChecked();
    ASSERT_FALSE(err.IsOk());

    // Close must come before the port is freed; otherwise the worker could open the socket first
    // and no scheduled re-open would be left to cancel.
    sock->Close();
    holder.reset();
    // At least one of the two passes begins with the port free, so a re-open that was still
    // scheduled would have had its chance.
    ASSERT_TRUE(WaitPasses(2));
    EXPECT_EQ(sock->GetImpl(), nullptr) << "a closed socket must not open behind its owner's back";
    EXPECT_EQ(worker().Size(), before);

    // Closed, not waiting: a new Open is accepted.
    ExpectOk(sock->Open(BoundTo(busy)));
    EXPECT_NE(sock->GetImpl(), nullptr);
}

// Sends, address changes and queries race the worker's re-open and a Close; run under
// ThreadSanitizer this shows whether the shared state is guarded.
TEST_F(UdpSockAutoTest, ConcurrentUseWhileTheWorkerReopens) {
    std::optional<Peer> holder(std::in_place);
    const SockAddr busy = holder->Addr();
    Peer target;
    auto sock = UdpSockAuto::Create(*mgr_);
    ErrInfo err = sock->Open(BoundTo(busy));
    err.SetChecked();

    std::atomic<bool> stop{false};
    std::thread user([&] {
        // The bound ends the thread even if stop is never set.
        for (int i = 0; i < 200000 && !stop.load(); ++i) {
            ErrInfo e1 = sock->Send("p", 1, target.Addr());
            // Results differ with the moment, failing while the socket waits or is closed, so each
            // is marked looked at and none is asserted.
            e1.SetChecked();
            ErrInfo e2 = sock->SetSendAddr(target.Addr());
            e2.SetChecked();
            (void)sock->GetNetManager();
            (void)sock->GetImpl();
        }
    });
    holder.reset();
    // EXPECT and not ASSERT: an early return would destroy a joinable thread, which terminates the
    // program.
    EXPECT_TRUE(WaitUntil([&] { return sock->GetImpl() != nullptr; }));
    // Closed before stop is set, so that the close can overlap the other thread's calls.
    sock->Close();
    stop = true;
    user.join();
    // Checked after the join, when no call of the user thread can still be running.
    EXPECT_EQ(sock->GetImpl(), nullptr);
}
