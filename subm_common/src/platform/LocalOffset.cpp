// The local time of platform/Clock.h that a fault handler may ask for: calendar arithmetic of our own on
// the offset from UTC that the backend's last local-time conversion found, the same on every system.
#include <atomic>

#include "platform/Clock.h"

namespace plat {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Far beyond any year a log stamp shows; keeps the arithmetic below clear of overflow.
constexpr int64_t kMaxSeconds = 253402300799;  // 9999-12-31 23:59:59

std::atomic<int64_t> g_offset{0};
std::atomic<bool> g_offsetKnown{false};

// Days since 1970-01-01 of a proleptic Gregorian date (March-based years, 400-year eras).
int64_t DaysFromCivil(int64_t year, int month, int day) noexcept {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t monthFromMarch = month > 2 ? month - 3 : month + 9;
    const int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromSeconds(int64_t sec, CivilTime& out) noexcept {
    int64_t days = sec / kSecondsPerDay;
    int64_t rem = sec % kSecondsPerDay;
    if (rem < 0) {
        rem += kSecondsPerDay;
        --days;
    }
    out.hour = static_cast<int>(rem / 3600);
    out.minute = static_cast<int>(rem % 3600 / 60);
    out.second = static_cast<int>(rem % 60);
    // 1970-01-01 was a Thursday.
    out.dayOfWeek = static_cast<int>(((days % 7) + 11) % 7);

    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    out.year = static_cast<int>(year);
    out.month = month;
    out.day = day;
    out.dayOfYear = static_cast<int>(days - DaysFromCivil(year, 1, 1));
}

}  // namespace

void RememberLocalOffset(int64_t sec, const CivilTime& local) noexcept {
    const int64_t localSec = DaysFromCivil(local.year, local.month, local.day) * kSecondsPerDay + local.hour * 3600 +
                             local.minute * 60 + local.second;
    g_offset.store(localSec - sec, std::memory_order_relaxed);
    g_offsetKnown.store(true, std::memory_order_release);
}

bool ToLocalTimeByLastOffset(int64_t sec, CivilTime& out) noexcept {
    if (!g_offsetKnown.load(std::memory_order_acquire)) return false;
    const int64_t offset = g_offset.load(std::memory_order_relaxed);
    if (sec < -kMaxSeconds || sec > kMaxSeconds) return false;
    CivilFromSeconds(sec + offset, out);
    out.isDst = -1;  // not known here
    return true;
}

}  // namespace plat
