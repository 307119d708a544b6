// POSIX backend of the wait on a word's address: a private futex on the word itself.
#include "platform/WakeSignal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace plat {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");

int* Word(std::atomic<uint32_t>& word) {
    return reinterpret_cast<int*>(&word);
}

}  // namespace

// Returns at once when the word no longer holds `expected`, on a wake, a signal and on time-out.
void WaitOnWord(std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs) noexcept {
    timespec rel{static_cast<time_t>(timeoutMs / 1000u), static_cast<long>(timeoutMs % 1000u) * 1000000L};
    syscall(SYS_futex, Word(word), FUTEX_WAIT_PRIVATE, static_cast<int>(expected), &rel, nullptr, 0);
}

void WakeAllOnWord(std::atomic<uint32_t>& word) noexcept {
    syscall(SYS_futex, Word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace plat
