// POSIX backend of the wake-up signal: a futex on the state word itself, so that a set wakes the
// waiter with one system call, and a set while nobody waits costs none.
#include "platform/WakeSignal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace plat {
namespace {

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "the futex word is the atomic itself");

int* Word(std::atomic<int32_t>& state) {
    return reinterpret_cast<int*>(&state);
}

uint64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

WakeSignal::WakeSignal() = default;
WakeSignal::~WakeSignal() = default;

void WakeSignal::Set() noexcept {
    if (state_.exchange(1) == 2) syscall(SYS_futex, Word(state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool WakeSignal::Wait(uint32_t timeoutMs) noexcept {
    const uint64_t deadline = NowNs() + uint64_t{timeoutMs} * 1000000u;
    int32_t v = state_.load();
    for (;;) {
        if (v == 1) {
            if (state_.compare_exchange_weak(v, 0)) return true;
            continue;
        }
        if (v == 0 && !state_.compare_exchange_weak(v, 2)) continue;
        const uint64_t now = NowNs();
        if (now >= deadline) {
            // Withdrawn, unless a set came just now: then it is taken.
            v = 2;
            if (state_.compare_exchange_strong(v, 0)) return false;
            continue;
        }
        const uint64_t left = deadline - now;
        timespec rel{static_cast<time_t>(left / 1000000000u), static_cast<long>(left % 1000000000u)};
        // Returns at once when the word is no longer 2 (a set came), on a wake and on time-out.
        syscall(SYS_futex, Word(state_), FUTEX_WAIT_PRIVATE, 2, &rel, nullptr, 0);
        v = state_.load();
    }
}

}  // namespace plat
