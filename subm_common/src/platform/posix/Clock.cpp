// POSIX backend of the platform clocks: CLOCK_MONOTONIC, CLOCK_REALTIME, localtime_r/gmtime_r and
// clock_nanosleep. A test may replace both clocks through SetClockSource.
#include "platform/Clock.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <limits>

namespace plat {
namespace {

// Tick and wall-clock reads go to the source held here when one is installed, else to the system
// clocks. Thread CPU time and the sleeps bypass it, so a replaced clock does not shorten a real
// sleep. The calendar conversions take their seconds from the caller and read no clock.
std::atomic<IClockSource*> g_source{nullptr};

uint64_t SystemMonotonicTicks() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    // Ticks are 100 ns long: 350 ns past a full second add 3, the rest is dropped.
    return static_cast<uint64_t>(ts.tv_sec) * kMonotonicFrequency + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

bool SystemWallClock(WallTime& out) noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
    out.sec = static_cast<int64_t>(ts.tv_sec);
    out.nsec = static_cast<uint32_t>(ts.tv_nsec);
    return true;
}

void FromTm(const tm& t, CivilTime& out) noexcept {
    // tm counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3; weekday (0 is
    // Sunday) and day of year stay zero-based.
    out.year = t.tm_year + 1900;
    out.month = t.tm_mon + 1;
    out.day = t.tm_mday;
    out.hour = t.tm_hour;
    out.minute = t.tm_min;
    out.second = t.tm_sec;
    out.dayOfWeek = t.tm_wday;
    out.dayOfYear = t.tm_yday;
    out.isDst = t.tm_isdst;
}

bool ToTimeT(int64_t sec, time_t& out) noexcept {
    // Matters where time_t is narrower than 64 bits: the cast would otherwise turn a far date into
    // a wrong one.
    if (sec < static_cast<int64_t>(std::numeric_limits<time_t>::min()) ||
        sec > static_cast<int64_t>(std::numeric_limits<time_t>::max()))
        return false;
    out = static_cast<time_t>(sec);
    return true;
}

}  // namespace

void SetClockSource(IClockSource* source) noexcept {
    // Release pairs with the readers' acquire, so they see a fully built source. The pointer is
    // not owned; null brings the system clocks back.
    g_source.store(source, std::memory_order_release);
}

uint64_t ThreadCpuTicks() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 10000000u + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

uint64_t MonotonicTicks() noexcept {
    if (IClockSource* s = g_source.load(std::memory_order_acquire)) return s->MonotonicTicks();
    return SystemMonotonicTicks();
}

bool WallClock(WallTime& out) noexcept {
    if (IClockSource* s = g_source.load(std::memory_order_acquire)) return s->WallClock(out);
    return SystemWallClock(out);
}

bool ToLocalTime(int64_t sec, CivilTime& out) noexcept {
    time_t t{};
    tm parts{};
    if (!ToTimeT(sec, t) || localtime_r(&t, &parts) == nullptr) return false;
    FromTm(parts, out);
    // Reached only after a successful conversion; installing the crash hook converts the current
    // time early for this record.
    RememberLocalOffset(sec, out);
    return true;
}

bool ToUtcTime(int64_t sec, CivilTime& out) noexcept {
    time_t t{};
    tm parts{};
    if (!ToTimeT(sec, t) || gmtime_r(&t, &parts) == nullptr) return false;
    FromTm(parts, out);
    return true;
}

void SleepMicroseconds(uint64_t us) noexcept {
    if (us == 0) return;
    // An absolute deadline lets an interrupted sleep resume for exactly the time that is left.
    timespec deadline{};
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return;
    const uint64_t maxSec = static_cast<uint64_t>(std::numeric_limits<time_t>::max() / 2);
    uint64_t addSec = us / 1'000'000;
    // Half of time_t's range leaves room to add the current time without overflow.
    if (addSec > maxSec) addSec = maxSec;
    deadline.tv_sec += static_cast<time_t>(addSec);
    deadline.tv_nsec += static_cast<long>((us % 1'000'000) * 1000);
    // Both parts are below one second, so one carry is enough: 0.7 s plus 1.5 s gives 1.2e9 ns,
    // stored as 2 s and 0.2e9 ns.
    if (deadline.tv_nsec >= 1'000'000'000L) {
        deadline.tv_nsec -= 1'000'000'000L;
        ++deadline.tv_sec;
    }
    for (;;) {
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        // The error is the return value, not errno; anything but an interruption ends the sleep.
        if (rc != EINTR) return;
    }
}

void SleepMilliseconds(uint64_t ms) noexcept {
    // Clamping keeps the product from wrapping to a short sleep.
    const uint64_t maxMs = std::numeric_limits<uint64_t>::max() / 1000;
    SleepMicroseconds((ms > maxMs ? maxMs : ms) * 1000);
}

}  // namespace plat
