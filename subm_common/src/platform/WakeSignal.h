// Two wake-ups that cost no system call unless a thread is blocked: an auto-reset signal for one
// waiting thread (or a few), on which the reliable connection's worker waits while the socket service
// thread and the sending threads set it; and a broadcast change signal for threads that wait until a
// condition kept under a lock of their own comes true.
#pragma once

#include <atomic>
#include <cstdint>

namespace plat {

class WakeSignal {
public:
    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Sets the signal. It stays set until a Wait takes it; several sets before that Wait count as
    // one (auto-reset). Wakes the threads blocked in Wait, one of which takes it.
    void Set() noexcept;
    // Waits at most timeoutMs for the signal and resets it; true when it was set, false on time-out.
    bool Wait(uint32_t timeoutMs) noexcept;

private:
    static constexpr uint32_t kSet = 1;
    static constexpr uint32_t kOneSleeper = 2;
    // Bit 0: kSet; bits 1 to 31: the number of threads (about to be) blocked in Wait.
    std::atomic<uint32_t> word_{0};
};

// Announces changes to every thread that waits for one. A waiter takes a ticket, then tests its
// condition (under the lock that guards it), and waits with the ticket only when the condition does
// not hold; a changer changes the condition under that lock, releases the lock and announces. A wait
// returns at once when anything was announced since its ticket, so no announcement between the test
// and the wait is missed. Unlike a condition variable, the waiter sleeps without holding the lock, so
// a wake never leaves the lock marked as contended (which costs its next release a system call).
class ChangeSignal {
public:
    ChangeSignal() = default;
    ChangeSignal(const ChangeSignal&) = delete;
    ChangeSignal& operator=(const ChangeSignal&) = delete;

    // The number of announcements so far, to be handed to Wait.
    uint32_t Ticket() const noexcept { return word_.load() & ~kSleepers; }
    // Waits at most timeoutMs for an announcement after the ticket; true when one came (at once when
    // it came before the call), false on time-out. Wakes may be spurious: test the condition again.
    bool Wait(uint32_t ticket, uint32_t timeoutMs) noexcept;
    // Wakes every thread waiting on a ticket from before this call.
    void Announce() noexcept;

private:
    static constexpr uint32_t kSleepers = 1;  // a thread is (about to be) blocked in Wait
    // Bit 0: kSleepers; bits 1 to 31: the count of announcements (steps of 2, wrapping).
    std::atomic<uint32_t> word_{0};
};

// The system's wait on a word's address, under both signals: blocks while `word` holds `expected`, at
// most timeoutMs; returns at once when it does not, on a wake (spurious ones too) and on time-out.
void WaitOnWord(std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs) noexcept;
// Wakes every thread blocked in WaitOnWord on `word`.
void WakeAllOnWord(std::atomic<uint32_t>& word) noexcept;

}  // namespace plat
