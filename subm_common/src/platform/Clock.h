// Monotonic and wall clocks, calendar conversion and sleeps of the platform layer.
// The core clock helpers (core/TimeUtils.h) are built on these; tests replace both clocks through
// SetClockSource (see tests/support/FakeClock.h).
#pragma once

#include <cstdint>

namespace plat {

// The monotonic counter counts 100-ns units: its frequency is fixed at 10 MHz.
inline constexpr uint64_t kMonotonicFrequency = 10'000'000;

// A wall-clock time: seconds and nanoseconds since 1970-01-01 00:00:00 UTC.
struct WallTime {
    int64_t sec = 0;
    uint32_t nsec = 0;
};

// A broken-down calendar time, as the C library gives it.
struct CivilTime {
    int year = 0;       // full year, e.g. 2024
    int month = 0;      // 1 to 12
    int day = 0;        // 1 to 31
    int hour = 0;       // 0 to 23
    int minute = 0;     // 0 to 59
    int second = 0;     // 0 to 60 (leap second)
    int dayOfWeek = 0;  // 0 Sunday to 6 Saturday
    int dayOfYear = 0;  // 0 to 365
    int isDst = 0;      // > 0 daylight saving time in force, 0 not, < 0 unknown
};

// Where the clocks come from. The system source is used unless a test installs another.
class IClockSource {
public:
    virtual ~IClockSource() = default;
    // The monotonic counter in 100-ns units; 0 when it cannot be read.
    virtual uint64_t MonotonicTicks() = 0;
    // The wall-clock time; false when it cannot be read.
    virtual bool WallClock(WallTime& out) = 0;
};

// Installs a clock source for the whole process; null restores the system clocks. The source must
// stay alive until it has been replaced and no thread can still be reading it.
void SetClockSource(IClockSource* source) noexcept;

// The monotonic counter (CLOCK_MONOTONIC) in 100-ns units; 0 when it cannot be read.
uint64_t MonotonicTicks() noexcept;

// CPU time the calling thread has used, in 100-ns units (never the installed clock source); 0 when it
// cannot be read. For measurements: the Windows figure advances in scheduler-tick steps.
uint64_t ThreadCpuTicks() noexcept;

// The wall-clock time (CLOCK_REALTIME); false when it cannot be read.
bool WallClock(WallTime& out) noexcept;

// Seconds since 1970 to calendar time in the local time zone or in UTC; false when out of range.
bool ToLocalTime(int64_t sec, CivilTime& out) noexcept;
bool ToUtcTime(int64_t sec, CivilTime& out) noexcept;

// Seconds since 1970 to local calendar time by the offset from UTC that the last successful ToLocalTime
// of the process found (daylight saving time as it was then). Takes no lock, allocates nothing and asks
// the system nothing but the caller's arguments, so a fault or signal handler may call it. False before
// the first ToLocalTime, or when out of range.
bool ToLocalTimeByLastOffset(int64_t sec, CivilTime& out) noexcept;

// For the backends: records the offset that ToLocalTime found for `sec`.
void RememberLocalOffset(int64_t sec, const CivilTime& local) noexcept;

// Sleeps for the given time on the monotonic clock, resuming after interruptions by signals.
// Always real time: an installed clock source does not shorten it. SleepMilliseconds keeps no state per
// thread and allocates nothing, so the waits of the process's end and of a crash report may use it after
// the system has ended other threads wherever they stood; SleepMicroseconds may keep a timer per thread
// (Windows), for the short waits of polling threads.
void SleepMicroseconds(uint64_t us) noexcept;
void SleepMilliseconds(uint64_t ms) noexcept;

}  // namespace plat
