// Win32 backend of the wake-ups. The auto-reset signal is an auto-reset event, set only while a
// thread is blocked on it, so that a set while nobody waits costs no system call (under Wine: no
// server request). The change signal waits on its word's address (WaitOnAddress), woken by
// WakeByAddressAll only while a thread is blocked, which needs no kernel object at all.
#include "platform/WakeSignal.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace plat {

WakeSignal::WakeSignal() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

WakeSignal::~WakeSignal() {
    if (event_ != nullptr) CloseHandle(static_cast<HANDLE>(event_));
}

void WakeSignal::Set() noexcept {
    if (state_.exchange(1) == 2 && event_ != nullptr) SetEvent(static_cast<HANDLE>(event_));
}

bool WakeSignal::Wait(uint32_t timeoutMs) noexcept {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    int32_t v = state_.load();
    for (;;) {
        if (v == 1) {
            if (state_.compare_exchange_weak(v, 0)) return true;
            continue;
        }
        if (v == 0 && !state_.compare_exchange_weak(v, 2)) continue;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline || event_ == nullptr) {
            if (event_ == nullptr && now < deadline) Sleep(static_cast<DWORD>(deadline - now));
            // Withdrawn, unless a set came just now: then it is taken.
            v = 2;
            if (state_.compare_exchange_strong(v, 0)) return false;
            continue;
        }
        // A set left over from an earlier wait returns at once; the state tells what holds.
        WaitForSingleObject(static_cast<HANDLE>(event_), static_cast<DWORD>(deadline - now));
        v = state_.load();
    }
}

bool ChangeSignal::Wait(uint32_t ticket, uint32_t timeoutMs) noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the waited word is the atomic itself");
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    uint32_t v = word_.load();
    for (;;) {
        if ((v & ~kSleepers) != ticket) return true;
        if (!(v & kSleepers)) {
            if (!word_.compare_exchange_weak(v, v | kSleepers)) continue;
            v |= kSleepers;
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        // Returns at once when the word no longer holds v, on a wake (spurious ones too) and on time-out.
        uint32_t expected = v;
        WaitOnAddress(reinterpret_cast<volatile VOID*>(&word_), &expected, sizeof(expected),
                      static_cast<DWORD>(deadline - now));
        v = word_.load();
    }
}

void ChangeSignal::Announce() noexcept {
    uint32_t v = word_.load();
    while (!word_.compare_exchange_weak(v, (v + 2) & ~kSleepers)) {
    }
    if (v & kSleepers) WakeByAddressAll(reinterpret_cast<PVOID>(&word_));
}

}  // namespace plat
