// Tests of the TCP socket over loopback against the TCP test peers: open errors, the connect and
// its refusal, chunking and partial sends through the platform's fault seam, the ways a connection
// ends (peer close with data in flight, read and send errors), Close guarantees, and a receiver
// that destroys the manager from inside its call.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/NetManager.h"
#include "net/TcpSock.h"
#include "platform/TcpSocket.h"
#include "support/LogCapture.h"
#include "support/TcpPeer.h"

using namespace Network;
using testsupport::LogCapture;
using testsupport::TcpPeer;

namespace {

// Upper limit of the condition waits below. They return as soon as the condition holds, so only a
// failing test spends the full time.
constexpr auto kLong = std::chrono::seconds(10);

// A loopback listener of the test peers, with its address as the socket classes take it.
struct Listener : testsupport::TcpListener {
    SockAddr Addr() const { return SockAddr(L"127.0.0.1", Port()); }
};

// A connected pair: `ours` is handed to a TcpSock as an accepted handle, `theirs` is the test peer.
struct Pair {
    // The peer end, which closes with the pair. The other end is a bare handle that Pair never
    // closes: the TcpSock built on it has to.
    TcpPeer theirs;
    plat::SocketHandle ours = plat::kInvalidSocket;
    Pair() {
        // The listener is needed only while the pair is made; the accepted connection lives on
        // after it is gone.
        Listener l;
        EXPECT_TRUE(theirs.Connect(l.Port()));
        // Release takes the handle out of the accepted peer, so that peer's destructor doesn't
        // close it.
        if (auto accepted = l.Accept()) ours = accepted->Release();
        EXPECT_NE(ours, plat::kInvalidSocket);
    }
};

// Polls about once a millisecond for at least ten seconds, then tries once more after the last
// sleep. The predicate runs on the test's thread, so what it reads must be guarded or atomic.
template <typename Pred>
bool WaitUntil(Pred pred) {
    for (int i = 0; i < 10000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    // The i * 7 part repeats every 256 bytes, and i >> 8 shifts each such block by one: with seed
    // 1, byte 0 is 1 and byte 256 is 2. A lost or swapped block therefore shows in a comparison.
    // Equal arguments give equal bytes, so tests call it again for the expected value.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// Records what a connection reported: "connect", data bytes, error and close texts.
class Receiver : public ITcpReceiver {
public:
    // Must be set before the peer sends, since the service thread reads it without the lock.
    std::function<void(ITcpSock*)> onData;  // runs inside the call, after recording

    void OnConnect(ITcpSock*) override { Add(L"connect"); }
    void OnDataReceived(ITcpSock* sock, std::shared_ptr<Packet> packet) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The bytes are appended to one run, so tests can compare the stream whatever the
            // sizes of the chunks it came in.
            data_.insert(data_.end(), packet->Data(), packet->Data() + packet->Size());
            ++chunks_;
        }
        changed_.notify_all();
        // Called with the mutex released, so the callback may close the socket or query this
        // receiver. WaitData can return before the callback has finished, or even started; tests
        // that depend on its effect must wait for that separately.
        if (onData) onData(sock);
    }
    void OnError(ITcpSock*, const ErrInfo& err) override { Add(L"error: " + err.GetErrStr()); }
    void OnClose(ITcpSock*, const ErrInfo& err) override { Add(L"close: " + err.GetErrStr()); }

    // Matches the start of an event's text, and events already recorded count too. The prefix
    // "close: " thus accepts any reason; false means that none came in time.
    bool WaitEvent(const std::wstring& prefix) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLong, [&] {
            for (const auto& e : events_)
                if (e.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }
    // Waits for at least n bytes in total since construction, not for n new ones.
    bool WaitData(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLong, [&] { return data_.size() >= n; });
    }
    std::vector<std::wstring> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<uint8_t> Data() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }
    size_t Chunks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return chunks_;
    }

private:
    void Add(std::wstring e) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(std::move(e));
        }
        changed_.notify_all();
    }
    // Guards the events, the data and the chunk count, which the service thread writes while the
    // test reads them.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::wstring> events_;
    std::vector<uint8_t> data_;
    size_t chunks_ = 0;
};

// Fault seam for the socket under test (target): records the length of every send attempt; the
// next sends can be cut short, made to fail with a code, and receives can fail with a code. The
// test peer's own calls pass untouched.
class Faults : public plat::ITcpFaults {
public:
    // The seam is one pointer for the whole process, so only one Faults may exist at a time; the
    // destructor takes it out again.
    Faults() { plat::SetTcpFaults(this); }
    ~Faults() override { plat::SetTcpFaults(nullptr); }
    // The length is both input and output: it is recorded as asked for, then lowered to the cut.
    // Zero as the result lets the send go ahead, and another value makes it fail with that code.
    unsigned OnSend(plat::SocketHandle h, size_t& len) override {
        if (h != target) return 0;
        std::lock_guard<std::mutex> lock(mutex_);
        attempts.push_back(len);
        if (!cuts.empty()) {
            if (len > cuts.front()) len = cuts.front();
            // A cut is used up even when the send was shorter than it, so the list must have an
            // entry for each send up to the last one to be cut.
            cuts.erase(cuts.begin());
        }
        return sendCode;
    }
    unsigned OnRecv(plat::SocketHandle h) override { return h == target ? recvCode.load() : 0; }
    std::vector<size_t> Attempts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return attempts;
    }
    // Guards attempts, cuts and sendCode. A test must hold it to change them while the service
    // thread runs; recvCode and target are atomic because they are read without it.
    std::mutex mutex_;
    std::vector<size_t> attempts;
    std::vector<size_t> cuts;  // consumed one per send
    unsigned sendCode = 0;
    std::atomic<unsigned> recvCode{0};
    std::atomic<plat::SocketHandle> target{plat::kInvalidSocket};
};

void ExpectOk(ErrInfo err) {
    EXPECT_TRUE(err.IsOk()) << err.ToString();
    err.SetChecked();
}

// Compares only the start of the text, so a message may end in details that vary by system.
void ExpectError(ErrInfo err, const std::wstring& text, unsigned type) {
    EXPECT_FALSE(err.IsOk());
    EXPECT_EQ(err.GetErrStr().substr(0, text.size()), text) << err.ToString();
    EXPECT_EQ(err.GetErrType(), type);
    err.SetChecked();
}

TcpSock* Impl(const std::shared_ptr<ITcpSock>& s) {
    return dynamic_cast<TcpSock*>(s.get());
}

class TcpSockTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture_.Log()->SetEntriesPerMinute(0);
        mgr_ = std::make_unique<NetManager>(L"tcp", true);
        mgr_->SetWaitTimeout(50);
    }
    // An incoming socket on the manager for one end of a fresh pair, as the listening socket makes it.
    std::shared_ptr<TcpSock> Incoming(Pair& pair, ITcpReceiver* receiver, uint32_t sendChunk = 8192) {
        TcpSockInfo info;
        info.Receiver = receiver;
        info.SendChunkSize = sendChunk;
        // The socket takes over the handle. The number stays in pair.ours, where tests use it to
        // aim the fault seam.
        auto s = std::make_shared<TcpSock>(*mgr_, pair.ours, info);
        // These two steps stand in for Open, which an accepted handle doesn't go through.
        mgr_->AddSocketToService(s);
        EXPECT_TRUE(mgr_->PostOpenSetup(s.get()));
        return s;
    }
    // Returns once Open has succeeded, which may be before the connection is made; callers wait
    // for the "connect" event.
    std::shared_ptr<ITcpSock> Outgoing(const SockAddr& peer, ITcpReceiver* receiver) {
        auto s = mgr_->CreateTcpSock();
        TcpSockInfo info;
        info.PeerAddr = peer;
        info.Receiver = receiver;
        ExpectOk(s->Open(info));
        return s;
    }

    // Receivers outlive the manager, which may still report to them while it stops.
    Receiver& NewReceiver() { return receivers_.emplace_back(); }

    LogCapture capture_;
    // A deque keeps references to its elements valid when more are added at the end, and sockets
    // hold pointers to these receivers.
    std::deque<Receiver> receivers_;
    // Declared last so that it is destroyed first, while the receivers and the log capture still
    // exist.
    std::unique_ptr<NetManager> mgr_;
};

}  // namespace

TEST_F(TcpSockTest, OpenRefusalsLeaveTheSocketAsItWas) {
    auto s = mgr_->CreateTcpSock();
    EXPECT_EQ(s->GetState(), TcpState::Disconnected);
    ExpectError(s->Open(TcpSockInfo()), L"outgoing TCP connection: undefined address", 1);
    EXPECT_FALSE(s->IsOpen());
    // The temporary vector lives until the end of the whole statement, so its pointer is good
    // during the call.
    ExpectError(s->Send(Bytes(4).data(), 4), L"TCP send failure : Socket is not open", 3);

    // Open on an open connection is refused and changes neither its receiver nor its queue.
    Listener listener;
    Receiver& receiver = NewReceiver();
    auto c = Outgoing(listener.Addr(), &receiver);
    auto far = listener.Accept();
    ASSERT_TRUE(far);
    ASSERT_TRUE(receiver.WaitEvent(L"connect"));
    TcpSockInfo other;
    other.PeerAddr = listener.Addr();
    // A value unlike the default 8192, so that settings overwritten before the refusal would show
    // up below.
    other.SendChunkSize = 1;
    ExpectError(c->Open(other), L"outgoing TCP connection: can not open socket", 3);
    EXPECT_EQ(c->GetSettings().Receiver, &receiver);
    EXPECT_EQ(c->GetSettings().SendChunkSize, 8192u);
    ExpectOk(c->Send(Bytes(100).data(), 100));
    std::vector<uint8_t> got;
    ASSERT_TRUE(far->RecvAll(100, got));
    EXPECT_EQ(got, Bytes(100));
}

TEST_F(TcpSockTest, ConnectExchangeAndSendBeforeConnectRefused) {
    Listener listener;
    Receiver& receiver = NewReceiver();
    // With the service thread stopped the Connect event cannot arrive yet.
    mgr_->Stop();
    auto s = mgr_->CreateTcpSock();
    TcpSockInfo info;
    info.PeerAddr = listener.Addr();
    info.Receiver = &receiver;
    ExpectOk(s->Open(info));
    // The system may already have completed the loopback handshake, but the state changes only
    // when the service thread handles the event.
    EXPECT_EQ(s->GetState(), TcpState::Connecting);
    ExpectError(s->Send(Bytes(10).data(), 10), L"TCP send failure : Socket is not connected yet", 3);
    // A refused send must leave nothing behind that would go out once the connection is made.
    EXPECT_EQ(s->GetQueueSize(), 0u);

    ASSERT_TRUE(mgr_->Start());
    auto far = listener.Accept();
    ASSERT_TRUE(far);
    ASSERT_TRUE(receiver.WaitEvent(L"connect"));
    EXPECT_EQ(s->GetState(), TcpState::Connected);
    // A default time_point stands for "never connected".
    EXPECT_NE(Impl(s)->GetConnectTime(), std::chrono::steady_clock::time_point{});

    // At 8192 bytes a chunk this makes 13 packets, 12 full ones and one of 1696 bytes, which must
    // arrive in order.
    const auto out = Bytes(100000, 3);
    ExpectOk(s->Send(out.data(), out.size()));
    std::vector<uint8_t> got;
    ASSERT_TRUE(far->RecvAll(out.size(), got));
    EXPECT_EQ(got, out);

    const auto in = Bytes(50000, 9);
    ASSERT_TRUE(far->SendAll(in));
    ASSERT_TRUE(receiver.WaitData(in.size()));
    EXPECT_EQ(receiver.Data(), in);
    EXPECT_EQ(receiver.Events(), std::vector<std::wstring>{L"connect"});
}

TEST_F(TcpSockTest, RefusedConnectEndsInCloseNotConnect) {
    uint16_t port = 0;
    { port = Listener().Port(); }  // a port where nobody listens any more
    Receiver& receiver = NewReceiver();
    auto s = Outgoing(SockAddr(L"127.0.0.1", port), &receiver);
    ASSERT_TRUE(receiver.WaitEvent(L"close: "));
    // A refused connect is reported by OnClose alone, with neither OnConnect nor OnError before
    // it.
    EXPECT_EQ(receiver.Events(), std::vector<std::wstring>{L"close: TCP socket disconnected"});
    // The receiver hears of the close while the socket is still closing: wait for it to finish.
    for (int i = 0; i < 5000 && (s->IsOpen() || mgr_->GetNumSockets() != 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(s->GetState(), TcpState::Disconnected);
    EXPECT_FALSE(s->IsOpen());
    EXPECT_EQ(mgr_->GetNumSockets(), 0u);
}

TEST_F(TcpSockTest, SendChunksPartialSendsAndKeepsTheCallersPacket) {
    Faults faults;
    // With the service thread stopped nothing leaves the queue, so its length and the later send
    // sizes can be predicted.
    mgr_->Stop();
    Pair pair;
    faults.target = pair.ours;
    Receiver& receiver = NewReceiver();
    auto s = Incoming(pair, &receiver);
    EXPECT_EQ(s->GetState(), TcpState::Connected);

    const auto data = Bytes(20000);
    ExpectOk(s->Send(data.data(), data.size()));
    // 20000 bytes are split into 8192, 8192 and 3616.
    EXPECT_EQ(s->GetQueueSize(), 3u);
    const auto shared = Bytes(8192, 5);
    auto packet = std::shared_ptr<Packet>(Packet::Create(shared.size()));
    packet->Resize(shared.size());
    std::memcpy(packet->Data(), shared.data(), shared.size());
    {
        std::lock_guard<std::mutex> lock(faults.mutex_);
        // The first 8192 are cut to 3000, leaving 5192 to retry. The three cuts of 8192 change
        // nothing, and the last one cuts the shared packet to 1000, leaving 7192.
        faults.cuts = {3000, 8192, 8192, 8192, 1000};  // the first chunk and the shared packet go out in part
    }
    ExpectOk(s->Send(packet));
    // A null pointer with length 0 is accepted and queues nothing, so the count below is 3 + 1 =
    // 4.
    ExpectOk(s->Send(static_cast<const void*>(nullptr), 0));
    EXPECT_EQ(s->GetQueueSize(), 4u);

    ASSERT_TRUE(mgr_->Start());
    std::vector<uint8_t> got;
    ASSERT_TRUE(pair.theirs.RecvAll(data.size() + shared.size(), got));
    std::vector<uint8_t> expected = data;
    expected.insert(expected.end(), shared.begin(), shared.end());
    EXPECT_EQ(got, expected);
    // 8192, 8192 and 3616-byte chunks; the rest of a short send is sent next, before later packets.
    const std::vector<size_t> attempts = {8192, 5192, 8192, 3616, 8192, 7192};
    EXPECT_EQ(faults.Attempts(), attempts);
    // The caller may still be using the packet, so the progress of a partial send must not be kept
    // by trimming it.
    EXPECT_EQ(packet->Size(), shared.size());
    EXPECT_EQ(std::vector<uint8_t>(packet->Data(), packet->Data() + packet->Size()), shared);
    EXPECT_EQ(receiver.Events(), std::vector<std::wstring>{}) << "an incoming socket never reports OnConnect";
}

TEST_F(TcpSockTest, WouldBlockKeepsTheQueueUntilTheSocketCanSendAgain) {
    Faults faults;
    mgr_->Stop();
    Pair pair;
    faults.target = pair.ours;
    auto s = Incoming(pair, nullptr);
    // Set without the lock, which is possible only because the service thread is stopped here.
    faults.sendCode = os::ErrorWouldBlock;
    ExpectOk(s->Send(Bytes(10).data(), 10));
    ASSERT_TRUE(mgr_->Start());
    // The blocked packet stays queued and is tried again when the socket reports it can send.
    ASSERT_TRUE(WaitUntil([&] { return faults.Attempts().size() >= 2; }));
    // Would-block is a reason to wait, not an error, so the connection must stay open.
    EXPECT_TRUE(s->IsOpen());
    {
        std::lock_guard<std::mutex> lock(faults.mutex_);
        faults.sendCode = 0;
    }
    std::vector<uint8_t> got;
    ASSERT_TRUE(pair.theirs.RecvAll(10, got));
    EXPECT_EQ(got, Bytes(10));
}

TEST_F(TcpSockTest, PeerCloseDeliversEveryByteThenCloses) {
    // The close comes after data of several sizes; none of it may be lost whichever event is first.
    for (size_t n : {size_t(1), size_t(5000), size_t(300000)}) {
        Pair pair;
        Receiver& receiver = NewReceiver();
        auto s = Incoming(pair, &receiver);
        // The seed is n cut to 8 bits (1, 136 and 224), so each round has its own pattern.
        const auto bytes = Bytes(n, static_cast<uint8_t>(n));
        ASSERT_TRUE(pair.theirs.SendAll(bytes));
        pair.theirs.Close();
        ASSERT_TRUE(receiver.WaitEvent(L"close: TCP socket disconnected")) << n;
        // Compared without a further wait: the close must be the last call, so all the data has to
        // be there by now.
        EXPECT_EQ(receiver.Data(), bytes) << n;
        EXPECT_EQ(receiver.Events().size(), 1u);
        // OnClose is called before the socket has finished closing, so the end state has to be
        // polled for.
        EXPECT_TRUE(WaitUntil([&] { return !s->IsOpen(); }));
        EXPECT_EQ(s->GetState(), TcpState::Disconnected);
    }
}

TEST_F(TcpSockTest, ReadAndSendErrorsReachTheReceiverAndClose) {
    Faults faults;
    {
        Pair pair;
        faults.target = pair.ours;
        Receiver& receiver = NewReceiver();
        // Set before the socket enters service, so its very first read fails; the peer doesn't
        // have to send anything.
        faults.recvCode = ECONNRESET;
        auto s = Incoming(pair, &receiver);
        ASSERT_TRUE(receiver.WaitEvent(L"close: "));
        // A read error reaches the receiver as a close with the reason in its text. A send error,
        // in the second half of the test, comes as OnError with no OnClose after it.
        EXPECT_EQ(receiver.Events(), std::vector<std::wstring>{L"close: TCP socket disconnected; read error detected"});
        EXPECT_TRUE(capture_.WaitFor(L"): receive error : errno == " + std::to_wstring(ECONNRESET)));
        EXPECT_TRUE(WaitUntil([&] { return !s->IsOpen(); }));
        faults.recvCode = 0;
    }
    {
        Pair pair;
        faults.target = pair.ours;
        Receiver& receiver = NewReceiver();
        auto s = Incoming(pair, &receiver);
        {
            std::lock_guard<std::mutex> lock(faults.mutex_);
            faults.sendCode = EPIPE;
        }
        // Send only queues the data, so it reports success; the failure comes later from the
        // service thread.
        ExpectOk(s->Send(Bytes(10).data(), 10));
        ASSERT_TRUE(receiver.WaitEvent(L"error: "));
        EXPECT_EQ(receiver.Events(), std::vector<std::wstring>{L"error: Can't send TCP data"});
        EXPECT_TRUE(WaitUntil([&] { return !s->IsOpen(); }));
        std::lock_guard<std::mutex> lock(faults.mutex_);
        faults.sendCode = 0;
    }
}

TEST_F(TcpSockTest, BadSendArgumentsAreRefused) {
    Pair pair;
    auto s = Incoming(pair, nullptr);
    // Null is refused only together with a length above zero. The casts in these calls choose
    // between the overloads for raw bytes, one packet and an array of packets.
    ExpectError(s->Send(static_cast<const void*>(nullptr), 5), L"TCP send failure : no data to send", 3);
    ExpectError(s->Send(std::shared_ptr<Packet>()), L"TCP send failure : no packet to send", 3);
    ExpectError(s->Send(static_cast<const std::shared_ptr<Packet>*>(nullptr), 2), L"TCP send failure : no packet", 3);
    EXPECT_EQ(s->GetQueueSize(), 0u);
}

TEST_F(TcpSockTest, ChunksWithoutReceiverAreDroppedWithALine) {
    Pair pair;
    auto s = Incoming(pair, nullptr);
    ASSERT_TRUE(pair.theirs.SendAll(Bytes(10)));
    EXPECT_TRUE(capture_.WaitFor(L"SockManager is not initialized; can't call OnDataReceived()"));
}

TEST_F(TcpSockTest, CloseDetachesTheReceiverAndMayBeCalledFromIt) {
    Pair pair;
    Receiver& receiver = NewReceiver();
    auto s = Incoming(pair, &receiver);
    receiver.onData = [](ITcpSock* sock) { sock->Close(); };
    ASSERT_TRUE(pair.theirs.SendAll(Bytes(10)));
    ASSERT_TRUE(receiver.WaitData(10));
    // The peer sees the end only after the callback has called Close, which the wait for data
    // alone doesn't guarantee.
    ASSERT_TRUE(pair.theirs.SeesEnd());
    EXPECT_EQ(s->GetState(), TcpState::Disconnected);
    EXPECT_FALSE(s->IsOpen());
    EXPECT_EQ(s->GetQueueSize(), 0u);
    // Close clears the receiver in the settings, so later events have nobody to call.
    EXPECT_EQ(s->GetSettings().Receiver, nullptr);
    EXPECT_EQ(receiver.Events(), std::vector<std::wstring>{}) << "no call reaches the receiver after Close";
    EXPECT_EQ(receiver.Chunks(), 1u);
    EXPECT_FALSE(capture_.Contains(L"receive error")) << "no read on the closed handle";
}

TEST_F(TcpSockTest, ReopenAfterCloseIsServicedAgain) {
    Listener listener;
    Receiver& first = NewReceiver();
    auto s = Outgoing(listener.Addr(), &first);
    ASSERT_TRUE(first.WaitEvent(L"connect"));
    auto far = listener.Accept();
    ASSERT_TRUE(far);
    s->Close();
    // Checked without polling: when Close returns, the manager no longer counts the socket.
    EXPECT_EQ(mgr_->GetNumSockets(), 0u);
    // A new receiver, because the "connect" already recorded in the first one would satisfy the
    // wait at once.
    Receiver& second = NewReceiver();
    TcpSockInfo info;
    info.PeerAddr = listener.Addr();
    info.Receiver = &second;
    ExpectOk(s->Open(info));
    EXPECT_EQ(mgr_->GetNumSockets(), 1u);
    // The listener need not accept this second connection, as the system completes the handshake
    // by itself.
    ASSERT_TRUE(second.WaitEvent(L"connect"));
}

TEST_F(TcpSockTest, ReceiverDestroyingTheManagerEndsTheThreadSafely) {
    mgr_.reset();
    // A raw pointer, because the callback below deletes the manager; the fixture's own manager is
    // already gone.
    auto* mgr = new NetManager(L"doomed", true);
    Pair pair;
    Receiver& receiver = NewReceiver();
    TcpSockInfo info;
    info.Receiver = &receiver;
    auto s = std::make_shared<TcpSock>(*mgr, pair.ours, info);
    mgr->AddSocketToService(s);
    ASSERT_TRUE(mgr->PostOpenSetup(s.get()));
    std::atomic<bool> destroyed{false};
    receiver.onData = [&](ITcpSock*) {
        // This runs on the manager's own service thread, inside its call to the receiver. The
        // destructor therefore can't wait for that thread to end, and the thread must not touch
        // the manager once the callback returns.
        delete mgr;
        destroyed = true;
    };
    ASSERT_TRUE(pair.theirs.SendAll(Bytes(10)));
    ASSERT_TRUE(receiver.WaitData(10));
    // The data is recorded before the callback runs, so the end of the delete is awaited through
    // the flag.
    for (int i = 0; i < 10000 && !destroyed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(destroyed);
    // The test still holds the socket after its manager is gone; the manager must have closed it,
    // and the peer sees that as the end of the stream.
    EXPECT_FALSE(s->IsOpen());
    ASSERT_TRUE(pair.theirs.SeesEnd());
}
