// Clock helpers, integer scaling, TimeSpec, DateTime and TimeFmt. The clocks themselves come from the
// platform layer (platform/Clock.h), which tests can replace with fake clocks.
#include "core/TimeUtils.h"

#include <cmath>
#include <limits>

#include "platform/Clock.h"

namespace {

// File-time counts advance in 100 ns steps, so one second is ten million of them. Both directions
// of the TimeSpec conversion and DateTime::SetTimeSpec depend on this value.
constexpr uint64_t kFileTimeUnitsPerSec = 10'000'000;

// Saturating conversion of a double result to int64 (truncated toward zero); NaN gives 0.
int64_t DoubleToInt64(double v) noexcept {
    // NaN fails both range tests below, and casting it to an integer is undefined, so it is caught
    // first.
    if (std::isnan(v)) return 0;
    // The literal rounds to 2^63 as a double, one above the largest int64. The test therefore has
    // to be >=, because a value equal to 2^63 would already overflow the cast.
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Computes a * b / c rounded down, with a 128-bit product so that only the quotient has to fit 64
// bits. For a = 10^13, b = 10^7, c = 10^9 the product 10^20 is beyond 64 bits, yet the result
// 10^11 is exact. A larger quotient keeps its low 64 bits; a zero divisor gives 0.
uint64_t MulDivU128(uint64_t a, uint64_t b, uint64_t c) noexcept {
    if (c == 0) return 0;
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Performance counter

namespace os {

uint64_t GetPerfCounter() noexcept {
    return plat::MonotonicTicks();
}

// The platform counter runs at a fixed frequency, so the cached value is a constant here.
uint64_t GetPerfFrequency() noexcept {
    return plat::kMonotonicFrequency;
}

// Rounds down, so a span shorter than one unit becomes 0. The lock trace prints its times through
// PerfTicksToMs and shows 0 for a phase below one millisecond.
uint64_t PerfTicksToUnits(uint64_t ticks, uint64_t unitsPerSecond) noexcept {
    return MulDivU128(ticks, unitsPerSecond, GetPerfFrequency());
}
uint64_t PerfTicksToSec(uint64_t ticks) noexcept {
    return PerfTicksToUnits(ticks, 1);
}
uint64_t PerfTicksToMs(uint64_t ticks) noexcept {
    return PerfTicksToUnits(ticks, 1000);
}
uint64_t PerfTicksToUs(uint64_t ticks) noexcept {
    return PerfTicksToUnits(ticks, 1000000);
}

// The inverse scaling, also rounded down; unitsPerSecond 0 gives 0 through the divisor check in
// MulDivU128. TracedLock turns its threshold into ticks this way, so a threshold of 0 ms is met by
// every use of the lock.
uint64_t UnitsToPerfTicks(uint64_t value, uint64_t unitsPerSecond) noexcept {
    return MulDivU128(value, GetPerfFrequency(), unitsPerSecond);
}
uint64_t SecToPerfTicks(uint64_t s) noexcept {
    return UnitsToPerfTicks(s, 1);
}
uint64_t MsToPerfTicks(uint64_t ms) noexcept {
    return UnitsToPerfTicks(ms, 1000);
}
uint64_t UsToPerfTicks(uint64_t us) noexcept {
    return UnitsToPerfTicks(us, 1000000);
}

// Gives an absolute counter reading, to be compared with GetPerfCounter and not with wall-clock
// time. 0 is returned when no deadline can be computed.
uint64_t PerfDeadline(uint64_t value, uint64_t unitsPerSecond) noexcept {
    if (unitsPerSecond == 0 || GetPerfFrequency() == 0) return 0;
    return GetPerfCounter() + UnitsToPerfTicks(value, unitsPerSecond);
}
uint64_t PerfDeadlineSec(uint64_t seconds) noexcept {
    return PerfDeadline(seconds, 1);
}
uint64_t PerfDeadlineMs(uint64_t ms) noexcept {
    return PerfDeadline(ms, 1000);
}

// Returns the counter and, if asked, its frequency cut to unsigned. A null freqOut is accepted.
uint64_t GetPerfCounterEx(unsigned* freqOut) noexcept {
    const uint64_t freq = GetPerfFrequency();
    if (freqOut != nullptr) *freqOut = static_cast<unsigned>(freq);
    return freq == 0 ? 0 : GetPerfCounter();
}

double GetClockSec() noexcept {
    const uint64_t freq = GetPerfFrequency();
    if (freq == 0) return 0.0;
    return static_cast<double>(GetPerfCounter()) / static_cast<double>(freq);
}
// Goes through floating-point seconds, so the result is truncated to whole milliseconds and
// saturates instead of overflowing.
int64_t GetClockMs() noexcept {
    return DoubleToInt64(GetClockSec() * 1000.0);
}

// The product of counter and unit rate is formed in double, where it cannot wrap as a 64-bit
// product could. The price is precision: a double holds 53 significant bits, so low digits of
// large results may be rounded.
int64_t GetClockUnits(int unitsPerSecond) noexcept {
    const uint64_t freq = GetPerfFrequency();
    if (freq == 0) return 0;
    return MulDivDouble(static_cast<int64_t>(GetPerfCounter()), unitsPerSecond, static_cast<int64_t>(freq));
}
int64_t GetClock100ns() noexcept {
    return GetClockUnits(10'000'000);
}
// Derived from the 100 ns clock, so both clocks share the same rounding; ten of its steps make one
// microsecond.
int64_t GetClockUs() noexcept {
    return GetClock100ns() / 10;
}

void SleepUs(uint64_t microseconds) noexcept {
    plat::SleepMicroseconds(microseconds);
}

}  // namespace os

// ---------------------------------------------------------------------------------------------------
// Integer scaling

int64_t MulDivDouble(int64_t a, int64_t b, int64_t c) noexcept {
    // Floating-point division by zero would give infinity or NaN; the check makes the answer a
    // plain 0, as in the integer versions.
    if (c == 0) return 0;
    return DoubleToInt64(static_cast<double>(a) * static_cast<double>(b) / static_cast<double>(c));
}

// Computes a * b / 2^n in double and truncates toward zero, which differs from an arithmetic right
// shift for negative products: -3 * 1 with n = 1 gives -1, while shifting -3 right by one gives
// -2.
int64_t MulShiftDouble(int64_t a, int64_t b, uint8_t n) noexcept {
    return DoubleToInt64(std::ldexp(static_cast<double>(a) * static_cast<double>(b), -static_cast<int>(n)));
}

// Two 32-bit factors always fit a 64-bit product, so no wider type is needed. The quotient may
// exceed 32 bits when b is larger than c, hence the 64-bit result.
uint64_t MulDiv32(uint32_t a, uint32_t b, uint32_t c) noexcept {
    if (c == 0) return 0;
    return static_cast<uint64_t>(a) * b / c;
}

uint64_t MulDiv64(uint64_t a, uint32_t b, uint32_t c) noexcept {
    return MulDivU128(a, b, c);
}

// Scales the magnitude and puts the sign back, so rounding is toward zero on both sides: 7 * 1 / 2
// gives 3 and -7 * 1 / 2 gives -3.
int64_t MulDivSigned64(int64_t a, uint32_t b, uint32_t c) noexcept {
    if (a == 0) return 0;
    if (a < 0) {
        // Negate through unsigned arithmetic so that INT64_MIN does not overflow.
        const uint64_t magnitude = 0 - static_cast<uint64_t>(a);
        return static_cast<int64_t>(0 - MulDiv64(magnitude, b, c));
    }
    return static_cast<int64_t>(MulDiv64(static_cast<uint64_t>(a), b, c));
}

// ---------------------------------------------------------------------------------------------------
// TimeSpec

TimeSpec FileTimeToTimeSpec(uint64_t fileTime) noexcept {
    // The difference is taken modulo 2^64 and read as signed; floor division keeps nsec in range for
    // counts before 1970.
    const int64_t diff = static_cast<int64_t>(fileTime - kFileTimeUnixEpoch);
    int64_t sec = diff / static_cast<int64_t>(kFileTimeUnitsPerSec);
    int64_t rem = diff % static_cast<int64_t>(kFileTimeUnitsPerSec);
    // C++ division truncates toward zero, so a count before 1970 leaves a negative remainder.
    // Borrowing one second fixes it: a difference of -1 gives sec 0 and rem -1, then sec -1 and
    // rem 9,999,999, which is nsec 999,999,900.
    if (rem < 0) {
        rem += static_cast<int64_t>(kFileTimeUnitsPerSec);
        --sec;
    }
    TimeSpec ts;
    ts.sec = sec;
    ts.nsec = static_cast<uint32_t>(rem * 100);
    return ts;
}

// Drops the part of nsec below 100 ns. Seconds before 1970 work because the unsigned sum wraps
// modulo 2^64 and adding the epoch brings it back into range.
uint64_t TimeSpecToFileTime(const TimeSpec& ts) noexcept {
    return static_cast<uint64_t>(ts.sec) * kFileTimeUnitsPerSec + ts.nsec / 100 + kFileTimeUnixEpoch;
}

bool GetCurrentTimeSpec(TimeSpec& out) noexcept {
    plat::WallTime now;
    // A failed reading is replaced by a value-initialised WallTime, so out never receives a partly
    // filled one. The caller is not told, as the result is true either way.
    if (!plat::WallClock(now)) now = plat::WallTime{};
    out.sec = now.sec;
    out.nsec = now.nsec / 100 * 100;  // the resolution of a file-time count
    return true;
}

// ---------------------------------------------------------------------------------------------------
// DateTime

namespace {

constexpr uint16_t kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days before each month in a common year. GetDays adds the leap day separately.
constexpr uint16_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr uint32_t kDaysPerCycle = 1461;  // four years, one of them a leap year

// Narrows the platform's calendar fields into out. A leap second, reported as 60, is stored as 59
// so that second stays within 0..59.
void FromCivil(const plat::CivilTime& c, uint16_t ms, DateTime& out) noexcept {
    out.year = static_cast<uint16_t>(c.year);
    out.month = static_cast<uint16_t>(c.month);
    out.dayOfWeek = static_cast<uint16_t>(c.dayOfWeek);
    out.day = static_cast<uint16_t>(c.day);
    out.hour = static_cast<uint16_t>(c.hour);
    out.minute = static_cast<uint16_t>(c.minute);
    out.second = static_cast<uint16_t>(c.second > 59 ? 59 : c.second);
    out.milliseconds = ms;
}

bool IsDigit(wchar_t c) noexcept {
    return c >= L'0' && c <= L'9';
}

// The value of `count` digits at text; the caller has checked them.
uint16_t Digits(const wchar_t* text, int count) noexcept {
    // Callers pass at most four digits, so the largest value, 9999, fits the 16-bit result.
    unsigned v = 0;
    for (int i = 0; i < count; ++i) v = v * 10 + static_cast<unsigned>(text[i] - L'0');
    return static_cast<uint16_t>(v);
}

// The separator at position i: a NUL never matches, so the check stops at the end of the text and
// reads nothing beyond it, whatever separator the caller passed.
bool IsSep(wchar_t c, wchar_t sep) noexcept {
    return c != 0 && c == sep;
}

// True when text has the shape YYYY sep MM sep DD; stops at the first mismatch.
bool CheckDateShape(const wchar_t* text, wchar_t sep) noexcept {
    // A NUL is neither a digit nor a matching separator, so a short text ends the loop at its
    // terminator. Characters after the tenth are not looked at.
    for (int i = 0; i < 10; ++i) {
        const bool ok = (i == 4 || i == 7) ? IsSep(text[i], sep) : IsDigit(text[i]);
        if (!ok) return false;
    }
    return true;
}

// True when text has the shape hh sep mm sep ss.mmm; stops at the first mismatch.
bool CheckTimeShape(const wchar_t* text, wchar_t sep) noexcept {
    for (int i = 0; i < 12; ++i) {
        bool ok;
        if (i == 2 || i == 5)
            ok = IsSep(text[i], sep);
        else if (i == 8)
            ok = text[i] == L'.';
        else
            ok = IsDigit(text[i]);
        if (!ok) return false;
    }
    return true;
}

// Writes exactly count digits from right to left, with leading zeros, and returns the position
// after them so that calls can be chained. It adds no NUL. Higher digits are dropped: 12345 with
// count 4 gives "2345".
template <typename CharT>
CharT* PutDigits(CharT* p, unsigned value, int count) noexcept {
    for (int i = count - 1; i >= 0; --i) {
        p[i] = static_cast<CharT>('0' + value % 10);
        value /= 10;
    }
    return p + count;
}

// Writes 10 characters with a separator or 8 without, plus a NUL. The returned pointer is at that
// NUL, so the next writer overwrites it and continues the text.
template <typename CharT>
CharT* FormatDateT(const DateTime& d, CharT* p, CharT sep) noexcept {
    p = PutDigits(p, d.year, 4);
    if (sep != 0) *p++ = sep;
    p = PutDigits(p, d.month, 2);
    if (sep != 0) *p++ = sep;
    p = PutDigits(p, d.day, 2);
    *p = 0;
    return p;
}

template <typename CharT>
CharT* FormatTimeT(const DateTime& d, CharT* p, CharT sep) noexcept {
    p = PutDigits(p, d.hour, 2);
    if (sep != 0) *p++ = sep;
    p = PutDigits(p, d.minute, 2);
    if (sep != 0) *p++ = sep;
    p = PutDigits(p, d.second, 2);
    // A zero separator selects the compact form, which leaves out the milliseconds too: "130509"
    // as against "13:05:09.007".
    if (sep != 0) {
        *p++ = CharT('.');
        p = PutDigits(p, d.milliseconds, 3);
    }
    *p = 0;
    return p;
}

template <typename CharT>
CharT* FormatDateTimeT(const DateTime& d, CharT* p, CharT dateSep, CharT timeSep, CharT between) noexcept {
    p = FormatDateT(d, p, dateSep);
    *p++ = between;
    return FormatTimeT(d, p, timeSep);
}

// Gives 15 characters and a NUL, for example "20240305-130509".
template <typename CharT>
CharT* FormatCompactT(const DateTime& d, CharT* p) noexcept {
    p = FormatDateT(d, p, CharT(0));
    *p++ = CharT('-');
    return FormatTimeT(d, p, CharT(0));
}

}  // namespace

// struct tm counts years from 1900 and months from 0, while DateTime stores the calendar numbers.
// It has no fraction of a second, so milliseconds start at 0.
DateTime::DateTime(const struct tm& t) noexcept
    : year(static_cast<uint16_t>(t.tm_year + 1900)),
      month(static_cast<uint16_t>(t.tm_mon + 1)),
      dayOfWeek(static_cast<uint16_t>(t.tm_wday)),
      day(static_cast<uint16_t>(t.tm_mday)),
      hour(static_cast<uint16_t>(t.tm_hour)),
      minute(static_cast<uint16_t>(t.tm_min)),
      second(static_cast<uint16_t>(t.tm_sec)),
      milliseconds(0) {}

// When the clock or the conversion fails, the object keeps its former value and nothing is
// reported. The two local-time setters behave the same way.
void DateTime::SetSystemTime() noexcept {
    plat::WallTime now;
    plat::CivilTime c;
    if (plat::WallClock(now) && plat::ToUtcTime(now.sec, c))
        FromCivil(c, static_cast<uint16_t>(now.nsec / 1'000'000), *this);
}

void DateTime::SetLocalTime() noexcept {
    plat::WallTime now;
    plat::CivilTime c;
    if (plat::WallClock(now) && plat::ToLocalTime(now.sec, c))
        FromCivil(c, static_cast<uint16_t>(now.nsec / 1'000'000), *this);
}

void DateTime::SetLocalTimeByLastOffset() noexcept {
    plat::WallTime now;
    plat::CivilTime c;
    if (plat::WallClock(now) && plat::ToLocalTimeByLastOffset(now.sec, c))
        FromCivil(c, static_cast<uint16_t>(now.nsec / 1'000'000), *this);
}

bool DateTime::SetTimeSpec(const TimeSpec& ts) noexcept {
    // The file-time count must be a non-negative signed 64-bit value, as the calendar conversion of
    // file times requires.
    const __int128 fileTime = static_cast<__int128>(ts.sec) * kFileTimeUnitsPerSec + ts.nsec / 100 +
                              static_cast<__int128>(kFileTimeUnixEpoch);
    // The sum is formed in 128 bits so that an extreme ts.sec is caught by this test and not
    // wrapped into a plausible date.
    if (fileTime < 0 || fileTime > static_cast<__int128>(std::numeric_limits<int64_t>::max())) return false;
    const int64_t sinceUnix = static_cast<int64_t>(fileTime) - static_cast<int64_t>(kFileTimeUnixEpoch);
    int64_t sec = sinceUnix / static_cast<int64_t>(kFileTimeUnitsPerSec);
    int64_t rem = sinceUnix % static_cast<int64_t>(kFileTimeUnitsPerSec);
    // Same borrow as in FileTimeToTimeSpec: one step before 1970 becomes second -1 with 9,999,999
    // steps, which ends as 999 milliseconds.
    if (rem < 0) {
        rem += static_cast<int64_t>(kFileTimeUnitsPerSec);
        --sec;
    }
    plat::CivilTime c;
    // The fields are written only after this test, so a false result leaves the object unchanged.
    if (!plat::ToUtcTime(sec, c) || c.year > 30827) return false;
    FromCivil(c, static_cast<uint16_t>(rem / 10'000), *this);
    return true;
}

// The day of the year is not computed and daylight saving is given as off, so code that reads
// tm_yday or tm_isdst gets 0 whatever the date.
void DateTime::ToTm(struct tm& out) const noexcept {
    out = tm{};
    out.tm_sec = second;
    out.tm_min = minute;
    out.tm_hour = hour;
    out.tm_mday = day;
    out.tm_mon = month - 1;
    out.tm_year = year - 1900;
    out.tm_wday = dayOfWeek;
    out.tm_yday = 0;
    out.tm_isdst = 0;
}

// Checks the shape and not the ranges, so month 13 is stored as it stands. dayOfWeek is not
// recalculated, and a mismatch changes nothing.
bool DateTime::ParseDate(const wchar_t* text, wchar_t sep) noexcept {
    if (text == nullptr || !CheckDateShape(text, sep)) return false;
    year = Digits(text, 4);
    month = Digits(text + 5, 2);
    day = Digits(text + 8, 2);
    return true;
}

bool DateTime::ParseDateCompact(const wchar_t* text) noexcept {
    if (text == nullptr) return false;
    for (int i = 0; i < 8; ++i)
        if (!IsDigit(text[i])) return false;
    year = Digits(text, 4);
    month = Digits(text + 4, 2);
    day = Digits(text + 6, 2);
    return true;
}

bool DateTime::ParseTime(const wchar_t* text, wchar_t sep) noexcept {
    if (text == nullptr || !CheckTimeShape(text, sep)) return false;
    hour = Digits(text, 2);
    minute = Digits(text + 3, 2);
    second = Digits(text + 6, 2);
    milliseconds = Digits(text + 9, 3);
    return true;
}

bool DateTime::ParseDateTime(const wchar_t* text, wchar_t dateSep, wchar_t timeSep) noexcept {
    // Both halves are checked before either is stored, so a bad time cannot leave a new date
    // behind. The order also guards the reads: positions 10 and 11 are touched only once the
    // characters before them are known not to be the terminator.
    if (text == nullptr || !CheckDateShape(text, dateSep) || text[10] != L' ' || !CheckTimeShape(text + 11, timeSep))
        return false;
    ParseDate(text, dateSep);
    ParseTime(text + 11, timeSep);
    return true;
}

// Counts days from 1 January 1972, which is day 0. Starting at a leap year puts the leap day at
// the same place in each 1461-day cycle. The day field is used unchecked.
uint32_t DateTime::GetDays() const noexcept {
    if (month < 1 || month > 12 || year < 1972) return kInvalidDays;
    const uint32_t y = year - 1972u;
    uint32_t n = (y / 4) * kDaysPerCycle + (y % 4) * 365 + kDaysBeforeMonth[month - 1] + day - 1;
    // The month table and the 365-day years ignore the cycle's 29 February, so dates after it need
    // one more day. 29 February 1972 is 31 + 29 - 1 = 59 without it; 1 March is 59 + 0 + 1 = 60.
    if (!(y % 4 == 0 && month < 3)) n += 1;
    return n;
}

// Inverse of GetDays. It sets year, month and day only; dayOfWeek and the time fields keep their
// values.
void DateTime::SetDays(uint32_t days) noexcept {
    const uint32_t cycle = days / kDaysPerCycle;
    uint32_t r = days % kDaysPerCycle;
    // Index 59 of a cycle is 29 February. It is handled apart because the arithmetic below knows
    // only 365-day years.
    if (r == 59) {
        year = static_cast<uint16_t>(1972 + 4 * cycle);
        month = 2;
        day = 29;
        return;
    }
    // Closing the gap left by the leap day makes the rest four equal years: day 60 becomes 59, 1
    // March, and day 366 becomes 365, 1 January 1973.
    if (r > 59) r -= 1;
    year = static_cast<uint16_t>(1972 + 4 * cycle + r / 365);
    uint32_t dayOfYear = r % 365;
    // The loop stops at m = 11 at the latest, so December takes what remains and the table is not
    // overrun.
    unsigned m = 0;
    while (m < 11 && dayOfYear >= kDaysInMonth[m]) dayOfYear -= kDaysInMonth[m++];
    month = static_cast<uint16_t>(m + 1);
    day = static_cast<uint16_t>(dayOfYear + 1);
}

uint64_t DateTime::GetHours() const noexcept {
    return static_cast<uint64_t>(GetDays()) * 24 + hour;
}
uint64_t DateTime::GetMinutes() const noexcept {
    return GetHours() * 60 + minute;
}
uint64_t DateTime::GetSeconds() const noexcept {
    return GetMinutes() * 60 + second;
}
uint64_t DateTime::GetMilliseconds() const noexcept {
    return GetSeconds() * 1000 + milliseconds;
}

// Peels off the smallest unit first, leaving whole days for SetDays. 90,061,001 ms gives 1 ms, 1
// s, 1 min, 1 h and day 1: 2 January 1972, 01:01:01.001.
void DateTime::SetMilliseconds(uint64_t ms) noexcept {
    milliseconds = static_cast<uint16_t>(ms % 1000);
    ms /= 1000;
    second = static_cast<uint16_t>(ms % 60);
    ms /= 60;
    minute = static_cast<uint16_t>(ms % 60);
    ms /= 60;
    hour = static_cast<uint16_t>(ms % 24);
    ms /= 24;
    SetDays(static_cast<uint32_t>(ms));
}

char* DateTime::FormatDate(char* buf, char sep) const noexcept {
    return FormatDateT(*this, buf, sep);
}
wchar_t* DateTime::FormatDate(wchar_t* buf, wchar_t sep) const noexcept {
    return FormatDateT(*this, buf, sep);
}
char* DateTime::FormatTime(char* buf, char sep) const noexcept {
    return FormatTimeT(*this, buf, sep);
}
wchar_t* DateTime::FormatTime(wchar_t* buf, wchar_t sep) const noexcept {
    return FormatTimeT(*this, buf, sep);
}
char* DateTime::FormatDateTime(char* buf, char dateSep, char timeSep, char between) const noexcept {
    return FormatDateTimeT(*this, buf, dateSep, timeSep, between);
}
wchar_t* DateTime::FormatDateTime(wchar_t* buf, wchar_t dateSep, wchar_t timeSep, wchar_t between) const noexcept {
    return FormatDateTimeT(*this, buf, dateSep, timeSep, between);
}
char* DateTime::FormatCompact(char* buf) const noexcept {
    return FormatCompactT(*this, buf);
}
wchar_t* DateTime::FormatCompact(wchar_t* buf) const noexcept {
    return FormatCompactT(*this, buf);
}

// ---------------------------------------------------------------------------------------------------
// TimeFmt

template <typename CharT>
bool TimeFmt<CharT>::FillTm(int64_t sec, TimeZoneForm zone) {
    plat::CivilTime c;
    const bool ok = zone == TimeZoneForm::Local ? plat::ToLocalTime(sec, c) : plat::ToUtcTime(sec, c);
    // tm_ is touched only after a successful conversion, so a failure leaves the earlier fields in
    // place.
    if (!ok) return false;
    tm_ = tm{};
    tm_.tm_year = c.year - 1900;
    tm_.tm_mon = c.month - 1;
    tm_.tm_mday = c.day;
    tm_.tm_hour = c.hour;
    tm_.tm_min = c.minute;
    tm_.tm_sec = c.second;
    tm_.tm_wday = c.dayOfWeek;
    tm_.tm_yday = c.dayOfYear;
    tm_.tm_isdst = c.isDst;
    return true;
}

// The member definition above is visible only in this source file, so the two supported character
// types are instantiated here for other sources to link against.
template class TimeFmt<char>;
template class TimeFmt<wchar_t>;
