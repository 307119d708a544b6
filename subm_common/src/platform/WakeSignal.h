// An auto-reset wake-up signal for one waiting thread (or a few): the reliable connection's worker
// waits on it, and the socket service thread and the sending threads set it. A set costs no system
// call unless a thread is blocked in Wait.
#pragma once

#include <atomic>
#include <cstdint>

namespace plat {

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Sets the signal. It stays set until a Wait takes it; several sets before that Wait count as
    // one (auto-reset). Wakes a thread blocked in Wait.
    void Set() noexcept;
    // Waits at most timeoutMs for the signal and resets it; true when it was set, false on time-out.
    bool Wait(uint32_t timeoutMs) noexcept;

private:
    // 0 not set, 1 set, 2 not set and a thread is (about to be) blocked.
    std::atomic<int32_t> state_{0};
    void* event_ = nullptr;  // the system's event where the backend needs one
};

}  // namespace plat
