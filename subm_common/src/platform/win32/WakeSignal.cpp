// Win32 backend of the wake-ups. The auto-reset signal is an auto-reset event, set only while a
// thread is blocked on it, so that a set while nobody waits costs no system call (under Wine: no
// server request). The wait on a word's address is WaitOnAddress, woken by WakeByAddressAll, which
// needs no kernel object at all.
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

void WaitOnWord(std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs) noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the waited word is the atomic itself");
    WaitOnAddress(reinterpret_cast<volatile VOID*>(&word), &expected, sizeof(expected), timeoutMs);
}

void WakeAllOnWord(std::atomic<uint32_t>& word) noexcept {
    WakeByAddressAll(reinterpret_cast<PVOID>(&word));
}

}  // namespace plat
