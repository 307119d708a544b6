// The change signal over the system's wait on a word's address (see WakeSignal.h).
#include <chrono>

#include "platform/WakeSignal.h"

namespace plat {

bool ChangeSignal::Wait(uint32_t ticket, uint32_t timeoutMs) noexcept {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t v = word_.load();
    for (;;) {
        if ((v & ~kSleepers) != ticket) return true;
        // Announce wakes sleepers only if it sees this flag, so it must be set before sleeping; a
        // failed exchange reloads v and the ticket is compared again.
        if (!(v & kSleepers)) {
            if (!word_.compare_exchange_weak(v, v | kSleepers)) continue;
            v |= kSleepers;
        }
        // Checked after the ticket, so a timeout of 0 still reports a change already made.
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        // Rounded up: 0.3 ms left waits 1 ms rather than spinning on zero-length waits.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        WaitOnWord(word_, v, static_cast<uint32_t>(left));
        v = word_.load();
    }
}

void ChangeSignal::Announce() noexcept {
    uint32_t v = word_.load();
    // One exchange changes the count and clears the flag, so another Announce without new sleepers
    // skips the wake call.
    while (!word_.compare_exchange_weak(v, (v + 2) & ~kSleepers)) {
    }
    if (v & kSleepers) WakeAllOnWord(word_);
}

}  // namespace plat
