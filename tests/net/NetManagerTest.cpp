// Tests of the socket service manager: the slot table and load, start and stop (also from the service
// thread itself and by destruction there), wake coalescing, the timer event, the statistics report and
// the log switches. Sockets are real loopback UDP sockets; a probe socket counts the service passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/StrUtils.h"
#include "net/BaseSock.h"
#include "net/NetManager.h"
#include "net/UdpSock.h"
#include "platform/Poller.h"
#include "platform/Socket.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/NetUdpPeer.h"

using namespace Network;
using testsupport::LogCapture;

namespace {

constexpr auto kLong = std::chrono::seconds(10);

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = kLong) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A socket of its own kind that counts the service thread's passes over it. With the gate closed, a
// pass stops inside the handler until the test opens it.
class ProbeSock : public BaseSock, public std::enable_shared_from_this<ProbeSock> {
public:
    explicit ProbeSock(INetManagerImpl& mgr) : BaseSock(mgr, L"ProbeSock") {}
    ~ProbeSock() override { Close(); }

    bool OpenHandle() {
        plat::SocketHandle h = plat::kInvalidSocket;
        if (plat::UdpSocketCreate(h) != 0) return false;
        SetHandle(h);
        return mgr_->PostOpenSetup(this);
    }
    std::shared_ptr<BaseSock> GetSharedPtr() override { return shared_from_this(); }
    void Close() override {
        SockLock lock(GetMutex(), L"ProbeClose", 5);
        CloseSocketHandle();
    }
    bool HandleSocketEvents(uint32_t) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++passes_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !gate_; });
        return false;
    }
    uint32_t GetLoadWeight() override { return weight_; }
    void OnError(ErrInfo err) override { err.SetChecked(); }
    void OnClose(ErrInfo err) override { err.SetChecked(); }

    int Passes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return passes_;
    }
    bool WaitPasses(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLong, [&] { return passes_ >= n; });
    }
    void SetGate(bool closed) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            gate_ = closed;
        }
        changed_.notify_all();
    }
    uint32_t weight_ = 1000;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int passes_ = 0;
    bool gate_ = false;
};

// A receiver that runs a test action on each datagram.
struct ActionReceiver : IUdpReceiver {
    std::function<void()> action;
    std::atomic<int> datagrams{0};
    void OnDatagramReceived(IUdpSock*, std::unique_ptr<Packet>, const SockAddr&) override {
        ++datagrams;
        if (action) action();
    }
    void OnError(IUdpSock*, ErrInfo err) override { err.SetChecked(); }
};

UdpSock* Impl(const std::shared_ptr<IUdpSock>& s) {
    return dynamic_cast<UdpSock*>(s.get());
}

UdpSockInfo Bound(IUdpReceiver* receiver = nullptr) {
    UdpSockInfo info;
    info.LocalAddr = SockAddr(L"127.0.0.1", 0);
    info.Receiver = receiver;
    return info;
}

void ExpectOk(ErrInfo err) {
    EXPECT_TRUE(err.IsOk()) << err.ToString();
    err.SetChecked();
}

// Sends one datagram from a fresh test peer to addr.
void Poke(const SockAddr& addr) {
    testsupport::NetUdpPeer peer;
    EXPECT_TRUE(peer.Send(addr, std::vector<uint8_t>{1}));
}

class NetManagerTest : public ::testing::Test {
protected:
    void SetUp() override { capture_.Log()->SetEntriesPerMinute(0); }
    LogCapture capture_;
};

struct TableState {
    size_t size, free;
    bool operator==(const TableState& o) const { return size == o.size && free == o.free; }
};
TableState State(NetManager& m) {
    TableState s{};
    m.GetTableState(s.size, s.free);
    return s;
}

}  // namespace

TEST_F(NetManagerTest, NewManagerRunsEmptyAndMakesNoTlsSocket) {
    for (unsigned threads : {0u, 1u, 4u}) {
        std::unique_ptr<INetManager> mgr(CreateNetManager(L"fresh", true, threads));
        EXPECT_TRUE(mgr->IsRunning());
        EXPECT_EQ(mgr->GetNumSockets(), 0u);
        EXPECT_EQ(mgr->GetLoad(), 0u);
        EXPECT_EQ(mgr->CreateTlsSock(), nullptr);
        EXPECT_TRUE(mgr->Start());
    }
    EXPECT_TRUE(capture_.Contains(L"NetManager \"fresh\" created; statistic is ON; logging is OFF; watcher WinSock2"));
    EXPECT_TRUE(capture_.Contains(L"NetManager \"fresh\" destroyed"));
}

TEST_F(NetManagerTest, SlotTableGrowsShrinksAndKeepsLoad) {
    NetManager mgr(L"slots", false);
    auto a = mgr.CreateUdpSock();
    EXPECT_EQ(Impl(a)->GetServiceIndex(), 3);
    EXPECT_EQ(State(mgr), (TableState{128, 127}));
    auto b = mgr.CreateUdpSock();
    EXPECT_EQ(Impl(b)->GetServiceIndex(), 6);
    EXPECT_EQ(State(mgr), (TableState{128, 126}));
    EXPECT_EQ(mgr.GetNumSockets(), 2u);
    EXPECT_EQ(mgr.GetLoad(), 2000u);

    // Only an open socket leaves service when closed.
    ExpectOk(a->Open(UdpSockInfo()));
    ExpectOk(b->Open(UdpSockInfo()));
    b->Close();
    EXPECT_EQ(Impl(b)->GetServiceIndex(), -1);
    EXPECT_EQ(State(mgr), (TableState{44, 43}));
    a->Close();
    EXPECT_EQ(State(mgr), (TableState{43, 43}));
    EXPECT_EQ(mgr.GetLoad(), 0u);

    auto c = mgr.CreateUdpSock();
    EXPECT_EQ(Impl(c)->GetServiceIndex(), 9);
    EXPECT_EQ(State(mgr), (TableState{128, 127}));
}

TEST_F(NetManagerTest, LoadSubtractedIsTheWeightAdded) {
    NetManager mgr(L"load", false);
    auto s = mgr.CreateUdpSock();
    EXPECT_EQ(mgr.GetLoad(), 1000u);
    UdpSockInfo info;
    info.LoadWeight = 250;  // the settings change after the socket was taken into service
    ExpectOk(s->Open(info));
    EXPECT_EQ(mgr.GetLoad(), 1000u);
    s->Close();
    EXPECT_EQ(mgr.GetLoad(), 0u);
    // Opened again, it comes back into service with its new weight.
    ExpectOk(s->Open(info));
    EXPECT_EQ(mgr.GetLoad(), 250u);
    EXPECT_EQ(mgr.GetNumSockets(), 1u);
    s->Close();
    EXPECT_EQ(mgr.GetLoad(), 0u);
}

TEST_F(NetManagerTest, AddTwiceNullAndForeignRemoveAreRefusedWithTheirLines) {
    NetManager mgr(L"refuse", false);
    auto s = mgr.CreateUdpSock();
    auto other = mgr.CreateUdpSock();
    const TableState before = State(mgr);
    mgr.AddSocketToService(Impl(s)->GetSharedPtr());
    mgr.AddSocketToService(nullptr);
    EXPECT_EQ(State(mgr), before);
    EXPECT_TRUE(capture_.Contains(L"refuse: Error: Socket  -1 (" + Format(L"%08X", Impl(s)->GetTag()) +
                                  L") alredy added to service as 3"));
    EXPECT_TRUE(capture_.Contains(L"refuse: Error: Attempt to add <null> socket to service"));

    // A socket that claims another socket's slot is not removed.
    Impl(s)->SetServiceIndex(Impl(other)->GetServiceIndex());
    mgr.RemoveSocketFromService(Impl(s));
    EXPECT_TRUE(capture_.Contains(L"contains invalid indx = 6 (attempt to remove)"));
    Impl(s)->SetServiceIndex(-1);
    mgr.RemoveSocketFromService(Impl(s));
    EXPECT_TRUE(capture_.Contains(L"is not under service: indx = 4294967295 (attempt to remove)"));
    EXPECT_EQ(mgr.GetNumSockets(), 2u);
    Impl(s)->SetServiceIndex(3);  // restore, so the stop below finds it where it is
}

TEST_F(NetManagerTest, StopClosesEverySocketAndStartServicesNewOnes) {
    auto mgr = std::make_unique<NetManager>(L"stop", true);
    auto a = mgr->CreateUdpSock();
    auto b = mgr->CreateUdpSock();
    ExpectOk(a->Open(Bound()));
    ExpectOk(b->Open(UdpSockInfo()));
    mgr->Stop();
    EXPECT_FALSE(mgr->IsRunning());
    EXPECT_FALSE(Impl(a)->IsOpen());
    EXPECT_FALSE(Impl(b)->IsOpen());
    EXPECT_EQ(mgr->GetNumSockets(), 0u);
    EXPECT_EQ(mgr->GetLoad(), 0u);
    mgr->Stop();  // nothing more

    ASSERT_TRUE(mgr->Start());
    ActionReceiver receiver;
    auto c = mgr->CreateUdpSock();
    ExpectOk(c->Open(Bound(&receiver)));
    Poke(c->GetSettings().LocalAddr);
    EXPECT_TRUE(WaitUntil([&] { return receiver.datagrams.load() == 1; }));
    // A socket closed by the stop can be opened again and is serviced again.
    ActionReceiver again;
    ExpectOk(a->Open(Bound(&again)));
    Poke(a->GetSettings().LocalAddr);
    EXPECT_TRUE(WaitUntil([&] { return again.datagrams.load() == 1; }));
    // The receivers are this test's own: the service thread, which may still be in the read that
    // delivered the datagram, ends before they go.
    mgr->Stop();
}

TEST_F(NetManagerTest, ManagerDestroyedWithoutThreadClosesItsSockets) {
    auto mgr = std::make_unique<NetManager>(L"never", false);
    auto s = mgr->CreateUdpSock();
    ExpectOk(s->Open(Bound()));
    mgr.reset();
    EXPECT_FALSE(Impl(s)->IsOpen());
    EXPECT_EQ(Impl(s)->GetServiceIndex(), -1);
}

namespace {
class NoThreadManager : public NetManager {
public:
    NoThreadManager() : NetManager(L"nothread", false) {}
    std::thread LaunchThread(std::function<void()>) override {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
};
}  // namespace

TEST_F(NetManagerTest, FailedThreadStartReturnsFalse) {
    NoThreadManager mgr;
    EXPECT_FALSE(mgr.Start());
    EXPECT_FALSE(mgr.IsRunning());
    mgr.Stop();
}

TEST_F(NetManagerTest, StopFromTheServiceThreadDoesNotJoinItself) {
    auto mgr = std::make_unique<NetManager>(L"selfstop", true);
    ActionReceiver receiver;
    NetManager* raw = mgr.get();
    receiver.action = [raw] { raw->Stop(); };
    auto s = mgr->CreateUdpSock();
    ExpectOk(s->Open(Bound(&receiver)));
    Poke(s->GetSettings().LocalAddr);
    ASSERT_TRUE(WaitUntil([&] { return !Impl(s)->IsOpen(); }));
    EXPECT_FALSE(mgr->IsRunning());
    EXPECT_TRUE(capture_.WaitFor(L"selfstop: Stop called on the service thread itself"));
    EXPECT_TRUE(capture_.WaitFor(L"NetManager \"selfstop\" main thread ended"));
    // It can be started again from a user thread, which first collects the ended thread.
    EXPECT_TRUE(mgr->Start());
    mgr.reset();
}

TEST_F(NetManagerTest, DestructionOnTheServiceThreadLetsTheThreadEndSafely) {
    std::atomic<NetManager*> mgr{new NetManager(L"selfdelete", true)};
    ActionReceiver receiver;
    receiver.action = [&mgr] { delete mgr.exchange(nullptr); };
    auto s = mgr.load()->CreateUdpSock();
    ExpectOk(s->Open(Bound(&receiver)));
    Poke(s->GetSettings().LocalAddr);
    // The thread lets go of its snapshot of the sockets when it has left the manager for good.
    ASSERT_TRUE(WaitUntil([&] { return mgr.load() == nullptr && s.use_count() == 1; }));
    EXPECT_FALSE(Impl(s)->IsOpen());
    EXPECT_EQ(receiver.datagrams.load(), 1);
    EXPECT_TRUE(capture_.Contains(L"selfdelete: Error: NetManager destroyed on its own service thread"));
    EXPECT_TRUE(capture_.Contains(L"NetManager \"selfdelete\" destroyed"));
}

TEST_F(NetManagerTest, SeveralWakesGiveOneExtraPassAndTheTimerNone) {
    NetManager mgr(L"wakes", false);
    auto probe = std::make_shared<ProbeSock>(mgr);
    mgr.AddSocketToService(probe);
    ASSERT_TRUE(probe->OpenHandle());  // the set-up itself wakes the thread once
    probe->SetGate(true);
    ASSERT_TRUE(mgr.Start());
    ASSERT_TRUE(probe->WaitPasses(1));
    // While the thread is held inside its first pass, wake it five times.
    for (int i = 0; i < 5; ++i) mgr.Wake();
    probe->SetGate(false);
    ASSERT_TRUE(probe->WaitPasses(2));
    mgr.SignalTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a window in which nothing may happen
    EXPECT_EQ(probe->Passes(), 2);
    mgr.Wake();
    ASSERT_TRUE(probe->WaitPasses(3));
    mgr.Stop();
}

TEST_F(NetManagerTest, TimeoutPollsEverySocketWithoutAnEvent) {
    NetManager mgr(L"timeout", false);
    mgr.SetWaitTimeout(20);
    auto probe = std::make_shared<ProbeSock>(mgr);
    mgr.AddSocketToService(probe);
    ASSERT_TRUE(probe->OpenHandle());
    ASSERT_TRUE(mgr.Start());
    EXPECT_TRUE(probe->WaitPasses(5));
}

TEST_F(NetManagerTest, UnreadFloodedSocketLeavesTheServiceThreadIdle) {
    NetManager mgr(L"flood", true);
    auto probe = std::make_shared<ProbeSock>(mgr);
    mgr.AddSocketToService(probe);
    ASSERT_TRUE(probe->OpenHandle());
    // Unbound sockets never read: datagrams sent to one stay in its queue. Its first send gives it
    // a port from the system.
    testsupport::NetUdpPeer peer;
    ASSERT_TRUE(peer.IsOpen());
    const SockAddr peerAddr = peer.Addr();
    auto unbound = mgr.CreateUdpSock();
    ExpectOk(unbound->Open(UdpSockInfo()));
    uint8_t byte = 0;
    ExpectOk(unbound->Send(&byte, 1, peerAddr));
    SockAddr where;
    ASSERT_EQ(plat::SocketLocalAddr(Impl(unbound)->GetHandle(), where.GetSockaddr()), 0u);
    where.Set(L"127.0.0.1", where.GetPort());
    ASSERT_TRUE(probe->WaitPasses(1));
    const int before = probe->Passes();
    for (int i = 0; i < 500; ++i) peer.Send(where, std::vector<uint8_t>{byte});
    peer.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A pass for the first arrival (and one for a wake still pending from the set-up) at most: the
    // read is never re-armed because nobody reads.
    EXPECT_LE(probe->Passes() - before, 2);
}

// Datagrams that wait in several sockets of one manager when its thread starts are read in turn: no
// socket runs more than one datagram ahead of another that still has some, the sockets' backlogs need
// no further datagram to be read to their ends, and the thread is idle afterwards.
TEST_F(NetManagerTest, SocketsWithBacklogsAreReadInTurn) {
    constexpr int kSockets = 4;
    constexpr int kEach = 20;  // well inside the system's receive buffer
    struct Log {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<int> order;  // the socket of every datagram delivered, in delivery order
    } log;
    struct Recorder : IUdpReceiver {
        Log* log = nullptr;
        int index = 0;
        void OnDatagramReceived(IUdpSock*, std::unique_ptr<Packet>, const SockAddr&) override {
            std::lock_guard<std::mutex> lock(log->mu);
            log->order.push_back(index);
            log->cv.notify_all();
        }
        void OnError(IUdpSock*, ErrInfo err) override { err.SetChecked(); }
    } receivers[kSockets];

    NetManager mgr(L"turns", false);
    auto probe = std::make_shared<ProbeSock>(mgr);
    mgr.AddSocketToService(probe);
    ASSERT_TRUE(probe->OpenHandle());
    std::vector<std::shared_ptr<IUdpSock>> socks;
    for (int i = 0; i < kSockets; ++i) {
        receivers[i].log = &log;
        receivers[i].index = i;
        socks.push_back(mgr.CreateUdpSock());
        ExpectOk(socks.back()->Open(Bound(&receivers[i])));
    }
    testsupport::NetUdpPeer peer;
    for (int n = 0; n < kEach; ++n)
        for (const auto& s : socks) ASSERT_TRUE(peer.Send(s->GetSettings().LocalAddr, std::vector<uint8_t>{1}));
    ASSERT_TRUE(mgr.Start());
    {
        std::unique_lock<std::mutex> lock(log.mu);
        ASSERT_TRUE(log.cv.wait_for(lock, kLong, [&] { return log.order.size() == kSockets * kEach; }))
            << log.order.size() << " of " << kSockets * kEach << " datagrams delivered";
    }
    int count[kSockets] = {};
    int lead = 0;
    std::string trace;
    for (int s : log.order) {
        ++count[s];
        trace += std::to_string(s);
        for (int t = 0; t < kSockets; ++t)
            if (count[t] < kEach) lead = std::max(lead, count[s] - count[t]);
    }
    EXPECT_LE(lead, 1) << "delivery order by socket: " << trace;
    const int settled = probe->Passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a window in which the thread rests
    EXPECT_LE(probe->Passes() - settled, 1);
    mgr.Stop();
}

// A poller that loses every read record of the given sockets after each one's first, as if the system
// never reported what a receive left behind.
struct LoseLaterReadRecords : plat::Poller::IRecordLoss {
    std::mutex mu;
    std::vector<std::pair<plat::SocketHandle, int>> records;  // the sockets concerned and their records
    bool DropReadRecord(plat::SocketHandle h) override {
        std::lock_guard<std::mutex> lock(mu);
        for (auto& [handle, count] : records)
            if (handle == h) return ++count > 1;
        return false;
    }
};

// Sockets that share the thread stop at their share; where the poller loses the records of what they
// left behind, they still read their backlogs to the end without any further datagram, and the thread
// rests afterwards.
TEST_F(NetManagerTest, SharingSocketsWhoseReadRecordsAreLostStillReadTheirBacklogs) {
    constexpr int kSockets = 4;
    constexpr int kEach = 20;  // well inside the system's receive buffer
    ActionReceiver receivers[kSockets];
    LoseLaterReadRecords loss;
    NetManager mgr(L"lost", false);
    std::vector<std::shared_ptr<IUdpSock>> socks;
    for (auto& receiver : receivers) {
        socks.push_back(mgr.CreateUdpSock());
        ExpectOk(socks.back()->Open(Bound(&receiver)));
        loss.records.emplace_back(Impl(socks.back())->GetHandle(), 0);
    }
    auto probe = std::make_shared<ProbeSock>(mgr);
    mgr.AddSocketToService(probe);
    ASSERT_TRUE(probe->OpenHandle());
    testsupport::NetUdpPeer peer;
    for (int n = 0; n < kEach; ++n)
        for (const auto& s : socks) ASSERT_TRUE(peer.Send(s->GetSettings().LocalAddr, std::vector<uint8_t>{1}));
    plat::Poller::SetRecordLoss(&loss);
    ASSERT_TRUE(mgr.Start());
    const bool all = WaitUntil([&] {
        for (const auto& r : receivers)
            if (r.datagrams.load() < kEach) return false;
        return true;
    });
    int lost = 0;
    for (auto& [handle, count] : loss.records) lost += std::max(0, count - 1);
    std::string got;
    for (const auto& r : receivers) got += " " + std::to_string(r.datagrams.load());
    EXPECT_TRUE(all) << "datagrams delivered per socket:" << got;
    EXPECT_GT(lost, 0) << "no read record was there to lose";
    const int settled = probe->Passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a window in which the thread rests
    EXPECT_LE(probe->Passes() - settled, 1);
    mgr.Stop();
    plat::Poller::SetRecordLoss(nullptr);
}

// Counts every receive that reaches the system, per socket.
struct CountReceives : plat::ISocketFaults {
    std::mutex mu;
    std::vector<std::pair<plat::SocketHandle, int>> receives;
    unsigned OnSendTo(plat::SocketHandle, size_t) override { return 0; }
    unsigned OnRecvFrom(plat::SocketHandle h) override {
        std::lock_guard<std::mutex> lock(mu);
        for (auto& [handle, count] : receives)
            if (handle == h) ++count;
        return 0;
    }
};

struct LoseNoReadRecord : plat::Poller::IRecordLoss {
    bool DropReadRecord(plat::SocketHandle) override { return false; }
};

// A socket that shares the thread and took its last datagram at its share is not read again until
// something new comes: one receive per datagram, with the system's own records and with a poller that
// may lose them (and so has the socket look whether a datagram still waits).
TEST_F(NetManagerTest, ASharingSocketThatTookItsLastDatagramIsNotReadAgain) {
    constexpr int kSockets = 4;
    constexpr int kRounds = 20;
    for (const bool mayLose : {false, true}) {
        SCOPED_TRACE(mayLose ? "a poller that may lose read records" : "the system's own read records");
        struct Ends : IUdpReceiver {
            std::atomic<int> ends{0};
            void OnDatagramReceived(IUdpSock*, std::unique_ptr<Packet>, const SockAddr&) override {}
            void OnDatagramsEnd(IUdpSock*) override { ++ends; }
            void OnError(IUdpSock*, ErrInfo err) override { err.SetChecked(); }
        } receivers[kSockets];
        LoseNoReadRecord none;
        CountReceives counter;
        NetManager mgr(L"once", false);
        std::vector<std::shared_ptr<IUdpSock>> socks;
        for (auto& receiver : receivers) {
            socks.push_back(mgr.CreateUdpSock());
            ExpectOk(socks.back()->Open(Bound(&receiver)));
            counter.receives.emplace_back(Impl(socks.back())->GetHandle(), 0);
        }
        // Serviced after the sockets in every pass: its count tells that a pass has read them.
        auto probe = std::make_shared<ProbeSock>(mgr);
        mgr.AddSocketToService(probe);
        ASSERT_TRUE(probe->OpenHandle());
        if (mayLose) plat::Poller::SetRecordLoss(&none);
        plat::SetSocketFaults(&counter);
        ASSERT_TRUE(mgr.Start());
        testsupport::NetUdpPeer peer;
        for (int round = 1; round <= kRounds; ++round) {
            for (const auto& s : socks) ASSERT_TRUE(peer.Send(s->GetSettings().LocalAddr, std::vector<uint8_t>{1}));
            ASSERT_TRUE(WaitUntil([&] {
                for (const auto& r : receivers)
                    if (r.ends.load() < round) return false;
                return true;
            })) << "round "
                << round;
            // Two passes, each after a wake: the second begins after the pass that delivered them has
            // ended, and so after the pass that follows it at once for a socket left marked.
            for (int wake = 0; wake < 2; ++wake) {
                const int seen = probe->Passes();
                mgr.Wake();
                ASSERT_TRUE(probe->WaitPasses(seen + 1));
            }
        }
        mgr.Stop();
        plat::SetSocketFaults(nullptr);
        plat::Poller::SetRecordLoss(nullptr);
        for (size_t i = 0; i < counter.receives.size(); ++i)
            EXPECT_EQ(counter.receives[i].second, kRounds) << "receives of socket " << i;
    }
}

TEST_F(NetManagerTest, StatisticsReportOncePerClockMinute) {
    testsupport::FakeClock clock;
    NetManager mgr(L"stats", true);
    ActionReceiver receiver;
    auto s = mgr.CreateUdpSock();
    ExpectOk(s->Open(Bound(&receiver)));
    for (int i = 0; i < 5; ++i) Poke(s->GetSettings().LocalAddr);
    ASSERT_TRUE(WaitUntil([&] { return receiver.datagrams.load() == 5; }));
    const std::wstring head = L"STATISTICS: stats: IoStat: Sockets=1";
    EXPECT_FALSE(capture_.Contains(head));
    clock.AdvanceMs(60000);
    mgr.Wake();
    ASSERT_TRUE(capture_.WaitFor(head + L" UdpRecvBytes=5"));
    const std::wstring newLine = capture_.Log()->GetNewLine();
    bool timed = false;
    for (const auto& line : capture_.Lines())
        if (line.find(head) == 0)
            timed = line.find(newLine + L"STATISTICS: stats: UdpRecv (mks)") != std::wstring::npos;
    EXPECT_TRUE(timed) << capture_.Dump();

    // A minute without traffic still reports the socket count, with no counter after it.
    clock.AdvanceMs(60000);
    mgr.Wake();
    ASSERT_TRUE(capture_.WaitFor(head, 2));
    std::wstring last;
    for (const auto& line : capture_.Lines())
        if (line.find(head) == 0) last = line;
    EXPECT_EQ(last.substr(0, last.find(newLine)), head);
    mgr.Stop();
}

TEST_F(NetManagerTest, LogStreamsSwitchStatisticsAndTracing) {
    capture_.Log()->SetLogStreamState(L"NetManager-quiet-Stat", false);
    { NetManager quiet(L"quiet", false); }
    EXPECT_TRUE(capture_.Contains(L"NetManager \"quiet\" created; statistic is OFF; logging is OFF"));

    capture_.Log()->SetLogStreamState(L"NetManager-traced", true);
    capture_.Log()->SetLoggingLevel(2);
    { NetManager lowLevel(L"traced", false); }
    EXPECT_TRUE(capture_.Contains(L"NetManager \"traced\" created; statistic is ON; logging is OFF"));
    capture_.Log()->SetLoggingLevel(4);
    {
        NetManager traced(L"traced", false);
        EXPECT_TRUE(capture_.Contains(L"NetManager \"traced\" created; statistic is ON; logging is ON"));
        auto s = traced.CreateUdpSock();
        const std::wstring tag = Format(L"%08X", Impl(s)->GetTag());
        EXPECT_TRUE(capture_.Contains(L"traced: Create UDP socket (" + tag + L")"));
        EXPECT_TRUE(capture_.Contains(L"traced: Socket -1 (" + tag + L") : Added to socket collection: index = #3"));
        Impl(s)->LogEvents(L"UDP", SockEvent::Read | SockEvent::Write);
        EXPECT_TRUE(capture_.Contains(L"traced: UDP socket -1 (" + tag + L"): handle events = FD_READ FD_WRITE "));
    }
    capture_.Log()->SetLogStreamState(L"NetManager-traced", false);
    capture_.Log()->SetLoggingLevel(2);

    // With logging off neither the event line nor the destroy line is written.
    capture_.Clear();
    {
        NetManager plain(L"plain", false);
        auto s = plain.CreateUdpSock();
        Impl(s)->LogEvents(L"UDP", SockEvent::Read);
    }
    EXPECT_FALSE(capture_.Contains(L"handle events"));
    EXPECT_FALSE(capture_.Contains(L"destroy basic socket object"));
}
