// Tests of the wake-up signal: auto-reset, coalescing sets, time-out, and a set from another thread
// that releases a blocked waiter.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
