// Tests of the platform UDP socket calls on loopback: port-0 binds, delivery with the sender,
// oversized datagrams refused without losing the next one, error codes, the broadcast option, a send to
// a closed port that leaves the next receive alone, the room for waiting datagrams, and the fault seam.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/Address.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "platform/SysError.h"

namespace {

using plat::SocketHandle;

struct Addr {
    uint8_t b[16] = {};
};

Addr MakeAddr(const wchar_t* ip, uint16_t port) {
    Addr a;
    a.b[0] = plat::kAddressFamilyIpv4 & 0xFF;
    a.b[1] = plat::kAddressFamilyIpv4 >> 8;
    a.b[2] = static_cast<uint8_t>(port >> 8);
    a.b[3] = static_cast<uint8_t>(port & 0xFF);
    EXPECT_TRUE(plat::ParseIpv4(ip, a.b + 4));
    return a;
}

uint16_t PortOf(const Addr& a) {
    return static_cast<uint16_t>((a.b[2] << 8) | a.b[3]);
}

// A UDP socket bound to 127.0.0.1 on a port the system chose; closed at the end of the test.
struct BoundSocket {
    SocketHandle h = plat::kInvalidSocket;
    Addr local;
    BoundSocket() {
        EXPECT_EQ(plat::UdpSocketCreate(h), 0);
        Addr any = MakeAddr(L"127.0.0.1", 0);
        EXPECT_EQ(plat::SocketBind(h, any.b), 0);
        EXPECT_EQ(plat::SocketLocalAddr(h, local.b), 0);
    }
    ~BoundSocket() {
        if (h != plat::kInvalidSocket) plat::SocketClose(h);
    }
};

// Receives one datagram, retrying would-block a bounded number of times (loopback delivery is
// immediate in practice, so this only absorbs scheduling).
unsigned RecvOne(SocketHandle h, std::vector<uint8_t>& buf, size_t& got, Addr& from) {
    for (int i = 0; i < 5000; ++i) {
        unsigned rc = plat::SocketRecvFrom(h, buf.data(), buf.size(), got, from.b);
        if (!os::IsWouldBlock(rc)) return rc;
        plat::SleepMicroseconds(200);
    }
    return os::ErrorWouldBlock;
}

}  // namespace

TEST(PlatformSocket, PortZeroBindGetsASystemPortAndReceives) {
    BoundSocket rx;
    ASSERT_NE(PortOf(rx.local), 0);
    BoundSocket tx;
    const char payload[] = "hello";
    ASSERT_EQ(plat::SocketSendTo(tx.h, payload, 5, rx.local.b), 0);
    std::vector<uint8_t> buf(1472);
    size_t got = 0;
    Addr from;
    ASSERT_EQ(RecvOne(rx.h, buf, got, from), 0);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::memcmp(buf.data(), payload, 5), 0);
    EXPECT_EQ(PortOf(from), PortOf(tx.local));
    EXPECT_EQ(std::memcmp(from.b + 4, tx.local.b + 4, 4), 0);
}

TEST(PlatformSocket, DeliveryTableBySize) {
    BoundSocket rx, tx;
    struct Case {
        size_t len;
        bool delivered;
    };
    // 0 and the full buffer arrive; one byte over the buffer is refused as message-too-long and the
    // datagram after it still arrives intact.
    const Case cases[] = {{0, true}, {1, true}, {1472, true}, {1473, false}, {2000, false}, {7, true}};
    std::vector<uint8_t> out(2000);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
    for (const Case& c : cases) ASSERT_EQ(plat::SocketSendTo(tx.h, out.data(), c.len, rx.local.b), 0) << c.len;
    std::vector<uint8_t> buf(1472);
    for (const Case& c : cases) {
        size_t got = 99;
        Addr from;
        unsigned rc = RecvOne(rx.h, buf, got, from);
        if (c.delivered) {
            ASSERT_EQ(rc, 0) << c.len;
            EXPECT_EQ(got, c.len);
            EXPECT_EQ(std::memcmp(buf.data(), out.data(), c.len), 0) << c.len;
        } else {
            EXPECT_TRUE(os::IsErrorMessageTooLong(rc)) << c.len << " rc=" << rc;
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(plat::GetLastSocketError(), rc);
        }
    }
    size_t got = 0;
    Addr from;
    EXPECT_TRUE(os::IsWouldBlock(plat::SocketRecvFrom(rx.h, buf.data(), buf.size(), got, from.b)));
}

// The query tells whether a datagram waits without taking it: true while one or more wait, false once
// the last has been received.
TEST(PlatformSocket, DatagramWaitingAnswersWithoutReceiving) {
    BoundSocket rx, tx;
    const auto waiting = [&] {
        for (int i = 0; i < 5000; ++i) {
            if (plat::SocketDatagramWaiting(rx.h)) return true;
            plat::SleepMicroseconds(200);
        }
        return false;
    };
    EXPECT_FALSE(plat::SocketDatagramWaiting(rx.h));
    const char payload[] = "first second";
    ASSERT_EQ(plat::SocketSendTo(tx.h, payload, 5, rx.local.b), 0);
    ASSERT_EQ(plat::SocketSendTo(tx.h, payload + 6, 6, rx.local.b), 0);
    std::vector<uint8_t> buf(1472);
    for (size_t len : {5u, 6u}) {
        ASSERT_TRUE(waiting()) << "before the datagram of " << len << " bytes";
        size_t got = 0;
        Addr from;
        ASSERT_EQ(RecvOne(rx.h, buf, got, from), 0);
        EXPECT_EQ(got, len);
    }
    EXPECT_FALSE(plat::SocketDatagramWaiting(rx.h));
}

TEST(PlatformSocket, ErrorsCarryTheSystemCode) {
    BoundSocket a;
    // A second bind to the same address and port is refused by the system.
    SocketHandle b = plat::kInvalidSocket;
    ASSERT_EQ(plat::UdpSocketCreate(b), 0);
    unsigned rc = plat::SocketBind(b, a.local.b);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(plat::GetLastSocketError(), rc);
    EXPECT_EQ(plat::SocketClose(b), 0);

    uint8_t byte = 0;
    size_t got = 0;
    Addr from;
    EXPECT_NE(plat::SocketSendTo(plat::kInvalidSocket, &byte, 1, a.local.b), 0);
    EXPECT_NE(plat::SocketRecvFrom(plat::kInvalidSocket, &byte, 1, got, from.b), 0);
    EXPECT_NE(plat::SocketClose(plat::kInvalidSocket), 0);
}

// A socket that asked for a larger receive buffer keeps that many datagrams waiting unread; the
// system's default keeps fewer on the systems we build for (Linux 208 KB, Windows 64 KB).
TEST(PlatformSocket, ALargerReceiveBufferKeepsMoreDatagramsWaiting) {
    constexpr uint32_t kAsked = 512 * 1024;
    constexpr int kSent = 300;
    const std::vector<uint8_t> datagram(1164, 0x5A);  // one block of a stereo 24-bit stream
    std::vector<uint8_t> buf(1472);
    const auto keptOf = [&](BoundSocket& rx) {
        BoundSocket tx;
        for (int i = 0; i < kSent; ++i) {
            unsigned rc = plat::SocketSendTo(tx.h, datagram.data(), datagram.size(), rx.local.b);
            for (int tries = 0; os::IsWouldBlock(rc) && tries < 1000; ++tries) {
                plat::SleepMicroseconds(100);
                rc = plat::SocketSendTo(tx.h, datagram.data(), datagram.size(), rx.local.b);
            }
            EXPECT_EQ(rc, 0u) << "datagram " << i;
        }
        // Loopback queues a datagram before its send returns: what is kept waits already.
        int kept = 0;
        size_t got = 0;
        Addr from;
        while (plat::SocketRecvFrom(rx.h, buf.data(), buf.size(), got, from.b) == 0) ++kept;
        return kept;
    };

    BoundSocket plain;
    uint32_t plainSize = 0;
    ASSERT_EQ(plat::SocketRecvBufferSize(plain.h, plainSize), 0u);
    const int plainKept = keptOf(plain);

    BoundSocket large;
    ASSERT_EQ(plat::SocketSetRecvBufferSize(large.h, kAsked), 0u);
    uint32_t granted = 0;
    ASSERT_EQ(plat::SocketRecvBufferSize(large.h, granted), 0u);
    EXPECT_GT(granted, plainSize);
    if (granted < kAsked) GTEST_SKIP() << "the system grants only " << granted << " bytes (net.core.rmem_max)";
    EXPECT_EQ(keptOf(large), kSent) << "the default of " << plainSize << " bytes kept " << plainKept;

    EXPECT_NE(plat::SocketSetRecvBufferSize(plat::kInvalidSocket, kAsked), 0u);
}

TEST(PlatformSocket, BroadcastNeedsTheOption) {
    // A socket bound to the wildcard address hears the loopback network's broadcast address.
    SocketHandle rx = plat::kInvalidSocket;
    ASSERT_EQ(plat::UdpSocketCreate(rx), 0);
    Addr any = MakeAddr(L"0.0.0.0", 0), rxLocal;
    ASSERT_EQ(plat::SocketBind(rx, any.b), 0);
    ASSERT_EQ(plat::SocketLocalAddr(rx, rxLocal.b), 0);
    BoundSocket tx;
    const Addr bcast = MakeAddr(L"127.255.255.255", PortOf(rxLocal));
    uint8_t byte = 1;
    const unsigned refused = plat::SocketSendTo(tx.h, &byte, 1, bcast.b);
    EXPECT_NE(refused, 0);
    EXPECT_FALSE(os::IsWouldBlock(refused)) << refused;

    ASSERT_EQ(plat::SocketSetBroadcast(tx.h, true), 0);
    byte = 2;
    ASSERT_EQ(plat::SocketSendTo(tx.h, &byte, 1, bcast.b), 0);
    ASSERT_EQ(plat::SocketSetBroadcast(tx.h, false), 0);
    EXPECT_EQ(plat::SocketSendTo(tx.h, &byte, 1, bcast.b), refused);

    // Only the datagram sent with the option arrived.
    std::vector<uint8_t> buf(16);
    size_t got = 0;
    Addr from;
    ASSERT_EQ(RecvOne(rx, buf, got, from), 0);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(buf[0], 2);
    EXPECT_TRUE(os::IsWouldBlock(plat::SocketRecvFrom(rx, buf.data(), buf.size(), got, from.b)));
    EXPECT_EQ(plat::SocketClose(rx), 0);
}

// Sends one byte from `h` to `closed` and gives the system's "port unreachable" answer time to come
// back over loopback, then has `peer` send one byte to `h`.
void SendToClosedThenFromPeer(SocketHandle h, const Addr& closed, SocketHandle peer, const Addr& to) {
    uint8_t byte = 7;
    ASSERT_EQ(plat::SocketSendTo(h, &byte, 1, closed.b), 0);
    plat::SleepMicroseconds(20000);
    ASSERT_EQ(plat::SocketSendTo(peer, &byte, 1, to.b), 0);
}

TEST(PlatformSocket, ASendToAClosedPortDoesNotFailTheNextReceive) {
    // The system may answer a datagram to a port nobody listens on with an "unreachable" report. An
    // unconnected socket has no connection that could be refused: a new socket's next receive still
    // gets the datagram that comes, and its sends go on.
    Addr closed;
    {
        BoundSocket gone;
        closed = gone.local;
    }
    BoundSocket peer;
    std::vector<uint8_t> buf(16);
    size_t got = 0;
    Addr from;

    // With the reports asked for, the system's answer shows: the next receive fails with it, and the
    // datagram that came is still there for the receive after.
    bool reported = false;
    {
        BoundSocket reporting;
        ASSERT_EQ(plat::UdpSocketSetUnreachableReports(reporting.h, true), 0);
        SendToClosedThenFromPeer(reporting.h, closed, peer.h, reporting.local);
        unsigned rc = RecvOne(reporting.h, buf, got, from);
        if (rc != 0) {
            reported = true;
            EXPECT_TRUE(os::IsErrorPortUnreachable(rc)) << rc;
            rc = RecvOne(reporting.h, buf, got, from);
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(PortOf(from), PortOf(peer.local));
    }

    BoundSocket rx;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        SendToClosedThenFromPeer(rx.h, closed, peer.h, rx.local);
        ASSERT_EQ(RecvOne(rx.h, buf, got, from), 0);
        EXPECT_EQ(got, 1u);
        EXPECT_EQ(PortOf(from), PortOf(peer.local));
        EXPECT_TRUE(os::IsWouldBlock(plat::SocketRecvFrom(rx.h, buf.data(), buf.size(), got, from.b)));
    }
    // Switching the reports off is a request the system takes, also on a socket that has them off.
    EXPECT_EQ(plat::UdpSocketSetUnreachableReports(rx.h, false), 0);
#if defined(__linux__)
    EXPECT_TRUE(reported) << "Linux reports an unreachable port to an unconnected socket that asked for it";
#endif
    if (!reported)
        GTEST_SKIP() << "this system reports no unreachable port to an unconnected socket even when asked to, so "
                        "a new socket's receives cannot be shown to be spared that report here";
}

namespace {
struct InjectWouldBlock : plat::ISocketFaults {
    int sends = 0;
    int recvs = 0;
    unsigned OnSendTo(plat::SocketHandle, size_t) override { return sends-- > 0 ? os::ErrorWouldBlock : 0; }
    unsigned OnRecvFrom(plat::SocketHandle) override { return recvs-- > 0 ? os::ErrorWouldBlock : 0; }
};
}  // namespace

TEST(PlatformSocket, FaultSeamInjectsWouldBlockWithoutTouchingTheSystem) {
    BoundSocket rx, tx;
    InjectWouldBlock faults;
    faults.sends = 1;
    faults.recvs = 1;
    plat::SetSocketFaults(&faults);
    uint8_t byte = 42;
    EXPECT_TRUE(os::IsWouldBlock(plat::SocketSendTo(tx.h, &byte, 1, rx.local.b)));
    EXPECT_EQ(plat::SocketSendTo(tx.h, &byte, 1, rx.local.b), 0);
    std::vector<uint8_t> buf(16);
    size_t got = 0;
    Addr from;
    EXPECT_TRUE(os::IsWouldBlock(plat::SocketRecvFrom(rx.h, buf.data(), buf.size(), got, from.b)));
    plat::SetSocketFaults(nullptr);
    ASSERT_EQ(RecvOne(rx.h, buf, got, from), 0);
    EXPECT_EQ(got, 1u);
    // Only the second send reached the system.
    EXPECT_TRUE(os::IsWouldBlock(plat::SocketRecvFrom(rx.h, buf.data(), buf.size(), got, from.b)));
}
