// Tests of the clock helpers, integer scaling, TimeSpec, DateTime (day numbers, parse, format, compare)
// and TimeFmt. Clocks are driven through the fake clock; the sleep is checked against the real one.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/TimeUtils.h"
#include "platform/Clock.h"
#include "support/FakeClock.h"

using testsupport::FakeClock;

namespace {

// Every field is cast to uint16_t without a range check, so tests can build dates that no calendar
// has, such as month 13 or 65535. The day of the week is not set here; since DateTime comparison
// ignores it, expected values made this way can still be compared with ==.
DateTime MakeDate(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0, int ms = 0) {
    DateTime t;
    t.year = static_cast<uint16_t>(y);
    t.month = static_cast<uint16_t>(m);
    t.day = static_cast<uint16_t>(d);
    t.hour = static_cast<uint16_t>(hh);
    t.minute = static_cast<uint16_t>(mm);
    t.second = static_cast<uint16_t>(ss);
    t.milliseconds = static_cast<uint16_t>(ms);
    return t;
}

// Gives the trace label for a failing case. The conversion to std::string relies on FormatDate
// ending the text with a NUL; a four-digit year takes 11 of the 16 characters with it.
std::string Ymd(const DateTime& t) {
    char buf[16];
    t.FormatDate(buf, '-');
    return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Day numbers

TEST(DateTimeDays, KnownDayNumbers) {
    // Day 0 is 1972-01-01. As 1972 is a leap year, its last day is 365 and 1973 starts at 366.
    // Three common years later 1976 starts at 366 + 3 * 365 = 1461, and adding 59 for January and
    // 28 days of February gives 1520 for the leap day.
    struct Case {
        int y, m, d;
        uint32_t days;
    } cases[] = {
        {1972, 1, 1, 0},   {1972, 2, 29, 59},   {1972, 3, 1, 60},     {1972, 12, 31, 365},
        {1973, 1, 1, 366}, {1976, 2, 29, 1520}, {2000, 2, 29, 10286}, {2099, 12, 31, 46751},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Ymd(MakeDate(c.y, c.m, c.d)));
        EXPECT_EQ(c.days, MakeDate(c.y, c.m, c.d).GetDays());
        // The start value differs from each case in its date and has a non-zero time, so the
        // checks show both that SetDays replaces year, month and day and that it keeps the rest.
        DateTime back = MakeDate(1, 1, 1, 7, 8, 9, 10);
        back.SetDays(c.days);
        EXPECT_EQ(c.y, back.year);
        EXPECT_EQ(c.m, back.month);
        EXPECT_EQ(c.d, back.day);
        EXPECT_EQ(7, back.hour);  // the time of day stays
        EXPECT_EQ(10, back.milliseconds);
    }
}

// Every day from 1972 to 2099 against the standard library's proleptic Gregorian calendar.
TEST(DateTimeDays, RoundTripEveryDayAgainstCalendar) {
    using namespace std::chrono;
    const sys_days origin = sys_days(year{1972} / January / 1);
    const sys_days last = sys_days(year{2099} / December / 31);
    for (sys_days day = origin; day <= last; day += days{1}) {
        const year_month_day ymd(day);
        const uint32_t n = static_cast<uint32_t>((day - origin).count());
        DateTime t;
        t.SetDays(n);
        // ASSERT rather than EXPECT: one wrong leap rule would otherwise report a failure for
        // thousands of days in a row. The streamed day number tells where the two calendars part.
        ASSERT_EQ(static_cast<int>(ymd.year()), t.year) << n;
        ASSERT_EQ(static_cast<unsigned>(ymd.month()), t.month) << n;
        ASSERT_EQ(static_cast<unsigned>(ymd.day()), t.day) << n;
        ASSERT_EQ(n, t.GetDays());
    }
}

TEST(DateTimeDays, MonthOrYearOutsideTheTableGivesNoDayNumber) {
    // 0 and 13 lie just outside the valid months, and 65535 is the largest value the field can
    // hold, so an unchecked table index would land far outside the table.
    for (int month : {0, 13, 65535}) EXPECT_EQ(DateTime::kInvalidDays, MakeDate(2024, month, 1).GetDays()) << month;
    // The day before day 0 has no unsigned number, so it must give the invalid marker and not
    // wrap.
    EXPECT_EQ(DateTime::kInvalidDays, MakeDate(1971, 12, 31).GetDays());
}

TEST(DateTimeDays, MillisecondCountsRoundTrip) {
    const DateTime t = MakeDate(2024, 5, 6, 7, 8, 9, 10);
    const uint64_t ms = t.GetMilliseconds();
    // Builds the count from the largest unit down: days to hours, plus 7, to minutes, plus 8, to
    // milliseconds, plus 9 s and 10 ms as 9010. The widening to uint64_t comes first because some
    // 19,000 days in milliseconds are about 1.65 * 10^12, far beyond 32 bits.
    EXPECT_EQ(((uint64_t{t.GetDays()} * 24 + 7) * 60 + 8) * 60 * 1000 + 9010, ms);
    DateTime back;
    // 2024-05-06 is a Monday, so 4 is deliberately not the right weekday: if SetMilliseconds
    // worked it out, the check below would see 1. The comparison with t cannot show this, as it
    // skips the field.
    back.dayOfWeek = 4;
    back.SetMilliseconds(ms);
    EXPECT_EQ(t, back);
    EXPECT_EQ(4, back.dayOfWeek);  // not touched
    EXPECT_EQ(t.GetSeconds(), ms / 1000);
}

// ---------------------------------------------------------------------------------------------------
// Parsing

TEST(DateTimeParse, DateTimeForms) {
    // The fields have fixed widths and the separators must match exactly: a one-digit month fails,
    // and so does a T where the blank between date and time belongs.
    struct Case {
        const wchar_t* text;
        bool ok;
    } cases[] = {
        {L"2024/05/06 07:08:09.010", true},
        {L"2024/05/06 07:08:09.010 and more", true},  // trailing text ignored
        {L"2024/05/06 07:08:09", false},              // milliseconds are required
        {L"2024/05/06T07:08:09.010", false},
        {L"2024-05-06 07-08-09.010", false},
        {L"2024/05/06 07:08:09,010", false},
        {L"2024/5/06 07:08:09.010", false},
        {L"2024/05/06", false},
        {L"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        // Each field differs from the one in the text, so a parser that stores fields as it goes
        // and then fails would be caught by the comparison with the old value.
        DateTime t = MakeDate(1999, 1, 2, 3, 4, 5, 6);
        const DateTime before = t;
        EXPECT_EQ(c.ok, t.ParseDateTime(c.text, L'/', L':'));
        if (c.ok)
            EXPECT_EQ(MakeDate(2024, 5, 6, 7, 8, 9, 10), t);
        else
            EXPECT_EQ(before, t);  // nothing changed
    }
}

TEST(DateTimeParse, NoRangeChecksAndPartialParsers) {
    DateTime t;
    // The parsers check only digits and separators. Values out of range are stored as they are, so
    // a caller that needs a real date has to check it afterwards, for example through GetDays.
    ASSERT_TRUE(t.ParseTime(L"25:61:61.999", L':'));
    EXPECT_EQ(25, t.hour);
    EXPECT_EQ(61, t.minute);
    EXPECT_EQ(61, t.second);
    EXPECT_EQ(999, t.milliseconds);

    ASSERT_TRUE(t.ParseDate(L"2024-13-40", L'-'));
    EXPECT_EQ(2024, t.year);
    EXPECT_EQ(13, t.month);
    EXPECT_EQ(40, t.day);
    EXPECT_EQ(DateTime::kInvalidDays, t.GetDays());

    // The compact form reads eight digits and ignores what follows. It sets only the date, so the
    // odd time from ParseTime above is still part of the expected value; these steps depend on
    // their order.
    ASSERT_TRUE(t.ParseDateCompact(L"19991231xyz"));
    EXPECT_EQ(MakeDate(1999, 12, 31, 25, 61, 61, 999), t);
    EXPECT_FALSE(t.ParseDateCompact(L"1999123"));
    EXPECT_FALSE(t.ParseDate(nullptr, L'-'));
}

// A separator of NUL must not let a parser run past the end of a short text (checked under ASan: the
// text is an exactly sized heap copy).
TEST(DateTimeParse, NulSeparatorStopsAtTheEndOfTheText) {
    // The copy holds four digits and the terminator, five elements in all. With NUL as separator
    // the terminator itself matches after the year, and a parser that went on to the month would
    // read element 5, outside the allocation.
    const std::wstring shortText = L"2024";
    std::vector<wchar_t> heap(shortText.begin(), shortText.end());
    heap.push_back(0);
    DateTime t;
    EXPECT_FALSE(t.ParseDate(heap.data(), L'\0'));
    EXPECT_FALSE(t.ParseDateTime(heap.data(), L'\0', L'\0'));
    std::vector<wchar_t> time = {L'1', L'2', 0};
    EXPECT_FALSE(t.ParseTime(time.data(), L'\0'));
}

// ---------------------------------------------------------------------------------------------------
// Formatting and comparison

TEST(DateTimeFormat, FixedForms) {
    const DateTime t = MakeDate(2024, 5, 6, 7, 8, 9, 10);
    wchar_t w[32];
    wchar_t* end = t.FormatDateTime(w, L'/', L':', L' ');
    EXPECT_EQ(std::wstring(L"2024/05/06 07:08:09.010"), w);
    // The returned pointer stands on the terminator, so calls can be chained to append text: 10
    // characters of date, 1 gap and 12 of time make 23.
    EXPECT_EQ(w + 23, end);
    EXPECT_EQ(L'\0', *end);

    char n[32];
    EXPECT_EQ(n + 23, t.FormatDateTime(n, '-', '_', ' '));
    EXPECT_STREQ("2024-05-06 07_08_09.010", n);
    // A separator of 0 leaves separators out, and for the time it drops the milliseconds too: 6
    // characters here, against 12 with a colon below.
    EXPECT_EQ(n + 6, t.FormatTime(n, 0));
    EXPECT_STREQ("070809", n);
    EXPECT_EQ(n + 8, t.FormatDate(n, 0));
    EXPECT_STREQ("20240506", n);
    EXPECT_EQ(n + 15, t.FormatCompact(n));
    EXPECT_STREQ("20240506-070809", n);
    EXPECT_EQ(w + 12, t.FormatTime(w, L':'));
    EXPECT_EQ(std::wstring(L"07:08:09.010"), w);

    // Formatting round-trips through the parser.
    t.FormatDateTime(w, L'/', L':', L' ');
    DateTime back;
    ASSERT_TRUE(back.ParseDateTime(w, L'/', L':'));
    EXPECT_EQ(t, back);
}

TEST(DateTimeFormat, ComparisonIgnoresDayOfWeekAndOrdersFieldByField) {
    DateTime a = MakeDate(2024, 5, 6, 7, 8, 9, 10);
    DateTime b = a;
    b.dayOfWeek = 3;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a <= b && a >= b);

    // A later field never outweighs an earlier one.
    const DateTime earlier = MakeDate(2024, 5, 6, 23, 59, 59, 999);
    const DateTime later = MakeDate(2024, 5, 7);
    EXPECT_TRUE(earlier < later);
    EXPECT_TRUE(later > earlier);
    EXPECT_FALSE(later <= earlier);
    // Month and day are both larger on the left, so only a comparison that starts with the year
    // gets this right.
    EXPECT_TRUE(MakeDate(2023, 12, 31) < MakeDate(2024, 1, 1));
}

TEST(DateTimeFormat, TmConversions) {
    // struct tm counts years from 1900 and months from 0, so 124 and 4 stand for May 2024. The day
    // of the year and the daylight flag are set to non-zero values on purpose: the checks on the
    // way back show that DateTime does not carry them.
    struct tm in {};
    in.tm_year = 124;
    in.tm_mon = 4;
    in.tm_mday = 6;
    in.tm_hour = 7;
    in.tm_min = 8;
    in.tm_sec = 9;
    in.tm_wday = 1;
    in.tm_yday = 126;
    in.tm_isdst = 1;
    const DateTime t(in);
    EXPECT_EQ(MakeDate(2024, 5, 6, 7, 8, 9, 0), t);
    EXPECT_EQ(1, t.dayOfWeek);
    struct tm out {};
    t.ToTm(out);
    EXPECT_EQ(124, out.tm_year);
    EXPECT_EQ(4, out.tm_mon);
    EXPECT_EQ(6, out.tm_mday);
    EXPECT_EQ(1, out.tm_wday);
    EXPECT_EQ(0, out.tm_yday);
    EXPECT_EQ(0, out.tm_isdst);
}

// ---------------------------------------------------------------------------------------------------
// Wall-clock time

TEST(TimeSpecTest, FileTimeConversions) {
    // File time counts 100-ns ticks from 1601, and 116444736000000000 is its value at 1970. In the
    // third case 17,040,672,000,000,000 ticks are 1,704,067,200 s and the remaining 1,234,567
    // ticks are 123,456,700 ns.
    struct Case {
        uint64_t fileTime;
        int64_t sec;
        uint32_t nsec;
    } cases[] = {
        {116444736000000000ULL, 0, 0},
        {116444736000000001ULL, 0, 100},
        {116444736000000000ULL + 17'040'672'000'000'000ULL + 1234567, 1'704'067'200, 123'456'700},
        // 2200-01-01: past the 32-bit range of seconds.
        {116444736000000000ULL + 7'258'118'400ULL * 10'000'000ULL, 7'258'118'400LL, 0},
        // One tick before 1970: negative seconds, nanoseconds still in range.
        {116444735999999999ULL, -1, 999'999'900},
        {0, -11'644'473'600LL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileTime);
        const TimeSpec ts = FileTimeToTimeSpec(c.fileTime);
        EXPECT_EQ(c.sec, ts.sec);
        EXPECT_EQ(c.nsec, ts.nsec);
        // One tick is exactly 100 ns, so nothing is lost on the way and the reverse conversion
        // must give the very same number, negative seconds included.
        EXPECT_EQ(c.fileTime, TimeSpecToFileTime(ts));
    }
}

TEST(TimeSpecTest, DateTimeFromTimeSpec) {
    DateTime t;
    // 3661 s is 01:01:01, and 5,999,999 ns is cut to 5 ms, not rounded to 6.
    ASSERT_TRUE(t.SetTimeSpec(TimeSpec{1'704'067'200 + 3661, 5'999'999}));
    EXPECT_EQ(MakeDate(2024, 1, 1, 1, 1, 1, 5), t);
    EXPECT_EQ(1, t.dayOfWeek);  // a Monday

    ASSERT_TRUE(t.SetTimeSpec(TimeSpec{7'258'118'400LL, 0}));  // after 2038
    EXPECT_EQ(MakeDate(2200, 1, 1), t);

    // The whole file-time range converts, before 1970 and after 3000 alike.
    struct Case {
        int64_t sec;
        DateTime date;
        uint16_t dayOfWeek;
    };
    const Case edges[] = {
        {-11'644'473'600LL, MakeDate(1601, 1, 1), 1},                // the first day of file time, a Monday
        {-1, MakeDate(1969, 12, 31, 23, 59, 59), 3},                 // a Wednesday
        {32'535'216'000LL, MakeDate(3001, 1, 1), 4},                 // a Thursday
        {253'402'300'799LL, MakeDate(9999, 12, 31, 23, 59, 59), 5},  // a Friday
    };
    for (const Case& c : edges) {
        ASSERT_TRUE(t.SetTimeSpec(TimeSpec{c.sec, 0})) << c.sec;
        EXPECT_EQ(c.date, t) << c.sec;
        EXPECT_EQ(c.dayOfWeek, t.dayOfWeek) << c.sec;
    }

    // Outside the file-time range: false and nothing changed.
    const DateTime before = t;
    // This lies before 1601, where file time begins at -11,644,473,600 s. The next value would
    // overflow 64 bits if it were scaled to ticks before the range check.
    EXPECT_FALSE(t.SetTimeSpec(TimeSpec{-20'000'000'000LL, 0}));
    EXPECT_FALSE(t.SetTimeSpec(TimeSpec{std::numeric_limits<int64_t>::max(), 0}));
    EXPECT_EQ(before, t);
    // Needed on its own because == does not look at the day of the week.
    EXPECT_EQ(before.dayOfWeek, t.dayOfWeek);
}

TEST(TimeSpecTest, CurrentTimesComeFromTheWallClock) {
    FakeClock clock;
    clock.SetWallTime(1'704'067'200 + 86400 + 3 * 3600, 456'789'123);  // 2024-01-02 03:00:00.456
    TimeSpec ts;
    ASSERT_TRUE(GetCurrentTimeSpec(ts));
    EXPECT_EQ(1'704'067'200 + 86400 + 3 * 3600, ts.sec);
    EXPECT_EQ(456'789'100u, ts.nsec);  // 100-ns resolution

    DateTime utc;
    utc.SetSystemTime();
    EXPECT_EQ(MakeDate(2024, 1, 2, 3, 0, 0, 456), utc);
    EXPECT_EQ(2, utc.dayOfWeek);

    DateTime local;
    local.SetLocalTime();  // whatever the zone, within a day of UTC and same milliseconds
    EXPECT_EQ(456, local.milliseconds);
    // Day numbers are unsigned, so the smaller is taken from the larger; a plain difference would
    // wrap to a huge value when the local day is behind UTC.
    EXPECT_LE(local.GetDays() > utc.GetDays() ? local.GetDays() - utc.GetDays() : utc.GetDays() - local.GetDays(), 1u);
}

// The local time that a crash handler asks for (no time-zone lookup) is the local time of the last
// conversion, shifted: the same calendar fields for times in the same zone offset, across day, month,
// year and leap-day boundaries.
TEST(TimeSpecTest, LocalTimeByTheLastOffsetMatchesTheLocalTime) {
#if !defined(_WIN32)
    // A zone half an hour off the hour and ahead of UTC, without daylight saving time, so that every
    // field moves; the zone of the process comes back afterwards.
    const char* const saved = getenv("TZ");
    // The text is copied because setenv may invalidate what getenv returned. The pointer is used
    // later only to tell an unset variable from an empty one.
    const std::string savedZone = saved != nullptr ? saved : "";
    // In a POSIX zone string the sign is reversed: -5:30 means five and a half hours ahead of UTC.
    setenv("TZ", "XST-5:30", 1);
    tzset();
#endif
    const int64_t times[] = {
        0,           // 1970-01-01 00:00:00 UTC
        951782399,   // 2000-02-28 23:59:59 UTC
        951868799,   // 2000-02-29 23:59:59 UTC
        1704067199,  // 2023-12-31 23:59:59 UTC
        1704067200,  // 2024-01-01 00:00:00 UTC
        2147483647,  // 2038-01-19 03:14:07 UTC
        4107542399,  // 2100-02-28 23:59:59 UTC: not a leap year
        4107542400 + 3 * 3600 + 17,
    };
    for (int64_t sec : times) {
        plat::CivilTime local, byOffset;
        // This call must come first: it leaves behind the offset that the next call applies. For
        // 951868799 the shift of 5:30 turns 2000-02-29 23:59:59 into 2000-03-01 05:29:59, so day,
        // month and day of the year must all carry over.
        ASSERT_TRUE(plat::ToLocalTime(sec, local)) << sec;
        ASSERT_TRUE(plat::ToLocalTimeByLastOffset(sec, byOffset)) << sec;
        EXPECT_EQ(local.year, byOffset.year) << sec;
        EXPECT_EQ(local.month, byOffset.month) << sec;
        EXPECT_EQ(local.day, byOffset.day) << sec;
        EXPECT_EQ(local.hour, byOffset.hour) << sec;
        EXPECT_EQ(local.minute, byOffset.minute) << sec;
        EXPECT_EQ(local.second, byOffset.second) << sec;
        EXPECT_EQ(local.dayOfWeek, byOffset.dayOfWeek) << sec;
        EXPECT_EQ(local.dayOfYear, byOffset.dayOfYear) << sec;
    }
#if !defined(_WIN32)
    plat::CivilTime c;
    // Second 0 must read 05:30. Without this check the loop would also pass if the zone had not
    // taken effect and the offset were zero.
    ASSERT_TRUE(plat::ToLocalTimeByLastOffset(0, c));
    EXPECT_EQ(5, c.hour);
    EXPECT_EQ(30, c.minute);
    if (saved != nullptr)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    // setenv alone changes just the variable; tzset makes the C library read it again, so that
    // later tests see the zone of the process.
    tzset();
#endif

    // Through DateTime, on the wall clock.
    FakeClock clock;
    clock.SetWallTime(1'709'164'799, 250'000'000);  // 2024-02-28 23:59:59.250 UTC
    DateTime local;
    // Converting normally first renews the stored offset, which otherwise would still be the one
    // from the loop above.
    local.SetLocalTime();
    DateTime byOffset;
    byOffset.SetLocalTimeByLastOffset();
    EXPECT_EQ(local, byOffset);
    EXPECT_EQ(250, byOffset.milliseconds);
}

// ---------------------------------------------------------------------------------------------------
// Integer scaling

TEST(MulDivTest, SpecifiedResults) {
    EXPECT_EQ(-7, MulDivSigned64(-10, 3, 4));
    EXPECT_EQ(7, MulDivSigned64(10, 3, 4));
    EXPECT_EQ(0, MulDivSigned64(0, 3, 4));
    EXPECT_EQ(10737418240ULL, MulDiv64(0x100000000ULL, 10, 4));
    // The factors and the divisor have 32 bits, but the result is far above 32 bits, so both the
    // product and the return value must be 64 bits wide.
    EXPECT_EQ(uint64_t{0xFFFFFFFF} * 0xFFFFFFFF / 3, MulDiv32(0xFFFFFFFF, 0xFFFFFFFF, 3));
    EXPECT_EQ(-2, MulDivDouble(-5, 3, 7));  // -2.14 truncated toward zero
    EXPECT_EQ(3, MulShiftDouble(7, 1, 1));  // 3.5 truncated
    // Truncation toward zero gives -3 for -3.5, where an arithmetic right shift of -7 would give
    // -4.
    EXPECT_EQ(-3, MulShiftDouble(-7, 1, 1));
    // INT64_MIN has no positive counterpart in 64 bits; the magnitude travels unsigned.
    EXPECT_EQ(std::numeric_limits<int64_t>::min() / 2, MulDivSigned64(std::numeric_limits<int64_t>::min(), 1, 2));
}

TEST(MulDivTest, ZeroDivisorsAndHugeResultsDoNotCrash) {
    // A zero divisor yields 0 in each of these functions, where a plain integer division would be
    // undefined.
    EXPECT_EQ(0u, MulDiv32(5, 6, 0));
    EXPECT_EQ(0u, MulDiv64(5, 6, 0));
    EXPECT_EQ(0, MulDivSigned64(-5, 6, 0));
    EXPECT_EQ(0, MulDivDouble(5, 6, 0));
    // Results beyond the range of int64_t stop at the nearest limit. Converting such a double
    // directly to int64_t would be undefined behaviour.
    EXPECT_EQ(std::numeric_limits<int64_t>::max(),
              MulDivDouble(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 1));
    EXPECT_EQ(std::numeric_limits<int64_t>::min(),
              MulDivDouble(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 1));
    EXPECT_EQ(std::numeric_limits<int64_t>::max(), MulShiftDouble(std::numeric_limits<int64_t>::max(), 4, 1));
}

TEST(MulDivTest, MulDiv64MatchesWideArithmetic) {
    // The fixed seed makes each run use the same numbers, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 100000; ++i) {
        // The random shift spreads the values over all bit lengths; unshifted numbers would nearly
        // all be close to 64 bits long.
        const uint64_t a = rng() >> (rng() % 64);
        const uint32_t b = static_cast<uint32_t>(rng());
        // Setting the lowest bit keeps the divisor from being zero, which the exact division below
        // could not take.
        const uint32_t c = static_cast<uint32_t>(rng() >> (rng() % 32)) | 1u;
        const unsigned __int128 exact = static_cast<unsigned __int128>(a) * b / c;
        // A quotient above 64 bits has no exact result to compare with, so the sample is dropped.
        if (exact > std::numeric_limits<uint64_t>::max()) continue;
        ASSERT_EQ(static_cast<uint64_t>(exact), MulDiv64(a, b, c)) << a << " " << b << " " << c;
        // Halving makes the value fit a signed type. As the full quotient is below 2^64, the
        // halved one is below 2^63, so neither the cast nor the negation in the next check can
        // overflow.
        const int64_t sa = static_cast<int64_t>(a >> 1);
        ASSERT_EQ(-static_cast<int64_t>(MulDiv64(static_cast<uint64_t>(sa), b, c)), MulDivSigned64(-sa, b, c));
    }
}

// ---------------------------------------------------------------------------------------------------
// Performance counter

TEST(PerfCounterTest, ConversionsFollowTheCounter) {
    FakeClock clock;
    // The fake counter runs at 10,000,000 ticks per second, so one tick is 100 ns and a
    // millisecond is 10,000 ticks; the numbers below follow from this.
    EXPECT_EQ(10'000'000u, os::GetPerfFrequency());
    EXPECT_EQ(FakeClock::kStartTicks, os::GetPerfCounter());

    EXPECT_EQ(3u, os::PerfTicksToMs(39'999));  // truncated
    EXPECT_EQ(1u, os::PerfTicksToSec(19'999'999));
    EXPECT_EQ(25u, os::PerfTicksToUs(250));
    EXPECT_EQ(7u, os::PerfTicksToUnits(7'000'000, 10));
    EXPECT_EQ(50'000u, os::MsToPerfTicks(5));
    EXPECT_EQ(20'000'000u, os::SecToPerfTicks(2));
    EXPECT_EQ(10u, os::UsToPerfTicks(1));
    EXPECT_EQ(0u, os::UnitsToPerfTicks(5, 0));

    // A counter of a year in 100-ns units converts to microseconds without wrapping.
    const uint64_t year = 365ULL * 86400 * 10'000'000;
    // Multiplying the ticks by 1,000,000 before dividing would need about 3.15 * 10^20, more than
    // the 1.8 * 10^19 that 64 bits can hold.
    EXPECT_EQ(365ULL * 86400 * 1'000'000, os::PerfTicksToUs(year));

    // The fake counter stands still until it is set, which allows an exact comparison: 25 ms are
    // 250,000 ticks after the start.
    EXPECT_EQ(FakeClock::kStartTicks + 250'000, os::PerfDeadlineMs(25));
    EXPECT_EQ(FakeClock::kStartTicks + 30'000'000, os::PerfDeadlineSec(3));
    // With zero units per second the deadline is 0, not the current counter value.
    EXPECT_EQ(0u, os::PerfDeadline(1, 0));

    unsigned freq = 0;
    EXPECT_EQ(FakeClock::kStartTicks, os::GetPerfCounterEx(&freq));
    EXPECT_EQ(10'000'000u, freq);
    EXPECT_EQ(FakeClock::kStartTicks, os::GetPerfCounterEx(nullptr));

    clock.SetTicks(12'345'678'901ULL);
    EXPECT_DOUBLE_EQ(1234.5678901, os::GetClockSec());
    EXPECT_EQ(1'234'567, os::GetClockMs());
    EXPECT_EQ(12'345'678'901LL, os::GetClock100ns());
    EXPECT_EQ(1'234'567'890LL, os::GetClockUs());
    // 1234.5678901 s at 100 units per second are 123,456.78 units, cut to whole ones.
    EXPECT_EQ(123'456, os::GetClockUnits(100));
}

TEST(PerfCounterTest, RealCounterAdvances) {
    const uint64_t a = os::GetPerfCounter();
    os::SleepUs(2000);
    const uint64_t b = os::GetPerfCounter();
    EXPECT_NE(0u, a);
    EXPECT_GE(b - a, os::UsToPerfTicks(2000));  // the sleep lasted at least as asked
}

#if !defined(_WIN32)
namespace {
// Atomic because the handler adds to it on the sleeping thread while the test thread reads it.
std::atomic<int> g_signals{0};
// A real handler is needed: the default action of SIGUSR1 ends the process, and an ignored signal
// would not interrupt the sleep.
void CountSignal(int) {
    g_signals.fetch_add(1);
}
}  // namespace

// Signals that interrupt the sleep must not cut it short.
#endif

TEST(PerfCounterTest, SleepResumesAfterSignals) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no signals that interrupt a thread's wait";
#else
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the sleep itself must resume
    // Asserted before the thread exists, since leaving the test with a joinable std::thread would
    // terminate the process.
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));

    std::atomic<bool> done{false};
    std::atomic<uint64_t> slept{0};
    std::thread sleeper([&] {
        const uint64_t start = os::GetPerfCounter();
        os::SleepUs(100'000);
        slept = os::GetPerfCounter() - start;
        done = true;
    });
    const pthread_t handle = sleeper.native_handle();
    // Sends a signal about every 2 ms and stops once the sleep is over. The limit of 200 rounds
    // covers at least 400 ms, well beyond the 100 ms asked for, and keeps the loop finite.
    for (int i = 0; i < 200 && !done; ++i) {
        pthread_kill(handle, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Joining comes after the last pthread_kill, as the handle is no longer valid once joined, and
    // before the old action returns, so that no late signal meets the default one.
    sleeper.join();
    sigaction(SIGUSR1, &old, nullptr);
    // Without at least one delivered signal the duration check below would prove nothing about
    // resuming.
    EXPECT_GT(g_signals.load(), 0);
    EXPECT_GE(slept.load(), os::MsToPerfTicks(100));
#endif
}

// ---------------------------------------------------------------------------------------------------
// TimeFmt

TEST(TimeFmtTest, PrintsPatternAndMilliseconds) {
    using namespace std::chrono;
    // 3723 s is 01:02:03. The 45 ms must print padded to three digits, as .045.
    const system_clock::time_point tp = system_clock::time_point(seconds(1'704'067'200 + 3723) + milliseconds(45));

    TimeFmt<wchar_t> utc(tp, L" at %T", TimeZoneForm::Utc, true);
    ASSERT_TRUE(utc.IsValid());
    EXPECT_EQ(L" at 01:02:03.045", utc.ToString());

    TimeFmt<char> narrow(tp, "%Y-%m-%d %H:%M:%S", TimeZoneForm::Utc);
    EXPECT_EQ("2024-01-01 01:02:03", narrow.ToString());

    TimeFmt<wchar_t> fromMs;
    fromMs.SetMs(1'704'067'200'007ULL, L"%H:%M:%S", true);
    EXPECT_EQ(L"00:00:00.007", fromMs.ToString());

    std::wostringstream s;
    // No zone is given here, so the printed hour may depend on the machine; only the text around
    // it is checked.
    s << L"max=5" << TimeFmt<wchar_t>(tp, L" at %T") << L" avg=1";
    EXPECT_EQ(0u, s.str().find(L"max=5 at "));
    EXPECT_NE(std::wstring::npos, s.str().find(L" avg=1"));
}

TEST(TimeFmtTest, EpochOrDefaultPrintsNothing) {
    const TimeFmt<wchar_t> empty;
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(L"", empty.ToString());
    // A time point of zero counts as not set, just like a default object, so the real instant
    // 1970-01-01 00:00:00 cannot be printed.
    const TimeFmt<wchar_t> epoch(std::chrono::system_clock::time_point{}, L" at %T");
    EXPECT_FALSE(epoch.IsValid());
    std::wostringstream s;
    // An invalid value adds nothing, not even the literal part of its pattern, so callers can
    // stream it without asking IsValid first.
    s << L"max=5" << epoch << L" avg=1";
    EXPECT_EQ(L"max=5 avg=1", s.str());
}
