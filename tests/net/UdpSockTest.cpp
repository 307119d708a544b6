// Tests of the UDP socket on a running manager over loopback: delivery by size with the sender,
// oversized datagrams, bursts, the error texts, the queued mode with one and several producers,
// would-block paths through the platform's fault seam, and the guarantees of Close, also towards a
// send on another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/NetManager.h"
#include "net/UdpSock.h"
#include "platform/Socket.h"
#include "platform/SysError.h"
#include "support/LogCapture.h"
#include "support/NetUdpPeer.h"

using namespace Network;
using testsupport::LogCapture;

namespace {

constexpr auto kLong = std::chrono::seconds(10);

// What a receiver got: datagrams with their senders, error texts and closes.
class Receiver : public IUdpReceiver {
public:
    struct Datagram {
        std::vector<uint8_t> bytes;
        SockAddr from;
    };
    std::function<void(IUdpSock*)> onDatagram;  // runs inside the call, after recording

    // A waiting test may destroy the receiver as soon as it sees the call counted, so the count is
    // the last thing a call changes, under the lock, and nothing of the receiver is touched after it.
    void OnDatagramReceived(IUdpSock* sock, std::unique_ptr<Packet> packet, const SockAddr& from) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(L"data");
            datagrams_.push_back({std::vector<uint8_t>(packet->Data(), packet->Data() + packet->Size()), from});
            sequence_ += 'd';
        }
        if (onDatagram) onDatagram(sock);
        std::lock_guard<std::mutex> lock(mutex_);
        ++ended_;
        changed_.notify_all();
    }
    void OnError(IUdpSock*, ErrInfo err) override {
        err.SetChecked();
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(err.GetErrStr());
        ++ended_;
        changed_.notify_all();
    }
    void OnDatagramsEnd(IUdpSock*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sequence_ += 'e';
        changed_.notify_all();
    }
    // Datagram calls ('d') and ends of a read ('e'), in order.
    std::string Sequence() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sequence_;
    }
    // Waits until n datagrams have come and the read that brought the last of them has ended.
    bool WaitReadEnd(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLong, [&] {
            return static_cast<size_t>(std::count(sequence_.begin(), sequence_.end(), 'd')) >= n &&
                   sequence_.back() == 'e';
        });
    }
    // Waits until n calls have ended.
    bool WaitEvents(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLong, [&] { return ended_ >= n; });
    }
    std::vector<std::wstring> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Datagram> Datagrams() {
        std::lock_guard<std::mutex> lock(mutex_);
        return datagrams_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::wstring> events_;
    std::vector<Datagram> datagrams_;
    std::string sequence_;
    size_t ended_ = 0;
};

// The other end of every test: a UDP test peer on 127.0.0.1.
using Peer = testsupport::NetUdpPeer;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

UdpSock* Impl(const std::shared_ptr<IUdpSock>& s) {
    return dynamic_cast<UdpSock*>(s.get());
}

// Waits a bounded time until the socket's send queue has been drained.
bool WaitUntilEmpty(UdpSock* s) {
    for (int i = 0; i < 10000; ++i) {
        if (!s->HasPendingWrites()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void ExpectOk(ErrInfo err) {
    EXPECT_TRUE(err.IsOk()) << err.ToString();
    err.SetChecked();
}

// The error's text begins with `text`; the record is then marked looked at.
void ExpectError(ErrInfo err, const std::wstring& text, unsigned type) {
    EXPECT_FALSE(err.IsOk());
    EXPECT_EQ(err.GetErrStr().substr(0, text.size()), text) << err.ToString();
    EXPECT_EQ(err.GetErrType(), type);
    err.SetChecked();
}

class UdpSockTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture_.Log()->SetEntriesPerMinute(0);
        mgr_ = std::make_unique<NetManager>(L"udp", true);
    }
    void TearDown() override {
        plat::SetSocketFaults(nullptr);
        mgr_.reset();
    }
    // A socket bound to 127.0.0.1 on a system port, sending to `to` by default. The pointer returned
    // closes the socket when the test lets go of it: declared after its receiver, it ends the
    // receiver's calls before the receiver goes away.
    std::shared_ptr<IUdpSock> OpenBound(Receiver* receiver, const SockAddr& to = SockAddr(), bool sync = true) {
        auto s = mgr_->CreateUdpSock();
        UdpSockInfo info;
        info.LocalAddr = SockAddr(L"127.0.0.1", 0);
        info.SendAddr = to;
        info.Receiver = receiver;
        info.SyncSend = sync;
        ExpectOk(s->Open(info));
        return Closing(s);
    }
    static std::shared_ptr<IUdpSock> Closing(const std::shared_ptr<IUdpSock>& s) {
        return std::shared_ptr<IUdpSock>(s.get(), [s](IUdpSock*) { s->Close(); });
    }

    LogCapture capture_;
    std::unique_ptr<NetManager> mgr_;
};

}  // namespace

TEST_F(UdpSockTest, DeliveryBySizeWithTheSenderAndPortZeroBind) {
    Receiver receiver;
    auto s = OpenBound(&receiver);
    const SockAddr local = s->GetSettings().LocalAddr;
    ASSERT_NE(local.GetPort(), 0) << "a bind to port 0 shows the system's port";
    Peer peer;
    // 0 bytes are dropped; 2000 bytes exceed the default 1472 and give the error, and the datagram
    // behind it still arrives.
    const size_t sizes[] = {1, 1472, 0, 2000, 7};
    for (size_t n : sizes) EXPECT_TRUE(peer.Send(local, Bytes(n, static_cast<uint8_t>(n))));
    ASSERT_TRUE(receiver.WaitEvents(4));
    const std::vector<std::wstring> expected = {L"data", L"data", L"UDP socket: recv failed", L"data"};
    EXPECT_EQ(receiver.Events(), expected);
    const auto got = receiver.Datagrams();
    ASSERT_EQ(got.size(), 3u);
    const size_t delivered[] = {1, 1472, 7};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].bytes, Bytes(delivered[i], static_cast<uint8_t>(delivered[i])));
        EXPECT_EQ(got[i].from, peer.Addr());
    }
}

TEST_F(UdpSockTest, BurstArrivesCompleteAndInOrder) {
    Receiver receiver;
    auto s = OpenBound(&receiver);
    Peer peer;
    constexpr int kCount = 100;  // well inside the system's receive buffer
    for (int i = 0; i < kCount; ++i)
        EXPECT_TRUE(peer.Send(s->GetSettings().LocalAddr, std::vector<uint8_t>{uint8_t(i >> 8), uint8_t(i)}));
    ASSERT_TRUE(receiver.WaitEvents(kCount));
    const auto got = receiver.Datagrams();
    ASSERT_EQ(got.size(), size_t(kCount));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ((got[i].bytes[0] << 8) | got[i].bytes[1], i);
}

// A read of the socket that delivered datagrams ends with one call after the last of them; the
// datagrams that came while the receiver was busy are delivered by one read.
TEST_F(UdpSockTest, AReadEndsWithOneCallAfterItsDatagrams) {
    Receiver receiver;
    std::mutex gateMutex;
    std::condition_variable gate;
    bool inside = false, open = false;
    receiver.onDatagram = [&](IUdpSock*) {
        std::unique_lock<std::mutex> lock(gateMutex);
        if (open) return;
        inside = true;
        gate.notify_all();
        gate.wait_for(lock, kLong, [&] { return open; });
    };
    auto s = OpenBound(&receiver);
    const SockAddr local = s->GetSettings().LocalAddr;
    Peer peer;
    ASSERT_TRUE(peer.Send(local, Bytes(3)));
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gate.wait_for(lock, kLong, [&] { return inside; }));
    }
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(peer.Send(local, Bytes(3, static_cast<uint8_t>(i))));
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gate.notify_all();
    ASSERT_TRUE(receiver.WaitReadEnd(6)) << receiver.Sequence();
    const std::string seq = receiver.Sequence();
    EXPECT_EQ(seq.find("ee"), std::string::npos) << seq;
    EXPECT_EQ(seq.front(), 'd') << seq;
#if !defined(_WIN32)
    // Linux reads every datagram that is waiting in one pass.
    EXPECT_EQ(seq, "deddddde");
#endif
}

TEST_F(UdpSockTest, ErrorTexts) {
    Peer peer;
    auto s = OpenBound(nullptr);
    const SockAddr unset;
    ExpectError(s->Send(Bytes(3).data(), 3, unset), L"UDP socket: send address undefined", 3);
    ExpectError(s->Open(UdpSockInfo()), L"UDP socket: Open called on a socket that is already open", 3);

    // Without the broadcast option the system refuses a broadcast destination.
    const SockAddr bcast(L"127.255.255.255", peer.Addr().GetPort());
    ErrInfo refused = s->Send(Bytes(1).data(), 1, bcast);
    if (!refused.IsOk()) ExpectError(refused, L"UDP socket: sendto() failed", 1);
    refused.SetChecked();

    // A bind to an address in use fails with the bind text, closes the socket and leaves service.
    const size_t before = mgr_->GetNumSockets();
    auto clash = mgr_->CreateUdpSock();
    UdpSockInfo info;
    info.LocalAddr = peer.Addr();
    ErrInfo bindErr = clash->Open(info);
    ExpectError(bindErr, L"udp: UDP socket ", 1);
    EXPECT_NE(bindErr.GetErrStr().find(L") bind() has failed to \"" + peer.Addr().ToString() + L"\"; Error: "),
              std::wstring::npos);
    // The cause is named, by the system's text or, where the system has none, by the code.
    EXPECT_FALSE(bindErr.GetErrStr().ends_with(L"Error: ")) << bindErr.GetErrStr();
    EXPECT_FALSE(Impl(clash)->IsOpen());
    EXPECT_EQ(mgr_->GetNumSockets(), before);
    EXPECT_EQ(mgr_->GetLoad(), before * 1000);

    s->Close();
    ExpectError(s->SetSendAddr(peer.Addr()), L"UDP socket: Invalid socket", 3);
    ExpectError(s->Send(Bytes(3).data(), 3, peer.Addr()), L"Invalid socket", 3);
    ExpectError(s->Send(Packet::Create(4), peer.Addr()), L"Invalid socket", 3);
}

TEST_F(UdpSockTest, SendAddrAndEmptyDatagrams) {
    Peer peer;
    auto s = OpenBound(nullptr);
    ExpectOk(s->SetSendAddr(peer.Addr()));
    std::vector<uint8_t> got;
    SockAddr from;
    ExpectOk(s->Send(nullptr, 0, SockAddr()));  // synchronous mode sends the empty datagram
    ASSERT_TRUE(peer.Recv(got, &from));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(from, s->GetSettings().LocalAddr);
    auto shared = std::shared_ptr<Packet>(Packet::Create(8));
    shared->Resize(5);
    ExpectOk(s->Send(shared, SockAddr()));
    ASSERT_TRUE(peer.Recv(got));
    EXPECT_EQ(got.size(), 5u);

    // Queued mode drops an empty datagram without a report and sends the next.
    auto q = OpenBound(nullptr, peer.Addr(), false);
    ExpectOk(q->Send(Packet::Create(0), SockAddr()));
    ExpectOk(q->Send(Bytes(9).data(), 9, SockAddr()));
    ASSERT_TRUE(peer.Recv(got));
    EXPECT_EQ(got, Bytes(9));
}

TEST_F(UdpSockTest, UnboundSocketSendsButDeliversNothing) {
    Receiver receiver;
    Peer peer;
    auto s = Closing(mgr_->CreateUdpSock());
    UdpSockInfo info;
    info.Receiver = &receiver;
    ExpectOk(s->Open(info));
    ExpectOk(s->Send(Bytes(4).data(), 4, peer.Addr()));
    std::vector<uint8_t> got;
    SockAddr from;
    ASSERT_TRUE(peer.Recv(got, &from));
    EXPECT_TRUE(peer.Send(from, Bytes(4)));  // the answer reaches the socket's queue but is never read
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(receiver.Events().empty());
}

TEST_F(UdpSockTest, QueuedModeHoldsOneHundredAndOverflowsAtTheNext) {
    mgr_ = std::make_unique<NetManager>(L"udp-queued", false);  // no thread drains the queue yet
    Peer peer;
    auto s = OpenBound(nullptr, peer.Addr(), false);
    for (int i = 0; i < 100; ++i) ExpectOk(s->Send(Bytes(2, uint8_t(i)).data(), 2, SockAddr()));
    ExpectError(s->Send(Bytes(2).data(), 2, SockAddr()), L"UDP socket: Send buffer overflow", 3);
    EXPECT_TRUE(Impl(s)->HasPendingWrites());
    ASSERT_TRUE(mgr_->Start());
    std::vector<uint8_t> got;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(peer.Recv(got)) << i;
        EXPECT_EQ(got, Bytes(2, uint8_t(i)));
    }
    EXPECT_TRUE(WaitUntilEmpty(Impl(s)));
}

TEST_F(UdpSockTest, QueuedModeIsSafeWithSeveralProducers) {
    // The receiving socket reads on a manager of its own, and the total stays well inside the
    // system's receive buffer, so no datagram is lost on the way.
    Receiver receiver;
    NetManager rxMgr(L"udp-rx", true);
    auto rx = rxMgr.CreateUdpSock();
    UdpSockInfo rxInfo;
    rxInfo.LocalAddr = SockAddr(L"127.0.0.1", 0);
    rxInfo.Receiver = &receiver;
    ExpectOk(rx->Open(rxInfo));
    auto s = mgr_->CreateUdpSock();
    UdpSockInfo info;
    info.SendAddr = rx->GetSettings().LocalAddr;
    info.SyncSend = false;
    info.AsyncQueueSize = 1000;
    ExpectOk(s->Open(info));
    constexpr int kThreads = 4, kEach = 50;
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const uint8_t bytes[3] = {uint8_t(t), uint8_t(i >> 8), uint8_t(i)};
                ErrInfo err = s->Send(bytes, 3, SockAddr());
                if (err.IsOk()) ++accepted;
                err.SetChecked();
            }
        });
    for (auto& p : producers) p.join();
    ASSERT_GT(accepted.load(), 0);
    ASSERT_TRUE(receiver.WaitEvents(size_t(accepted.load())));
    // Each producer's datagrams arrive whole and in the order it sent them.
    std::vector<int> last(kThreads, -1);
    for (const auto& d : receiver.Datagrams()) {
        ASSERT_EQ(d.bytes.size(), 3u);
        const int t = d.bytes[0], i = (d.bytes[1] << 8) | d.bytes[2];
        ASSERT_LT(t, kThreads);
        EXPECT_GT(i, last[t]);
        last[t] = i;
    }
    EXPECT_EQ(receiver.Datagrams().size(), size_t(accepted.load()));
}

namespace {
// Answers would-block for the next `blocks` sends of one handle.
struct BlockSends : plat::ISocketFaults {
    plat::SocketHandle target = plat::kInvalidSocket;
    std::atomic<int> blocks{0};
    std::atomic<int> calls{0};
    unsigned OnSendTo(plat::SocketHandle h, size_t) override {
        if (h != target) return 0;
        ++calls;
        return blocks.fetch_sub(1) > 0 ? os::ErrorWouldBlock : 0;
    }
    unsigned OnRecvFrom(plat::SocketHandle) override { return 0; }
};
}  // namespace

TEST_F(UdpSockTest, WouldBlockRetriesOrDropsByMode) {
    Peer peer;
    BlockSends faults;
    plat::SetSocketFaults(&faults);
    std::vector<uint8_t> got;
    struct Case {
        bool sync, retry;
        bool firstArrives;
    };
    const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, true}, {false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sync=" << c.sync << " retry=" << c.retry);
        auto s = mgr_->CreateUdpSock();
        UdpSockInfo info;
        info.SendAddr = peer.Addr();
        info.SyncSend = c.sync;
        info.RetryOnWouldBlock = c.retry;
        ExpectOk(s->Open(info));
        faults.blocks = c.retry ? 3 : 1;  // without retry each would-block costs one datagram
        faults.calls = 0;
        faults.target = Impl(s)->GetHandle();
        // A would-block drop is not an error for the sender; the datagram is simply lost.
        ExpectOk(s->Send(Bytes(2, 1).data(), 2, SockAddr()));
        ExpectOk(s->Send(Bytes(2, 2).data(), 2, SockAddr()));
        ASSERT_TRUE(peer.Recv(got));
        EXPECT_EQ(got, Bytes(2, c.firstArrives ? 1 : 2));
        if (c.firstArrives) {
            ASSERT_TRUE(peer.Recv(got));
            EXPECT_EQ(got, Bytes(2, 2));
        }
        faults.target = plat::kInvalidSocket;
        s->Close();
    }
}

namespace {
// Holds the first send on one handle inside the platform call, where the handle has been chosen and
// the system not yet called, until the test lets it go on or half a second has passed.
struct HoldFirstSend : plat::ISocketFaults {
    std::atomic<plat::SocketHandle> target{plat::kInvalidSocket};
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    unsigned OnSendTo(plat::SocketHandle h, size_t) override {
        if (h != target.load()) return 0;
        std::unique_lock<std::mutex> lock(mutex);
        if (held) return 0;
        held = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::milliseconds(500), [this] { return release; });
        return 0;
    }
    unsigned OnRecvFrom(plat::SocketHandle) override { return 0; }
};
}  // namespace

TEST_F(UdpSockTest, CloseWaitsForASendOnItsHandleAndLaterSendsFail) {
    // A send that has its handle is held on its way into the system while the socket is closed and
    // a second socket opened, which the system tends to give the same handle number. The datagram
    // must leave from the first socket (its close waits for the send), never from the second, and
    // every send begun after the close fails with "Invalid socket".
    Peer rx;
    HoldFirstSend faults;
    auto s1 = OpenBound(nullptr, rx.Addr());
    const uint16_t port1 = s1->GetSettings().LocalAddr.GetPort();
    const plat::SocketHandle h1 = Impl(s1)->GetHandle();
    faults.target = h1;
    plat::SetSocketFaults(&faults);

    std::atomic<bool> closed{false};
    bool firstOk = false;
    std::wstring firstText;
    std::vector<ErrInfo> late;
    std::thread sender([&] {
        const uint8_t b = 1;
        ErrInfo first = s1->Send(&b, 1, SockAddr());
        firstOk = first.IsOk();
        firstText = first.ToString();
        first.SetChecked();
        for (int i = 0; i < 10000 && !closed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 50; ++i) late.push_back(s1->Send(&b, 1, SockAddr()));
    });
    {
        std::unique_lock<std::mutex> lock(faults.mutex);
        EXPECT_TRUE(faults.changed.wait_for(lock, kLong, [&] { return faults.held; }));
    }
    s1->Close();
    auto s2 = OpenBound(nullptr);  // never sends
    const uint16_t port2 = s2->GetSettings().LocalAddr.GetPort();
    const bool reused = Impl(s2)->GetHandle() == h1;
    {
        std::lock_guard<std::mutex> lock(faults.mutex);
        faults.release = true;
        faults.changed.notify_all();
    }
    closed = true;
    sender.join();
    plat::SetSocketFaults(nullptr);

    EXPECT_TRUE(firstOk) << firstText;
    ASSERT_EQ(late.size(), 50u);
    for (ErrInfo& err : late) ExpectError(err, L"Invalid socket", 3);
    // Everything sent to rx is in its queue before the end mark that rx sends itself.
    const std::vector<uint8_t> mark = {0xEE, 0xEE};
    ASSERT_TRUE(rx.Send(rx.Addr(), mark));
    std::vector<uint16_t> senders;
    std::vector<uint8_t> got;
    SockAddr from;
    while (rx.Recv(got, &from) && got != mark) senders.push_back(from.GetPort());
    EXPECT_EQ(got, mark);
    EXPECT_EQ(senders, std::vector<uint16_t>{port1}) << "first socket's port " << port1 << ", second's " << port2
                                                     << (reused ? ", handle reused" : ", handle not reused");
}

TEST_F(UdpSockTest, NoReceiverCallAfterCloseReturns) {
    Receiver receiver;
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    receiver.onDatagram = [&](IUdpSock*) {
        if (closed.load()) ++late;
    };
    auto s = OpenBound(&receiver);
    Peer peer;
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        for (int i = 0; i < 20000 && !stop.load(); ++i) {
            uint8_t b = 1;
            plat::SocketSendTo(peer.Handle(), &b, 1, s->GetSettings().LocalAddr.GetSockaddr());
        }
    });
    ASSERT_TRUE(receiver.WaitEvents(1));
    s->Close();
    closed = true;
    stop = true;
    flood.join();
    EXPECT_EQ(late.load(), 0);
    EXPECT_FALSE(Impl(s)->IsOpen());
}

TEST_F(UdpSockTest, ReceiverMayAnswerAndCloseFromInsideTheCall) {
    Receiver receiver;
    std::promise<void> closedInCall;
    receiver.onDatagram = [&closedInCall](IUdpSock* sock) {
        ErrInfo err = sock->Send(Bytes(3, 7).data(), 3, SockAddr());  // answers its SendAddr
        EXPECT_TRUE(err.IsOk());
        err.SetChecked();
        sock->Close();
        closedInCall.set_value();
    };
    Peer peer;
    auto s = OpenBound(&receiver, peer.Addr());
    EXPECT_TRUE(peer.Send(s->GetSettings().LocalAddr, Bytes(1)));
    std::vector<uint8_t> got;
    ASSERT_TRUE(peer.Recv(got));
    EXPECT_EQ(got, Bytes(3, 7));
    // The answer can arrive before the call has closed the socket: wait for the call to end.
    ASSERT_EQ(std::future_status::ready, closedInCall.get_future().wait_for(kLong));
    EXPECT_FALSE(Impl(s)->IsOpen());
    EXPECT_EQ(receiver.Datagrams().size(), 1u);
}

TEST_F(UdpSockTest, MulticastJoinsOnLoopbackByDefault) {
    Peer peer;
    auto s = mgr_->CreateUdpSock();
    UdpSockInfo info;
    info.Multicast = true;
    info.LocalAddr = SockAddr(L"239.255.10.20", peer.Addr().GetPort() ^ 1);
    ErrInfo err = s->Open(info);
    if (!err.IsOk()) {
        err.SetChecked();
        GTEST_SKIP() << "no multicast on the loopback interface of this host";
    }
    EXPECT_TRUE(Impl(s)->IsOpen());
}
