// Win32 backend of the wait on a word's address: WaitOnAddress, woken by WakeByAddressAll, which
// needs no kernel object at all (and under Wine no server request).
#include "platform/WakeSignal.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace plat {

void WaitOnWord(std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs) noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the waited word is the atomic itself");
    WaitOnAddress(reinterpret_cast<volatile VOID*>(&word), &expected, sizeof(expected), timeoutMs);
}

void WakeAllOnWord(std::atomic<uint32_t>& word) noexcept {
    WakeByAddressAll(reinterpret_cast<PVOID>(&word));
}

}  // namespace plat
