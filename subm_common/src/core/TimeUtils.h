// The system's notion of time: the performance counter and its conversions, integer scaling, wall-clock
// TimeSpec, the microsecond sleep, DateTime (calendar record with day numbers from 1972-01-01, fixed-form
// parse and format) and TimeFmt for statistics lines. Used by locks, sockets, the log and the RTP code.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

namespace os {

// Performance counter: 100-ns ticks of the monotonic clock. 0 when the counter cannot be read.
uint64_t GetPerfCounter() noexcept;
// Ticks per second, read once and cached; 0 when unavailable (then asked again at the next call).
uint64_t GetPerfFrequency() noexcept;

// Tick conversions; every one gives 0 without a frequency. The results are exact whenever they fit in
// 64 bits (the products are formed in 128 bits, so large tick counts do not wrap).
uint64_t PerfTicksToUnits(uint64_t ticks, uint64_t unitsPerSecond) noexcept;
uint64_t PerfTicksToSec(uint64_t ticks) noexcept;
uint64_t PerfTicksToMs(uint64_t ticks) noexcept;
uint64_t PerfTicksToUs(uint64_t ticks) noexcept;
// value × frequency ÷ unitsPerSecond; 0 when unitsPerSecond is 0.
uint64_t UnitsToPerfTicks(uint64_t value, uint64_t unitsPerSecond) noexcept;
uint64_t SecToPerfTicks(uint64_t s) noexcept;
uint64_t MsToPerfTicks(uint64_t ms) noexcept;
uint64_t UsToPerfTicks(uint64_t us) noexcept;
// The counter now plus value in the given units; 0 when unitsPerSecond or the frequency is 0.
uint64_t PerfDeadline(uint64_t value, uint64_t unitsPerSecond) noexcept;
uint64_t PerfDeadlineSec(uint64_t seconds) noexcept;
uint64_t PerfDeadlineMs(uint64_t ms) noexcept;
// The counter; stores the frequency, cut to 32 bits, through freqOut when it is not null. Without a
// frequency the result and the stored frequency are 0.
uint64_t GetPerfCounterEx(unsigned* freqOut) noexcept;

// The counter as time since an arbitrary origin, through double precision (no wrap); 0 without frequency.
double GetClockSec() noexcept;
int64_t GetClockMs() noexcept;
int64_t GetClock100ns() noexcept;
int64_t GetClockUs() noexcept;
int64_t GetClockUnits(int unitsPerSecond) noexcept;

// Waits about the given number of microseconds without busy looping.
void SleepUs(uint64_t microseconds) noexcept;

}  // namespace os

// a × b ÷ c in double precision, truncated toward zero. A zero divisor gives 0; results beyond the
// 64-bit range saturate.
int64_t MulDivDouble(int64_t a, int64_t b, int64_t c) noexcept;
// a × b in double precision, halved n times, truncated toward zero; saturates like MulDivDouble.
int64_t MulShiftDouble(int64_t a, int64_t b, uint8_t n) noexcept;
// a × b ÷ c with a 64-bit product; 0 when c is 0.
uint64_t MulDiv32(uint32_t a, uint32_t b, uint32_t c) noexcept;
// a × b ÷ c for a 64-bit a: the exact quotient whenever it fits in 64 bits (else its low 64 bits);
// 0 when c is 0.
uint64_t MulDiv64(uint64_t a, uint32_t b, uint32_t c) noexcept;
// MulDiv64 with the sign of a, truncated toward zero.
int64_t MulDivSigned64(int64_t a, uint32_t b, uint32_t c) noexcept;

// A wall-clock time: seconds and nanoseconds since 1970-01-01 00:00:00 UTC. The seconds are 64-bit so
// that times after 2038 stay right.
struct TimeSpec {
    int64_t sec = 0;
    uint32_t nsec = 0;  // 0 to 999999999
};

// 100-ns units from 1601-01-01 to 1970-01-01: the origin of file-time counts.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// From a file-time count (100-ns units since 1601-01-01 UTC). Counts before 1970 give negative seconds
// with nanoseconds still in 0..999999999.
TimeSpec FileTimeToTimeSpec(uint64_t fileTime) noexcept;
// Back to a file-time count.
uint64_t TimeSpecToFileTime(const TimeSpec& ts) noexcept;
// The current wall-clock time at 100-ns resolution; always true.
bool GetCurrentTimeSpec(TimeSpec& out) noexcept;

// A calendar date and time in the system's date-time record layout: eight unsigned 16-bit fields.
// Day numbers count from 1972-01-01 (day 0), taking every fourth year as a leap year (right for 1972 to
// 2099).
class DateTime {
public:
    // GetDays of a record whose month is outside 1..12 or whose year is before 1972: no valid day number.
    static constexpr uint32_t kInvalidDays = 0xFFFFFFFFu;

    uint16_t year = 0;
    uint16_t month = 0;
    uint16_t dayOfWeek = 0;  // 0 Sunday to 6 Saturday
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;

    DateTime() = default;
    explicit DateTime(const struct tm& t) noexcept;

    // The current time from the wall clock: in UTC, or in the local time zone.
    void SetSystemTime() noexcept;
    void SetLocalTime() noexcept;
    // The current local time by the zone offset that the last local-time conversion of the process found:
    // no lock, no allocation, no time-zone lookup, so a crash handler may call it. Leaves the record
    // unchanged when no conversion has run yet.
    void SetLocalTimeByLastOffset() noexcept;
    // The UTC calendar time of ts; false, with the record unchanged, when ts is outside the range the
    // calendar conversion covers (before 1601 or after 30827).
    bool SetTimeSpec(const TimeSpec& ts) noexcept;
    void ToTm(struct tm& out) const noexcept;

    // Fixed-position parsers of wide text; each checks every character before it changes a field and
    // returns false, changing nothing, on any unexpected one. Values are not range-checked. Characters
    // after the parsed positions are ignored.
    bool ParseDate(const wchar_t* text, wchar_t sep) noexcept;                           // YYYY sep MM sep DD
    bool ParseDateCompact(const wchar_t* text) noexcept;                                 // YYYYMMDD
    bool ParseTime(const wchar_t* text, wchar_t sep) noexcept;                           // hh sep mm sep ss.mmm
    bool ParseDateTime(const wchar_t* text, wchar_t dateSep, wchar_t timeSep) noexcept;  // date blank time

    // Days since 1972-01-01; kInvalidDays for a month outside 1..12 or a year before 1972.
    uint32_t GetDays() const noexcept;
    // Year, month and day from a day number; the other fields stay.
    void SetDays(uint32_t days) noexcept;
    uint64_t GetHours() const noexcept;
    uint64_t GetMinutes() const noexcept;
    uint64_t GetSeconds() const noexcept;
    uint64_t GetMilliseconds() const noexcept;
    // Every field but dayOfWeek from milliseconds since 1972-01-01 00:00:00.000.
    void SetMilliseconds(uint64_t ms) noexcept;

    // Fixed-width formatters; each writes into the caller's buffer, ends it with a NUL and returns a
    // pointer to that NUL. Room needed (with the NUL): date 11, time 13, date-time 24, compact 16.
    // FormatDate with sep 0 writes YYYYMMDD; FormatTime with sep 0 writes hhmmss without milliseconds.
    char* FormatDate(char* buf, char sep) const noexcept;
    wchar_t* FormatDate(wchar_t* buf, wchar_t sep) const noexcept;
    char* FormatTime(char* buf, char sep) const noexcept;
    wchar_t* FormatTime(wchar_t* buf, wchar_t sep) const noexcept;
    char* FormatDateTime(char* buf, char dateSep, char timeSep, char between) const noexcept;
    wchar_t* FormatDateTime(wchar_t* buf, wchar_t dateSep, wchar_t timeSep, wchar_t between) const noexcept;
    // YYYYMMDD-hhmmss
    char* FormatCompact(char* buf) const noexcept;
    wchar_t* FormatCompact(wchar_t* buf) const noexcept;

    // Order by year, month, day, hour, minute, second and milliseconds; dayOfWeek takes no part.
    friend bool operator==(const DateTime& a, const DateTime& b) noexcept { return a.Key() == b.Key(); }
    friend bool operator!=(const DateTime& a, const DateTime& b) noexcept { return a.Key() != b.Key(); }
    friend bool operator<(const DateTime& a, const DateTime& b) noexcept { return a.Key() < b.Key(); }
    friend bool operator>(const DateTime& a, const DateTime& b) noexcept { return a.Key() > b.Key(); }
    friend bool operator<=(const DateTime& a, const DateTime& b) noexcept { return a.Key() <= b.Key(); }
    friend bool operator>=(const DateTime& a, const DateTime& b) noexcept { return a.Key() >= b.Key(); }

private:
    // The compared fields packed most significant first (16 bits each for year..day, then the time).
    unsigned __int128 Key() const noexcept {
        unsigned __int128 k = year;
        k = (k << 16) | month;
        k = (k << 16) | day;
        k = (k << 16) | hour;
        k = (k << 16) | minute;
        k = (k << 16) | second;
        k = (k << 16) | milliseconds;
        return k;
    }
};

// Which time zone a TimeFmt shows a time point in.
enum class TimeZoneForm { Local, Utc };

// A time formatted with a put_time pattern plus optional milliseconds, for statistics lines. The
// pattern is not copied: it must outlive the object. A time point of exactly 1970-01-01 00:00:00 (the
// "no time" value) leaves the object empty, and an empty object prints nothing.
template <typename CharT>
class TimeFmt {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    TimeFmt() = default;
    // tp shown in local time or UTC; with withMs the milliseconds of tp follow as ".mmm".
    TimeFmt(const TimePoint& tp, const CharT* pattern, TimeZoneForm zone = TimeZoneForm::Local, bool withMs = false) {
        Set(tp, pattern, zone, withMs);
    }

    // Fills the object from tp when tp is not the 1970 origin; otherwise leaves it as it is. The system
    // clock counts nanoseconds here, so this also serves nanosecond time points.
    void Set(const TimePoint& tp, const CharT* pattern, TimeZoneForm zone = TimeZoneForm::Local, bool withMs = false) {
        const int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
        if (sec == 0) return;
        if (!FillTm(sec, zone)) return;
        format_ = pattern;
        if (withMs) {
            const int64_t ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count() % 1000;
            milliseconds_ = static_cast<uint64_t>(ms < 0 ? ms + 1000 : ms);
        }
    }
    // From a millisecond count since 1970, shown in UTC; always filled.
    void SetMs(uint64_t ms, const CharT* pattern, bool withMs = false) {
        if (!FillTm(static_cast<int64_t>(ms / 1000), TimeZoneForm::Utc)) return;
        format_ = pattern;
        if (withMs) milliseconds_ = ms % 1000;
    }

    bool IsValid() const noexcept { return format_ != nullptr; }

    void Print(std::basic_ostream<CharT>& out) const {
        if (format_ == nullptr) return;
#if defined(_WIN32)
        // The Windows C runtime's time formatter lacks C99's "%T": it is spelled out before it gets there.
        std::basic_string<CharT> pattern;
        for (const CharT* p = format_; *p != CharT(0); ++p) {
            if (p[0] == CharT('%') && p[1] == CharT('T')) {
                for (const char* c = "%H:%M:%S"; *c != '\0'; ++c) pattern.push_back(static_cast<CharT>(*c));
                ++p;
            } else if (p[0] == CharT('%') && p[1] != CharT(0)) {
                pattern.push_back(p[0]);
                pattern.push_back(*++p);
            } else {
                pattern.push_back(*p);
            }
        }
        out << std::put_time(&tm_, pattern.c_str());
#else
        out << std::put_time(&tm_, format_);
#endif
        if (milliseconds_) {
            const unsigned ms = static_cast<unsigned>(*milliseconds_ % 1000);
            const CharT text[] = {CharT('.'), static_cast<CharT>('0' + ms / 100),
                                  static_cast<CharT>('0' + ms / 10 % 10), static_cast<CharT>('0' + ms % 10), CharT(0)};
            out << text;
        }
    }
    std::basic_string<CharT> ToString() const {
        std::basic_ostringstream<CharT> s;
        Print(s);
        return s.str();
    }

private:
    bool FillTm(int64_t sec, TimeZoneForm zone);

    struct tm tm_ {};
    const CharT* format_ = nullptr;
    std::optional<uint64_t> milliseconds_;
};

extern template class TimeFmt<char>;
extern template class TimeFmt<wchar_t>;

inline std::wostream& operator<<(std::wostream& out, const TimeFmt<wchar_t>& t) {
    t.Print(out);
    return out;
}
inline std::ostream& operator<<(std::ostream& out, const TimeFmt<char>& t) {
    t.Print(out);
    return out;
}
