// Tests of the readiness poller: auto-reset, coalescing wake and timer events, read and write
// readiness recorded once and re-armed only by the consuming call, so an unread socket never
// keeps a waiting thread busy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Address.h"
#include "platform/Clock.h"
#include "platform/Poller.h"
#include "platform/Socket.h"
#include "platform/SysError.h"

namespace {

using plat::Poller;
using WR = plat::Poller::WaitResult;

constexpr unsigned kLong = 5000;  // a generous bound for events that must come

struct Addr {
    uint8_t b[16] = {};
};

struct Udp {
    plat::SocketHandle h = plat::kInvalidSocket;
    Addr local;
    Udp() {
        EXPECT_EQ(plat::UdpSocketCreate(h), 0);
        Addr any;
        any.b[0] = plat::kAddressFamilyIpv4;
        EXPECT_TRUE(plat::ParseIpv4(L"127.0.0.1", any.b + 4));
        EXPECT_EQ(plat::SocketBind(h, any.b), 0);
        EXPECT_EQ(plat::SocketLocalAddr(h, local.b), 0);
    }
    ~Udp() {
        if (h != plat::kInvalidSocket) plat::SocketClose(h);
    }
    void SendTo(const Udp& to, size_t n = 1) {
        uint8_t b = 7;
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(plat::SocketSendTo(h, &b, 1, to.local.b), 0);
    }
    unsigned Recv() {
        uint8_t buf[64];
        size_t got = 0;
        Addr from;
        return plat::SocketRecvFrom(h, buf, sizeof(buf), got, from.b);
    }
};

uint32_t Take(Poller& p, const Udp& s) {
    plat::NetEvents ev;
    EXPECT_EQ(p.TakeEvents(s.h, ev), 0);
    return ev.bits;
}

unsigned err = 0;

// Receives a datagram that is known to wait. A receive may answer would-block while datagrams
// still wait; the socket's read is then reported again, and the receive after that wait takes it.
unsigned RecvWaiting(Poller& p, const Udp& s, void* buf, size_t cap, size_t& got, Addr& from) {
    const unsigned rc = plat::SocketRecvFrom(s.h, buf, cap, got, from.b);
    if (!os::IsWouldBlock(rc) || p.Wait(kLong, err) != WR::Wake) return rc;
    Take(p, s);
    return plat::SocketRecvFrom(s.h, buf, cap, got, from.b);
}

unsigned RecvWaiting(Poller& p, const Udp& s) {
    uint8_t buf[64];
    size_t got = 0;
    Addr from;
    return RecvWaiting(p, s, buf, sizeof(buf), got, from);
}

}  // namespace

TEST(PlatformPoller, WakeIsAutoResetAndCoalesces) {
    Poller p;
    ASSERT_EQ(p.Open(), 0);
    EXPECT_EQ(p.Wait(0, err), WR::Timeout);
    for (int i = 0; i < 5; ++i) p.Wake();
    EXPECT_EQ(p.Wait(kLong, err), WR::Wake);
    EXPECT_EQ(p.Wait(0, err), WR::Timeout);

    p.SignalTimer();
    p.SignalTimer();
    EXPECT_EQ(p.Wait(kLong, err), WR::Timer);
    EXPECT_EQ(p.Wait(0, err), WR::Timeout);

    // Both set: the wake is reported (and reset) first, the timer stays set for the next wait.
    p.SignalTimer();
    p.Wake();
    EXPECT_EQ(p.Wait(kLong, err), WR::Wake);
    EXPECT_EQ(p.Wait(kLong, err), WR::Timer);
    EXPECT_EQ(p.Wait(0, err), WR::Timeout);
}

TEST(PlatformPoller, WakeFromAnotherThreadEndsAWait) {
    Poller p;
    ASSERT_EQ(p.Open(), 0);
    std::atomic<bool> waiting{false};
    std::thread t([&] {
        while (!waiting.load()) std::this_thread::yield();
        p.Wake();
    });
    waiting = true;
    EXPECT_EQ(p.Wait(kLong * 4, err), WR::Wake);
    t.join();
}

TEST(PlatformPoller, ClosedPollerRefusesWaitAndSelect) {
    Poller p;
    EXPECT_FALSE(p.IsOpen());
    EXPECT_EQ(p.Wait(0, err), WR::Failed);
    EXPECT_NE(err, 0);
    Udp s;
    EXPECT_NE(p.Select(s.h, plat::kNetRead), 0);
    ASSERT_EQ(p.Open(), 0);
    EXPECT_TRUE(p.IsOpen());
    p.Close();
    EXPECT_FALSE(p.IsOpen());
    p.Wake();  // harmless on a closed poller
}

TEST(PlatformPoller, ReadIsRecordedOnceUntilAReceiveRearmsIt) {
    Poller p;
    ASSERT_EQ(p.Open(), 0);
    Udp rx, tx;
    ASSERT_EQ(p.Select(rx.h, plat::kNetRead), 0);
    tx.SendTo(rx, 3);
    ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
    EXPECT_EQ(Take(p, rx), plat::kNetRead);
    EXPECT_EQ(Take(p, rx), 0u);  // taking clears the record

    // Nobody reads: more datagrams arrive, yet no further event is reported.
    tx.SendTo(rx, 50);
    EXPECT_EQ(p.Wait(50, err), WR::Timeout);
    EXPECT_EQ(Take(p, rx), 0u);

    // One receive re-arms read; data is still waiting, so it is reported again.
    EXPECT_EQ(rx.Recv(), 0);
    ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
    EXPECT_EQ(Take(p, rx), plat::kNetRead);

    // Draining to would-block re-arms as well; with the queue empty nothing is reported until the
    // next datagram.
    for (int i = 1; i < 53; ++i) ASSERT_EQ(RecvWaiting(p, rx), 0u) << i;
    EXPECT_TRUE(os::IsWouldBlock(rx.Recv()));
    EXPECT_EQ(p.Wait(0, err), WR::Timeout);
    tx.SendTo(rx);
    ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
    EXPECT_EQ(Take(p, rx), plat::kNetRead);
}

// A drain may take datagrams three at a time; whatever it left behind when it stopped early is
// reported by the next wait, whether the system still holds it or the receive took it along.
TEST(PlatformPoller, ADrainStoppedEarlyIsReportedAgain) {
    Poller p;
    ASSERT_EQ(p.Open(), 0);
    Udp rx, tx;
    ASSERT_EQ(p.Select(rx.h, plat::kNetRead), 0);
    for (size_t queued : {2u, 3u, 4u}) {
        SCOPED_TRACE(queued);
        tx.SendTo(rx, queued);
        ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
        EXPECT_EQ(Take(p, rx), plat::kNetRead);
        EXPECT_EQ(rx.Recv(), 0);  // one taken, the rest left behind
        for (size_t left = queued - 1; left > 0; --left) {
            ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
            EXPECT_EQ(Take(p, rx), plat::kNetRead);
            EXPECT_EQ(rx.Recv(), 0);
        }
        EXPECT_TRUE(os::IsWouldBlock(rx.Recv()));
        EXPECT_EQ(p.Wait(0, err), WR::Timeout);
    }
}

// A drain ends when the queue is found empty; a datagram that comes after that point, even while
// the drain is still going on, is reported and read.
TEST(PlatformPoller, ADatagramAfterTheDrainIsNeverLost) {
    Poller p;
    ASSERT_EQ(p.Open(), 0);
    Udp rx, tx;
    ASSERT_EQ(p.Select(rx.h, plat::kNetRead), 0);
    for (int round = 0; round < 20; ++round) {
        tx.SendTo(rx);
        ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
        EXPECT_EQ(Take(p, rx), plat::kNetRead);
        EXPECT_EQ(rx.Recv(), 0);
        tx.SendTo(rx);  // before the receive that ends the drain
        unsigned rc = rx.Recv();
        if (os::IsWouldBlock(rc)) {
            ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
            EXPECT_EQ(Take(p, rx), plat::kNetRead);
            rc = rx.Recv();
        }
        EXPECT_EQ(rc, 0u);
        EXPECT_TRUE(os::IsWouldBlock(rx.Recv()));
        // A report left over from the second datagram at most costs one more pass.
        if (p.Wait(0, err) == WR::Wake) {
            EXPECT_TRUE(os::IsWouldBlock(rx.Recv()));
        }
        EXPECT_EQ(p.Wait(0, err), WR::Timeout);
    }
}

// Two datagrams that came together (a request's acknowledgement and its reply) are taken by one
// receive that finds the queue empty behind them: the drain ends after the second without asking
// the system again, and a datagram that came after that receive is left to the next wait's report.
TEST(PlatformPoller, AShortBatchEndsTheDrainAfterTheDatagramsItTookAlong) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows takes one datagram per read record; no receive takes any along";
#endif
    Poller p;
    ASSERT_EQ(p.Open(), 0);
    Udp rx, tx;
    ASSERT_EQ(p.Select(rx.h, plat::kNetRead), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        tx.SendTo(rx, 2);
        ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
        EXPECT_EQ(Take(p, rx), plat::kNetRead);
        EXPECT_EQ(rx.Recv(), 0u);  // takes both
        tx.SendTo(rx);             // comes after that receive
        EXPECT_EQ(rx.Recv(), 0u);  // the second, held
        EXPECT_TRUE(os::IsWouldBlock(rx.Recv()));
        ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
        EXPECT_EQ(Take(p, rx), plat::kNetRead);
        EXPECT_EQ(rx.Recv(), 0u);
        EXPECT_TRUE(os::IsWouldBlock(rx.Recv()));
        EXPECT_EQ(p.Wait(0, err), WR::Timeout);
    }
}

// An oversized datagram is refused also when a receive took it along behind a good one.
TEST(PlatformPoller, AnOversizedDatagramTakenAlongIsRefused) {
    Poller p;
    ASSERT_EQ(p.Open(), 0);
    Udp rx, tx;
    ASSERT_EQ(p.Select(rx.h, plat::kNetRead), 0);
    uint8_t big[200] = {};
    ASSERT_EQ(plat::SocketSendTo(tx.h, big, 10, rx.local.b), 0);
    ASSERT_EQ(plat::SocketSendTo(tx.h, big, sizeof(big), rx.local.b), 0);
    ASSERT_EQ(plat::SocketSendTo(tx.h, big, 5, rx.local.b), 0);
    ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
    uint8_t buf[64];
    size_t got = 0;
    Addr from;
    EXPECT_EQ(RecvWaiting(p, rx, buf, sizeof(buf), got, from), 0);
    EXPECT_EQ(got, 10u);
    EXPECT_TRUE(os::IsErrorMessageTooLong(RecvWaiting(p, rx, buf, sizeof(buf), got, from)));
    EXPECT_EQ(std::memcmp(from.b, tx.local.b, sizeof(from.b)), 0);
    EXPECT_EQ(RecvWaiting(p, rx, buf, sizeof(buf), got, from), 0);
    EXPECT_EQ(got, 5u);
    EXPECT_TRUE(os::IsWouldBlock(plat::SocketRecvFrom(rx.h, buf, sizeof(buf), got, from.b)));
    EXPECT_EQ(p.Wait(0, err), WR::Timeout);
}

TEST(PlatformPoller, FloodedUnreadSocketDoesNotSpinTheWaiter) {
    Poller p;
    ASSERT_EQ(p.Open(), 0);
    Udp rx, tx;
    ASSERT_EQ(p.Select(rx.h, plat::kNetRead), 0);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        uint8_t b = 1;
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            plat::SocketSendTo(tx.h, &b, 1, rx.local.b);
            if (i % 100 == 0) plat::SleepMicroseconds(1000);
        }
    });
    int wakes = 0;
    for (int i = 0; i < 20; ++i)
        if (p.Wait(10, err) == WR::Wake) ++wakes;
    stop = true;
    flood.join();
    EXPECT_EQ(wakes, 1);
}

TEST(PlatformPoller, WriteIsRecordedOnceAndRearmedByAWouldBlockSend) {
    struct Block : plat::ISocketFaults {
        unsigned OnSendTo(plat::SocketHandle, size_t) override { return os::ErrorWouldBlock; }
        unsigned OnRecvFrom(plat::SocketHandle) override { return 0; }
    } block;
    Poller p;
    ASSERT_EQ(p.Open(), 0);
    Udp a, b;
    ASSERT_EQ(p.Select(a.h, plat::kNetRead | plat::kNetWrite), 0);
    ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
    EXPECT_EQ(Take(p, a), plat::kNetWrite);
    // Successful sends do not re-arm write.
    a.SendTo(b, 3);
    EXPECT_EQ(p.Wait(0, err), WR::Timeout);
    // A send that would block re-arms it; the socket can send, so it is reported at once.
    plat::SetSocketFaults(&block);
    uint8_t byte = 0;
    EXPECT_TRUE(os::IsWouldBlock(plat::SocketSendTo(a.h, &byte, 1, b.local.b)));
    plat::SetSocketFaults(nullptr);
    ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
    EXPECT_EQ(Take(p, a), plat::kNetWrite);
}

TEST(PlatformPoller, SelectionEndsWithDeselectCloseAndReselect) {
    Poller p;
    ASSERT_EQ(p.Open(), 0);
    Udp rx, tx;
    ASSERT_EQ(p.Select(rx.h, plat::kNetRead), 0);
    tx.SendTo(rx);
    ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
    // A new selection forgets what was recorded and arms afresh.
    ASSERT_EQ(p.Select(rx.h, plat::kNetRead), 0);
    EXPECT_EQ(Take(p, rx), 0u);
    ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
    EXPECT_EQ(Take(p, rx), plat::kNetRead);

    ASSERT_EQ(p.Deselect(rx.h), 0);
    EXPECT_EQ(rx.Recv(), 0);  // re-arming a socket without a selection does nothing
    tx.SendTo(rx);
    EXPECT_EQ(p.Wait(50, err), WR::Timeout);

    // Closing a selected socket drops its selection; a new socket may reuse the handle.
    ASSERT_EQ(p.Select(rx.h, plat::kNetRead), 0);
    ASSERT_EQ(plat::SocketClose(rx.h), 0);
    rx.h = plat::kInvalidSocket;
    EXPECT_EQ(p.Wait(50, err), WR::Timeout);
    plat::NetEvents ev;
    EXPECT_NE(p.TakeEvents(plat::kInvalidSocket, ev), 0);
}

TEST(PlatformPoller, SocketsOfTwoPollersAreKeptApart) {
    Poller p1, p2;
    ASSERT_EQ(p1.Open(), 0);
    ASSERT_EQ(p2.Open(), 0);
    Udp a, b, tx;
    ASSERT_EQ(p1.Select(a.h, plat::kNetRead), 0);
    ASSERT_EQ(p2.Select(b.h, plat::kNetRead), 0);
    tx.SendTo(b);
    EXPECT_EQ(p1.Wait(50, err), WR::Timeout);
    ASSERT_EQ(p2.Wait(kLong, err), WR::Wake);
    EXPECT_EQ(Take(p2, b), plat::kNetRead);
    EXPECT_EQ(Take(p1, b), 0u);
}

// More sockets than one system wait can take handles: every socket's datagram is reported, each
// once, whichever sockets share a wait handle, also after one of them left.
TEST(PlatformPoller, EverySocketOfALargeSetIsReportedOnce) {
    Poller p;
    ASSERT_EQ(p.Open(), 0);
    constexpr size_t kSockets = 70;
    std::vector<std::unique_ptr<Udp>> rx;
    Udp tx;
    for (size_t i = 0; i < kSockets; ++i) {
        rx.push_back(std::make_unique<Udp>());
        ASSERT_EQ(p.Select(rx.back()->h, plat::kNetRead), 0);
    }
    // Sends one datagram to each socket and counts the read reports per socket until `expected`
    // sockets were reported, then checks that nothing more comes.
    auto sendAndCollect = [&](size_t expected) {
        for (auto& s : rx) tx.SendTo(*s);
        std::vector<int> reports(kSockets, 0);
        size_t seen = 0;
        for (int pass = 0; pass < 1000 && seen < expected; ++pass) {
            if (p.Wait(kLong, err) != WR::Wake) break;
            for (size_t i = 0; i < kSockets; ++i) {
                const uint32_t bits = Take(p, *rx[i]);
                if (bits == 0) continue;
                EXPECT_EQ(bits, plat::kNetRead);
                if (reports[i]++ == 0) ++seen;
            }
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(p.Wait(50, err), WR::Timeout);
        for (auto& s : rx) {
            EXPECT_EQ(s->Recv(), 0);
            EXPECT_TRUE(os::IsWouldBlock(s->Recv()));
        }
        return reports;
    };
    std::vector<int> reports = sendAndCollect(kSockets);
    for (size_t i = 0; i < kSockets; ++i) EXPECT_EQ(reports[i], 1) << "socket " << i;

    ASSERT_EQ(p.Deselect(rx[0]->h), 0);
    reports = sendAndCollect(kSockets - 1);
    EXPECT_EQ(reports[0], 0);
    for (size_t i = 1; i < kSockets; ++i) EXPECT_EQ(reports[i], 1) << "socket " << i;
}

// Datagrams that came on several sockets at once are all reported by one wait, round after round
// (the sockets that came together are then expected together), and none is left for a later wait.
TEST(PlatformPoller, DatagramsThatCameTogetherAreReportedByOneWait) {
    Poller p;
    ASSERT_EQ(p.Open(), 0);
    constexpr size_t kSockets = 4;
    std::vector<std::unique_ptr<Udp>> rx;
    Udp tx, quiet;
    ASSERT_EQ(p.Select(quiet.h, plat::kNetRead), 0);
    for (size_t i = 0; i < kSockets; ++i) {
        rx.push_back(std::make_unique<Udp>());
        ASSERT_EQ(p.Select(rx.back()->h, plat::kNetRead), 0);
    }
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // The last two rounds leave one socket out: the others still come in one wait.
        const size_t sending = round < 4 ? kSockets : kSockets - 1;
        for (size_t i = 0; i < sending; ++i) tx.SendTo(*rx[i]);
        plat::SleepMicroseconds(20000);  // all of them have arrived before the wait
        ASSERT_EQ(p.Wait(kLong, err), WR::Wake);
        for (size_t i = 0; i < kSockets; ++i) EXPECT_EQ(Take(p, *rx[i]), i < sending ? plat::kNetRead : 0u) << i;
        EXPECT_EQ(Take(p, quiet), 0u);
        for (size_t i = 0; i < sending; ++i) {
            EXPECT_EQ(rx[i]->Recv(), 0);
            EXPECT_TRUE(os::IsWouldBlock(rx[i]->Recv()));
        }
        EXPECT_EQ(p.Wait(0, err), WR::Timeout);
    }
}

// A socket selected while another thread waits is waited on by that same wait.
TEST(PlatformPoller, SocketSelectedDuringAWaitEndsIt) {
    Poller p;
    ASSERT_EQ(p.Open(), 0);
    Udp first, late, tx;
    ASSERT_EQ(p.Select(first.h, plat::kNetRead), 0);
    std::atomic<bool> waiting{false};
    WR result = WR::Failed;
    std::thread waiter([&] {
        unsigned e = 0;
        waiting = true;
        result = p.Wait(kLong * 4, e);
    });
    while (!waiting.load()) std::this_thread::yield();
    plat::SleepMicroseconds(50000);  // most likely blocked by now; the outcome is the same if not
    ASSERT_EQ(p.Select(late.h, plat::kNetRead), 0);
    tx.SendTo(late);
    waiter.join();
    EXPECT_EQ(result, WR::Wake);
    EXPECT_EQ(Take(p, late), plat::kNetRead);
    EXPECT_EQ(Take(p, first), 0u);
}
