// The millisecond sleep on Windows needs nothing of the C library's allocator: the process's end and a
// crash report wait with it after the system may have ended a thread inside the allocator, whose lock
// then stays held for good.
#include <gtest/gtest.h>

#if defined(_WIN32)

#include <malloc.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Clock.h"

namespace {

// A thread that has never slept sleeps a millisecond while another thread holds the C library's heap
// locked. Were the sleep to allocate (a first use of a thread-local object does), it would wait for the
// heap as long as the lock is held.
TEST(PlatformSleep, AMillisecondSleepOnAFreshThreadNeedsNoAllocator) {
    const HANDLE heap = reinterpret_cast<HANDLE>(_get_heap_handle());
    ASSERT_NE(nullptr, heap);
    enum Stage { Starting, Ready, HeapLocked, Slept };
    std::atomic<int> stage{Starting};
    std::thread sleeper([&] {
        // Whatever the thread's start allocates is done before the heap is locked.
        stage.store(Ready);
        while (stage.load() != HeapLocked) SwitchToThread();
        plat::SleepMilliseconds(1);
        stage.store(Slept);
    });
    while (stage.load() != Ready) SwitchToThread();
    ASSERT_TRUE(HeapLock(heap));
    stage.store(HeapLocked);
    // Without the allocator the sleep ends within milliseconds; with it, not before the heap is unlocked.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stage.load() != Slept && std::chrono::steady_clock::now() < giveUp) SwitchToThread();
    const bool slept = stage.load() == Slept;
    HeapUnlock(heap);
    sleeper.join();
    EXPECT_TRUE(slept) << "the sleep waited for the C library's heap";
}

}  // namespace

#endif
