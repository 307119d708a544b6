// Tests of the TCP listening socket over loopback with the TCP test peer as client: open errors, accepted
// connections with their settings and receiver, refusal, closing the listener, and the spread of
// connections over the slaves of a multi-thread manager with data sent at once by each client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/NetManager.h"
#include "net/NetManagerMulti.h"
#include "net/TcpListenSock.h"
#include "net/TcpSock.h"
#include "platform/Socket.h"
#include "support/LogCapture.h"
#include "support/TcpPeer.h"

using namespace Network;
using testsupport::LogCapture;

namespace {

constexpr auto kLong = std::chrono::seconds(10);

// A loopback client: the TCP test peer, connected from its construction.
struct Client : testsupport::TcpPeer {
    explicit Client(uint16_t port) { EXPECT_TRUE(Connect(port)); }
    bool Send(const std::string& text) { return SendAll(text); }
};

// Serves accepted connections: records what arrives and answers nothing.
class ConnReceiver : public ITcpReceiver {
public:
    void OnConnect(ITcpSock*) override {}
    void OnDataReceived(ITcpSock*, std::shared_ptr<Packet> p) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            data_.append(reinterpret_cast<const char*>(p->Data()), p->Size());
        }
        changed_.notify_all();
    }
    void OnError(ITcpSock*, const ErrInfo&) override {}
    void OnClose(ITcpSock*, const ErrInfo&) override {}
    bool WaitData(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLong, [&] { return data_.size() >= n; });
    }
    std::string Data() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string data_;
};

// Accepts (with one receiver per connection) or refuses, and keeps every connection it saw.
class ListenReceiver : public ITcpListenReceiver {
public:
    std::atomic<bool> refuse{false};

    ITcpReceiver* OnAccept(ITcpListenSock*, const std::shared_ptr<ITcpSock>& conn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        conns_.push_back(conn);
        ITcpReceiver* r = refuse ? nullptr : &receivers_.emplace_back();
        changed_.notify_all();
        return r;
    }
    void OnError(ITcpListenSock*, const ErrInfo& err) override { (void)err; }
    bool WaitConns(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLong, [&] { return conns_.size() >= n; });
    }
    std::shared_ptr<ITcpSock> Conn(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return conns_[i];
    }
    ConnReceiver& Receiver(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return receivers_[i];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<ITcpSock>> conns_;
    std::deque<ConnReceiver> receivers_;
};

void ExpectOk(ErrInfo err) {
    EXPECT_TRUE(err.IsOk()) << err.ToString();
    err.SetChecked();
}

uint16_t PortOf(const std::shared_ptr<ITcpListenSock>& l) {
    SockAddr bound;
    EXPECT_EQ(plat::SocketLocalAddr(dynamic_cast<TcpListenSock*>(l.get())->GetHandle(), bound.GetSockaddr()), 0u);
    return bound.GetPort();
}

class TcpListenSockTest : public ::testing::Test {
protected:
    void SetUp() override { capture_.Log()->SetEntriesPerMinute(0); }

    // A listener on 127.0.0.1 with a system port.
    std::shared_ptr<ITcpListenSock> Listen(INetManager& mgr, TcpListenSockInfo info = TcpListenSockInfo()) {
        auto l = mgr.CreateTcpListenSock();
        info.LocalAddr = SockAddr(L"127.0.0.1", 0);
        info.ListenReceiver = &listenReceiver_;
        ExpectOk(l->Open(info));
        return l;
    }

    LogCapture capture_;
    ListenReceiver listenReceiver_;  // outlives the managers below
    std::unique_ptr<INetManager> mgr_{CreateNetManager(L"srv", true, 0)};
};

}  // namespace

TEST_F(TcpListenSockTest, OpenErrors) {
    auto l = mgr_->CreateTcpListenSock();
    ErrInfo err = l->Open(TcpListenSockInfo());
    EXPECT_EQ(err.GetErrStr(), L"server socket: undefined local address for listening");
    EXPECT_EQ(err.GetErrType(), 3u);
    err.SetChecked();
    EXPECT_EQ(dynamic_cast<TcpListenSock*>(l.get())->GetHandle(), plat::kInvalidSocket);

    // A second listener on a port that is being listened on fails to bind and closes its handle.
    auto first = Listen(*mgr_);
    const uint16_t port = PortOf(first);
    TcpListenSockInfo info;
    info.LocalAddr = SockAddr(L"127.0.0.1", port);
    ErrInfo bindErr = l->Open(info);
    EXPECT_EQ(bindErr.GetErrType(), 1u);
    EXPECT_EQ(bindErr.GetErrStr().rfind(L"srv: TCP server socket -1 (", 0), 0u) << bindErr.GetErrStr();
    EXPECT_NE(
        bindErr.GetErrStr().find(L") bind() has failed; host = \"127.0.0.1:" + std::to_wstring(port) + L"\"; Error: "),
        std::wstring::npos)
        << bindErr.GetErrStr();
    bindErr.SetChecked();
    EXPECT_EQ(dynamic_cast<TcpListenSock*>(l.get())->GetHandle(), plat::kInvalidSocket);

    ErrInfo again = first->Open(info);
    EXPECT_FALSE(again.IsOk()) << "an open listener refuses a second Open";
    again.SetChecked();
}

TEST_F(TcpListenSockTest, AcceptedConnectionIsConnectedWithTheListenersSettings) {
    TcpListenSockInfo info;
    info.SendChunkSize = 3;
    info.RecvChunkSize = 4;
    auto l = Listen(*mgr_, info);
    Client client(PortOf(l));
    ASSERT_TRUE(listenReceiver_.WaitConns(1));
    auto conn = listenReceiver_.Conn(0);
    EXPECT_EQ(conn->GetState(), TcpState::Connected);
    EXPECT_EQ(conn->GetNetManager(), mgr_.get());

    // The listener attaches the receiver after OnAccept returns; the first delivery shows it has.
    ASSERT_TRUE(client.Send("hello, server"));
    ASSERT_TRUE(listenReceiver_.Receiver(0).WaitData(13));
    EXPECT_EQ(listenReceiver_.Receiver(0).Data(), "hello, server");
    const TcpSockInfo& s = conn->GetSettings();
    EXPECT_EQ(s.SendChunkSize, 3u);
    EXPECT_EQ(s.RecvChunkSize, 4u);
    EXPECT_EQ(s.LocalAddr, SockAddr(L"127.0.0.1", 0));
    EXPECT_EQ(s.Receiver, &listenReceiver_.Receiver(0));
    ExpectOk(conn->Send("reply", 5));
    EXPECT_EQ(client.Recv(5), "reply");

    // Closing the listener leaves the connection working.
    l->Close();
    EXPECT_EQ(l->GetNetManager(), mgr_.get());
    ExpectOk(conn->Send("still", 5));
    EXPECT_EQ(client.Recv(5), "still");
}

TEST_F(TcpListenSockTest, RefusedConnectionIsClosedAndTheNextIsAccepted) {
    auto l = Listen(*mgr_);
    const uint16_t port = PortOf(l);
    listenReceiver_.refuse = true;
    Client refused(port);
    ASSERT_TRUE(listenReceiver_.WaitConns(1));
    EXPECT_TRUE(refused.SeesEnd());
    EXPECT_FALSE(listenReceiver_.Conn(0)->IsOpen());
    listenReceiver_.refuse = false;
    Client accepted(port);
    ASSERT_TRUE(listenReceiver_.WaitConns(2));
    EXPECT_EQ(listenReceiver_.Conn(1)->GetState(), TcpState::Connected);
}

TEST_F(TcpListenSockTest, MultiManagerSpreadsConnectionsAndLosesNoEarlyData) {
    auto multi = std::make_unique<NetManagerMulti>(L"M", true, 2);
    auto l = Listen(*multi);
    ASSERT_EQ(l->GetNetManager(), multi->GetSlaves()[0].get());
    const uint16_t port = PortOf(l);
    // Slave 1 first (load 0 against the listener's 1000), then alternately on equal loads.
    const size_t expectedSlave[] = {1, 0, 1, 0, 1, 0};
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < std::size(expectedSlave); ++i) {
        clients.push_back(std::make_unique<Client>(port));
        // Sent at once: it may reach the connection's thread before OnAccept has returned.
        ASSERT_TRUE(clients.back()->Send("client" + std::to_string(i)));
        ASSERT_TRUE(listenReceiver_.WaitConns(i + 1));
        EXPECT_EQ(listenReceiver_.Conn(i)->GetNetManager(), multi->GetSlaves()[expectedSlave[i]].get()) << i;
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(listenReceiver_.Receiver(i).WaitData(7)) << i;
        EXPECT_EQ(listenReceiver_.Receiver(i).Data(), "client" + std::to_string(i));
    }
    multi.reset();
    for (const auto& c : clients) EXPECT_TRUE(c->SeesEnd());
}
