// Win32 backend of the platform clocks: QueryPerformanceCounter scaled to 100-ns units, the precise
// system time as a file time, the system's file-time conversion for UTC and the C runtime's for local
// time, and sleeps on a waitable timer.
// A test may replace both clocks through SetClockSource.
#include "platform/Clock.h"

#include <time.h>

#include <atomic>
#include <limits>

#include "platform/win32/WinText.h"

namespace plat {
namespace {

std::atomic<IClockSource*> g_source{nullptr};

// Windows 10 1803 and later; older headers lack the name.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeEpochOffset = 116444736000000000ULL;

uint64_t PerfFrequency() noexcept {
    static const uint64_t frequency = [] {
        LARGE_INTEGER f;
        return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<uint64_t>(f.QuadPart) : 0;
    }();
    return frequency;
}

uint64_t SystemMonotonicTicks() noexcept {
    const uint64_t f = PerfFrequency();
    LARGE_INTEGER c;
    if (f == 0 || !QueryPerformanceCounter(&c) || c.QuadPart < 0) return 0;
    const uint64_t count = static_cast<uint64_t>(c.QuadPart);
    if (f == kMonotonicFrequency) return count;
    // Whole seconds and the rest apart, so the product never overflows.
    return count / f * kMonotonicFrequency + count % f * kMonotonicFrequency / f;
}

bool SystemWallClock(WallTime& out) noexcept {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const int64_t since1970 = static_cast<int64_t>(t - kFileTimeEpochOffset);
    int64_t sec = since1970 / 10'000'000;
    int64_t rest = since1970 % 10'000'000;
    if (rest < 0) {
        rest += 10'000'000;
        --sec;
    }
    out.sec = sec;
    out.nsec = static_cast<uint32_t>(rest * 100);
    return true;
}

void FromTm(const tm& t, CivilTime& out) noexcept {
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

}  // namespace

void SetClockSource(IClockSource* source) noexcept {
    g_source.store(source, std::memory_order_release);
}

uint64_t ThreadCpuTicks() noexcept {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    auto ticks = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return ticks(kernel) + ticks(user);
}

uint64_t MonotonicTicks() noexcept {
    if (IClockSource* s = g_source.load(std::memory_order_acquire)) return s->MonotonicTicks();
    return SystemMonotonicTicks();
}

bool WallClock(WallTime& out) noexcept {
    if (IClockSource* s = g_source.load(std::memory_order_acquire)) return s->WallClock(out);
    return SystemWallClock(out);
}

// Local time through the C runtime, whose 64-bit conversions cover 1970 to 3000 and know daylight
// saving time; other times are out of range.
bool ToLocalTime(int64_t sec, CivilTime& out) noexcept {
    const __time64_t t = static_cast<__time64_t>(sec);
    tm parts{};
    if (sec < 0 || _localtime64_s(&parts, &t) != 0) return false;
    FromTm(parts, out);
    RememberLocalOffset(sec, out);
    return true;
}

// UTC through the system's file-time conversion, which covers the whole file-time range (1601 to 30828).
bool ToUtcTime(int64_t sec, CivilTime& out) noexcept {
    constexpr int64_t kUnitsPerSec = 10'000'000;
    constexpr int64_t kEpochSec = static_cast<int64_t>(kFileTimeEpochOffset / kUnitsPerSec);
    if (sec < -kEpochSec || sec > (std::numeric_limits<int64_t>::max() / kUnitsPerSec) - kEpochSec) return false;
    const uint64_t count = static_cast<uint64_t>(sec + kEpochSec) * static_cast<uint64_t>(kUnitsPerSec);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(count & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(count >> 32);
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st)) return false;
    static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int year = st.wYear;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    out.year = year;
    out.month = st.wMonth;
    out.day = st.wDay;
    out.hour = st.wHour;
    out.minute = st.wMinute;
    out.second = st.wSecond;
    out.dayOfWeek = st.wDayOfWeek;
    out.dayOfYear = kDaysBefore[st.wMonth - 1] + st.wDay - 1 + (leap && st.wMonth > 2 ? 1 : 0);
    out.isDst = 0;
    return true;
}

namespace {

// A waitable timer, high resolution where the system offers it, so that a wait below a millisecond is
// not stretched to the system's timer tick; null when none can be made.
HANDLE MakeTimer() noexcept {
    HANDLE handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (handle == nullptr) handle = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    return handle;
}

// Waits us microseconds on the timer; false when the timer cannot be used (nothing was waited).
bool WaitOnTimer(HANDLE timer, uint64_t us) noexcept {
    if (timer == nullptr) return false;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(us * 10);  // relative, in 100-ns units
    if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) return false;
    WaitForSingleObject(timer, INFINITE);
    return true;
}

// Whole milliseconds, rounded up: the wait without a timer.
void SleepWholeMilliseconds(uint64_t us) noexcept {
    uint64_t ms = (us + 999) / 1000;
    while (ms > 0) {
        const DWORD part = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
        Sleep(part);
        ms -= part;
    }
}

constexpr uint64_t kMaxTimerUs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 10);

}  // namespace

void SleepMicroseconds(uint64_t us) noexcept {
    if (us == 0) return;
    // One timer per thread, kept for the thread's life: the short waits of a polling thread make no
    // system object each.
    struct ThreadTimer {
        HANDLE handle = MakeTimer();
        ~ThreadTimer() {
            if (handle != nullptr) CloseHandle(handle);
        }
    };
    thread_local ThreadTimer timer;
    const uint64_t wait = us > kMaxTimerUs ? kMaxTimerUs : us;
    if (!WaitOnTimer(timer.handle, wait)) SleepWholeMilliseconds(wait);
}

void SleepMilliseconds(uint64_t ms) noexcept {
    if (ms == 0) return;
    // A timer of its own for each wait, and no per-thread state: the waits of the process's end and of a
    // crash report run where the system may have ended a thread inside the allocator, whose lock then
    // stays held, and the first use of a thread-local object on a thread allocates.
    const uint64_t maxMs = kMaxTimerUs / 1000;
    const uint64_t us = (ms > maxMs ? maxMs : ms) * 1000;
    HANDLE timer = MakeTimer();
    const bool waited = WaitOnTimer(timer, us);
    if (timer != nullptr) CloseHandle(timer);
    if (!waited) SleepWholeMilliseconds(us);
}

}  // namespace plat
