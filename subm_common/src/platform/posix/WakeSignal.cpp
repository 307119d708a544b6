// POSIX backend of the wake-ups: a futex on the word itself, so that a set or an announcement wakes
// the waiters with one system call, and costs none while nobody waits.
#include "platform/WakeSignal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace plat {
namespace {

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "the futex word is the atomic itself");
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");

template <typename T>
int* Word(std::atomic<T>& word) {
    return reinterpret_cast<int*>(&word);
}

uint64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Blocks while the word holds `expected`, at most `left` nanoseconds; returns at once when it no
// longer does, on a wake, on a signal and on time-out.
template <typename T>
void BlockWhile(std::atomic<T>& word, T expected, uint64_t left) {
    timespec rel{static_cast<time_t>(left / 1000000000u), static_cast<long>(left % 1000000000u)};
    syscall(SYS_futex, Word(word), FUTEX_WAIT_PRIVATE, static_cast<int>(expected), &rel, nullptr, 0);
}

template <typename T>
void WakeAll(std::atomic<T>& word) {
    syscall(SYS_futex, Word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

WakeSignal::WakeSignal() = default;
WakeSignal::~WakeSignal() = default;

void WakeSignal::Set() noexcept {
    if (state_.exchange(1) == 2) WakeAll(state_);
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
        BlockWhile(state_, int32_t{2}, deadline - now);
        v = state_.load();
    }
}

void WaitOnWord(std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs) noexcept {
    BlockWhile(word, expected, uint64_t{timeoutMs} * 1000000u);
}

void WakeAllOnWord(std::atomic<uint32_t>& word) noexcept {
    WakeAll(word);
}

}  // namespace plat
