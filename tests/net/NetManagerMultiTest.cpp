// Tests of the multi-thread socket service manager: its slaves and their names, start and stop,
// the least-loaded choice for single and batch creation, the summed load and socket count, and
// its creation line.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/NetManager.h"
#include "net/NetManagerMulti.h"
#include "net/TcpListenSock.h"
#include "net/TcpSock.h"
#include "net/UdpSock.h"
#include "support/LogCapture.h"

using namespace Network;
using testsupport::LogCapture;

namespace {

// GoogleTest builds a new fixture for each test, so each gets its own log capture. The helpers
// look through the interface to the slaves, so tests can check where a socket landed.
class NetManagerMultiTest : public ::testing::Test {
protected:
    void SetUp() override { capture_.Log()->SetEntriesPerMinute(0); }

    // The index is not checked and must be below the slave count; the result is null if the slave
    // is not a NetManager.
    static NetManager* Slave(NetManagerMulti& m, size_t i) { return dynamic_cast<NetManager*>(m.GetSlaves()[i].get()); }
    // The index of the slave that services the socket's manager, or -1.
    static int SlaveOf(NetManagerMulti& m, INetManager* mgr) {
        // Compares addresses only and never dereferences mgr, so a null or foreign manager simply
        // gives -1.
        for (size_t i = 0; i < m.GetSlaves().size(); ++i)
            if (m.GetSlaves()[i].get() == mgr) return static_cast<int>(i);
        return -1;
    }

    LogCapture capture_;
};

}  // namespace

TEST_F(NetManagerMultiTest, SlavesAreNamedAfterTheManagerAndKnowTheirParent) {
    const struct {
        unsigned threads;
        size_t slaves;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {4, 4}};
    // Fewer than two threads are raised to two: 0 and 1 both give two slaves, while 4 gives four.
    for (const auto& c : cases) {
        NetManagerMulti m(L"M", false, c.threads);
        ASSERT_EQ(m.GetSlaves().size(), c.slaves) << c.threads;
        for (size_t i = 0; i < c.slaves; ++i) {
            NetManager* slave = Slave(m, i);
            // Stops the test here, because the next checks dereference the pointer.
            ASSERT_NE(slave, nullptr);
            EXPECT_EQ(slave->GetName(), L"M:" + std::to_wstring(i));
            EXPECT_EQ(slave->GetParent(), &m);
        }
    }
    // The factory makes a multi-thread manager from two threads on.
    std::unique_ptr<INetManager> one(CreateNetManager(L"one", false, 1));
    std::unique_ptr<INetManager> two(CreateNetManager(L"two", false, 2));
    EXPECT_NE(dynamic_cast<NetManager*>(one.get()), nullptr);
    EXPECT_NE(dynamic_cast<NetManagerMulti*>(two.get()), nullptr);
}

TEST_F(NetManagerMultiTest, StartAndStopDriveEverySlave) {
    NetManagerMulti m(L"M", false, 3);
    EXPECT_FALSE(m.IsRunning());
    EXPECT_EQ(m.GetNumSockets(), 0u);
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(Slave(m, i)->IsRunning());
    EXPECT_TRUE(m.Start());
    // Starting a running manager again must still report success.
    EXPECT_TRUE(m.Start());
    EXPECT_TRUE(m.IsRunning());
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(Slave(m, i)->IsRunning());
    m.Stop();
    // A repeated stop must be harmless.
    m.Stop();
    EXPECT_FALSE(m.IsRunning());
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(Slave(m, i)->IsRunning());
}

TEST_F(NetManagerMultiTest, SocketsGoToTheLeastLoadedSlave) {
    NetManagerMulti m(L"M", true, 2);
    std::vector<std::shared_ptr<IUdpSock>> socks;
    // Each new socket weighs 1000. Loads of 0/0 pick slave 0, 1000/0 picks slave 1, and the tie at
    // 1000/1000 goes back to the lower index, leaving 2000/1000.
    for (int i = 0; i < 3; ++i) socks.push_back(m.CreateUdpSock());
    EXPECT_EQ(SlaveOf(m, socks[0]->GetNetManager()), 0);
    EXPECT_EQ(SlaveOf(m, socks[1]->GetNetManager()), 1);
    EXPECT_EQ(SlaveOf(m, socks[2]->GetNetManager()), 0);
    EXPECT_EQ(m.GetNumSockets(), 3u);
    EXPECT_EQ(m.GetLoad(), 3000u);
    EXPECT_EQ(m.GetLeastLoadedManager(), m.GetSlaves()[1].get());
    EXPECT_EQ(m.CreateTlsSock(), nullptr);

    // A socket opened, closed and opened again with weight 500 comes back into service with it.
    UdpSockInfo info;
    info.LoadWeight = 500;
    // Two rounds are needed because a socket keeps the weight it was added with. The first Close
    // finds it unopened and leaves it in service at 1000; the second takes that 1000 out, and the
    // Open after it adds 500.
    for (int i = 0; i < 2; ++i) {
        socks[2]->Close();
        ErrInfo err = socks[2]->Open(info);
        EXPECT_TRUE(err.IsOk()) << err.ToString();
    }
    // 1000 + 500 on slave 0 and 1000 on slave 1.
    EXPECT_EQ(m.GetLoad(), 2500u);
}

TEST_F(NetManagerMultiTest, BatchesStayOnOneSlave) {
    NetManagerMulti m(L"M", true, 2);
    EXPECT_TRUE(m.CreateUdpSocks(0).empty());
    const auto batch = m.CreateUdpSocks(3);
    ASSERT_EQ(batch.size(), 3u);
    // Placement is chosen once per batch; choosing per socket would have alternated between the
    // slaves.
    for (const auto& s : batch) EXPECT_EQ(SlaveOf(m, s->GetNetManager()), 0);
    // The next batch starts on the slave that is now least loaded.
    const auto tcp = m.CreateTcpSocks(2);
    ASSERT_EQ(tcp.size(), 2u);
    for (const auto& s : tcp) EXPECT_EQ(SlaveOf(m, s->GetNetManager()), 1);
    const auto listen = m.CreateTcpListenSocks(1);
    ASSERT_EQ(listen.size(), 1u);
    // Slave 1 still carries less than slave 0 with its three UDP sockets, so it is chosen again.
    EXPECT_EQ(SlaveOf(m, listen[0]->GetNetManager()), 1);
    const auto tls = m.CreateTlsSocks(2);
    // Without TLS support a batch holds a single null whatever the count asked for, so callers
    // must test the element, not the size.
    ASSERT_EQ(tls.size(), 1u);
    EXPECT_EQ(tls[0], nullptr);
    // 3 UDP + 2 TCP + 1 listening; the empty batch and the null TLS entry add nothing.
    EXPECT_EQ(m.GetNumSockets(), 6u);
}

TEST_F(NetManagerMultiTest, CreationLineTellsTheLoggingSwitch) {
    { NetManagerMulti m(L"quiet", false, 2); }
    EXPECT_TRUE(capture_.WaitFor(L"NetManagerMulti \"quiet\" created; logging is OFF"));
    EXPECT_TRUE(capture_.WaitFor(L"NetManagerMulti \"quiet\" destroyed"));

    // Logging needs both this stream switched on and a high enough level: level 2 still gives OFF,
    // level 4 gives ON. The earlier stream state is kept to be put back at the end.
    const bool was = capture_.Log()->SetLogStreamState(L"NetManager", true);
    capture_.Log()->SetLoggingLevel(2);
    { NetManagerMulti m(L"low", false, 2); }
    EXPECT_TRUE(capture_.WaitFor(L"NetManagerMulti \"low\" created; logging is OFF"));
    capture_.Log()->SetLoggingLevel(4);
    {
        NetManagerMulti m(L"loud", false, 2);
        EXPECT_TRUE(m.IsLogEnabled());
    }
    EXPECT_TRUE(capture_.WaitFor(L"NetManagerMulti \"loud\" created; logging is ON"));
    capture_.Log()->SetLogStreamState(L"NetManager", was);
}
