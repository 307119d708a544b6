// Both wake-ups over the system's wait on a word's address (see WakeSignal.h); the backends provide
// only that wait and its wake.
#include "platform/WakeSignal.h"

#include <chrono>

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, rounded up, so that a wait never ends before it.
uint32_t MsLeft(Clock::time_point now, Clock::time_point deadline) {
    return static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
}

}  // namespace

bool WakeSignal::Wait(uint32_t timeoutMs) noexcept {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t v = word_.load();
    for (;;) {
        if (v & kSet) {
            if (word_.compare_exchange_weak(v, v & ~kSet)) return true;
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        // Counted among the sleepers while blocked, so that a set knows to wake. Each waiter counts
        // itself out again on its own, so one that times out never hides another that still sleeps.
        if (!word_.compare_exchange_weak(v, v + kOneSleeper)) continue;
        WaitOnWord(word_, v + kOneSleeper, MsLeft(now, deadline));
        v = word_.fetch_sub(kOneSleeper) - kOneSleeper;
    }
}

void WakeSignal::Set() noexcept {
    const uint32_t old = word_.fetch_or(kSet);
    // Already set: whoever set it first woke the sleepers, and one of them takes it.
    if (!(old & kSet) && old >= kOneSleeper) WakeAllOnWord(word_);
}

bool ChangeSignal::Wait(uint32_t ticket, uint32_t timeoutMs) noexcept {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t v = word_.load();
    for (;;) {
        if ((v & ~kSleepers) != ticket) return true;
        if (!(v & kSleepers)) {
            if (!word_.compare_exchange_weak(v, v | kSleepers)) continue;
            v |= kSleepers;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        WaitOnWord(word_, v, MsLeft(now, deadline));
        v = word_.load();
    }
}

void ChangeSignal::Announce() noexcept {
    uint32_t v = word_.load();
    while (!word_.compare_exchange_weak(v, (v + 2) & ~kSleepers)) {
    }
    if (v & kSleepers) WakeAllOnWord(word_);
}

}  // namespace plat
