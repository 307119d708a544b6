// Tests of the wake-ups: the auto-reset signal (coalescing sets, time-out, a set from another thread
// that releases a blocked waiter, a waiter that times out beside another) and the change signal (no
// announcement missed between ticket and wait, one announcement releases every waiter).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/WakeSignal.h"

TEST(PlatformWakeSignal, IsAutoResetAndCoalesces) {
    plat::WakeSignal s;
    EXPECT_FALSE(s.Wait(0));
    for (int i = 0; i < 5; ++i) s.Set();
    EXPECT_TRUE(s.Wait(5000));
    EXPECT_FALSE(s.Wait(0));
    EXPECT_FALSE(s.Wait(20));  // times out
    s.Set();
    EXPECT_TRUE(s.Wait(0));
}

TEST(PlatformWakeSignal, ASetFromAnotherThreadReleasesTheWaiter) {
    plat::WakeSignal s;
    for (int round = 0; round < 50; ++round) {
        std::atomic<bool> waiting{false};
        std::thread setter([&] {
            while (!waiting.load()) std::this_thread::yield();
            if (round % 2 == 0) plat::SleepMicroseconds(1000);  // most likely blocked by then
            s.Set();
        });
        waiting = true;
        EXPECT_TRUE(s.Wait(20000)) << "round " << round;
        setter.join();
        EXPECT_FALSE(s.Wait(0));
    }
}

// Two threads wait (an old worker that is ending beside its successor); the one with the short wait
// times out first. A later set must still release the other at once, not at the end of its wait.
TEST(PlatformWakeSignal, ASetAfterOneWaiterTimedOutReleasesTheOther) {
    plat::WakeSignal s;
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> released{false};
        std::thread longWaiter([&] { released = s.Wait(20000); });
        plat::SleepMicroseconds(2000);  // most likely blocked by then
        std::thread shortWaiter([&] { EXPECT_FALSE(s.Wait(30)); });
        shortWaiter.join();
        s.Set();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!released.load() && std::chrono::steady_clock::now() < until) plat::SleepMicroseconds(1000);
        EXPECT_TRUE(released.load()) << "round " << round;
        longWaiter.join();
    }
}

TEST(PlatformChangeSignal, AWaitReturnsAtOnceForAnAnnouncementAfterItsTicket) {
    plat::ChangeSignal s;
    const uint32_t before = s.Ticket();
    EXPECT_FALSE(s.Wait(before, 0));
    EXPECT_FALSE(s.Wait(before, 20));  // times out
    s.Announce();
    EXPECT_TRUE(s.Wait(before, 0));  // announced after the ticket: no sleep
    const uint32_t after = s.Ticket();
    EXPECT_NE(after, before);
    EXPECT_FALSE(s.Wait(after, 20));
}

TEST(PlatformChangeSignal, OneAnnouncementReleasesEveryWaiter) {
    plat::ChangeSignal s;
    for (int round = 0; round < 20; ++round) {
        constexpr int kWaiters = 4;
        std::atomic<int> ready{0};
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.emplace_back([&] {
                const uint32_t ticket = s.Ticket();
                ++ready;
                if (s.Wait(ticket, 20000)) ++released;
            });
        }
        while (ready.load() < kWaiters) std::this_thread::yield();
        if (round % 2 == 0) plat::SleepMicroseconds(1000);  // most likely all blocked by then
        s.Announce();
        // The waiters wait 20 s; the announcement must release them long before that.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (released.load() < kWaiters && std::chrono::steady_clock::now() < until) plat::SleepMicroseconds(1000);
        EXPECT_EQ(released.load(), kWaiters) << "round " << round;
        while (released.load() < kWaiters) {  // a failed round lets its waiters go
            s.Announce();
            plat::SleepMicroseconds(1000);
        }
        for (std::thread& t : waiters) t.join();
    }
}
