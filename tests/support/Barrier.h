// A reusable thread barrier on a mutex and a condition variable. The standard library's barrier,
// latch and semaphores wait on atomics, which the mingw-w64 runtime under Wine can leave waiting for
// good; the tests use this one instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace testsupport {

class Barrier {
public:
    explicit Barrier(size_t count) : count_(count) {}
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    // Waits until count threads arrived in this round; the last one to arrive starts the next round.
    void ArriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const size_t round = round_;
        if (++arrived_ == count_) {
            arrived_ = 0;
            ++round_;
            changed_.notify_all();
            return;
        }
        changed_.wait(lock, [&] { return round_ != round; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const size_t count_;
    size_t arrived_ = 0;
    size_t round_ = 0;
};

}  // namespace testsupport
