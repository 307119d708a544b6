// Fake clocks for tests: while a FakeClock is alive it replaces the process's monotonic counter and
// wall clock (platform/Clock.h), so code that measures time can be driven step by step.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace testsupport {

// Installs the fake clocks on construction and restores the system clocks on destruction. Only one may
// be alive at a time. The state behind it lives for the whole process, so a background thread that reads
// the clock just as the FakeClock goes away still reads valid memory.
//
// The monotonic counter counts 100-ns ticks (os::GetPerfFrequency() is 10 MHz). It starts at
// kStartTicks; the wall clock starts at kStartWallSec (2024-01-01 00:00:00 UTC).
class FakeClock {
public:
    static constexpr uint64_t kStartTicks = 36'000'000'000ULL;  // one hour
    static constexpr int64_t kStartWallSec = 1'704'067'200;     // 2024-01-01 00:00:00 UTC

    FakeClock();
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    // Advances both clocks together.
    void Advance(std::chrono::nanoseconds d);
    void AdvanceMs(uint64_t ms) { Advance(std::chrono::milliseconds(ms)); }

    // The monotonic counter alone.
    uint64_t Ticks() const;
    void SetTicks(uint64_t ticks);
    void AdvanceTicks(uint64_t ticks);
    // The next reads of the counter return these values in order (each read takes one); afterwards the
    // counter stays at the last one.
    void ScriptTicks(std::vector<uint64_t> ticks);

    // The wall clock alone: seconds and nanoseconds since 1970-01-01 00:00:00 UTC.
    void SetWallTime(int64_t sec, uint32_t nsec = 0);
    int64_t WallSec() const;
    uint32_t WallNsec() const;
};

}  // namespace testsupport
