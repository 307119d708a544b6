// Tests of the statistics tools: the wall-clock MinuteTimer, IntervalStatistics and its line,
// DurationStatistics, ValueStatistics, PeriodTimer and DurationLogger. Clocks are fake; lines are read
// from the environment's log through a capturing sink.
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <stdexcept>

#include "log/Statistics.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

using testsupport::FakeClock;
using testsupport::LogCapture;

namespace {

// Checks the figures and texts of the statistics classes against values worked out by hand. The
// tests set or advance a FakeClock, feed timestamps, durations or samples, and then read either a
// result object or the lines a LogCapture has collected. Since time moves only when a test moves
// it, period ends and printed times are exact. Many calls end a period as a side effect, so the
// order of reads and prints within a test matters. The constant here is the wall time in seconds
// from which the minute boundaries are counted.
constexpr int64_t kT0 = FakeClock::kStartWallSec;  // 2024-01-01 00:00:00 UTC, a minute boundary

// Searching with rfind from position 0 can match only at the start of a line, so this is a prefix
// test. Other log lines drop out and the rest keep their order, which lets tests assert exact
// counts and use indexes.
std::vector<std::wstring> StatLines(const LogCapture& capture) {
    std::vector<std::wstring> out;
    for (const auto& line : capture.Lines())
        if (line.rfind(L"STATISTICS: ", 0) == 0) out.push_back(line);
    return out;
}

// The local time now as IntervalStatistics prints its time of the maximum.
std::wstring LocalTimeText() {
    // Formatted through DateTime instead of being written as a literal, because the local hour
    // depends on the time zone of the machine running the test.
    DateTime now;
    now.SetLocalTime();
    wchar_t buf[16];
    now.FormatTime(buf, L':');
    return buf;
}

// " at hh:mm:ss" of the fake wall clock now, as the duration and value statistics print it.
std::wstring AtNowText() {
    // Call this while the clock still stands where the greatest sample was added; after a move the
    // text would no longer match the printed time of the maximum.
    return TimeFmt<wchar_t>(statistics_detail::WallNow(), L" at %T").ToString();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// MinuteTimer

TEST(MinuteTimerTest, FirstCheckPrimesThenEachNewMinuteReportsOnce) {
    FakeClock clock;
    clock.SetWallTime(kT0 + 30);
    // A period of 0 minutes is raised to 1, as GetPeriod shows.
    MinuteTimer timer(0);
    EXPECT_EQ(timer.GetPeriod(), 1u);
    EXPECT_FALSE(timer.Check());  // primes
    clock.SetWallTime(kT0 + 59);
    EXPECT_FALSE(timer.Check());
    clock.SetWallTime(kT0 + 60);  // the clock's next full minute, 30 s after priming
    EXPECT_TRUE(timer.Check());
    // The successful check has recorded the new slot, so asking again within the same minute gives
    // false.
    EXPECT_FALSE(timer.Check());
    clock.SetWallTime(kT0 + 10);  // set back to an earlier minute: another slot
    EXPECT_TRUE(timer.Check());
}

TEST(MinuteTimerTest, LongerPeriodsAlignToTheClock) {
    FakeClock clock;
    const int64_t noon = kT0 + 12 * 3600;
    // One second before a boundary: five-minute slots start at 12:00, 12:05 and 12:10, so the
    // timer reports after a single second here, not five minutes after it was primed.
    clock.SetWallTime(noon + 4 * 60 + 59);  // 12:04:59 UTC
    MinuteTimer timer(5);
    EXPECT_FALSE(timer.Check());
    clock.SetWallTime(noon + 5 * 60);  // 12:05:00
    EXPECT_TRUE(timer.Check());
    // 12:09:59 is 4 min 59 s after the last report and still in the slot that began at 12:05.
    clock.SetWallTime(noon + 9 * 60 + 59);
    EXPECT_FALSE(timer.Check());
    clock.SetWallTime(noon + 10 * 60);
    EXPECT_TRUE(timer.Check());
}

TEST(MinuteTimerTest, ResetMarksTheCurrentSlotSeenAndSetPeriodKeepsIt) {
    FakeClock clock;
    clock.SetWallTime(kT0 + 5);
    MinuteTimer timer;
    timer.Reset();
    EXPECT_FALSE(timer.Check());  // already primed by Reset, same slot
    // Changing the period must not forget the slot already seen. Otherwise the check at 65 s would
    // only prime the timer again and return false.
    timer.SetPeriod(0);
    EXPECT_EQ(timer.GetPeriod(), 1u);
    clock.SetWallTime(kT0 + 65);
    EXPECT_TRUE(timer.Check());
}

// ---------------------------------------------------------------------------------------------------
// IntervalStatistics

class IntervalStatisticsTest : public ::testing::Test {
protected:
    // Declared before the capture, so the fake clock is in place first and is destroyed last.
    FakeClock clock;
    // Level 3 is the lowest at which the interval line is written; the test that lowers it to 2
    // gets none.
    LogCapture capture{3u};
};

TEST_F(IntervalStatisticsTest, LineFormatWithAllFigures) {
    IntervalStatistics s(L"X.Recv");
    // The last four arguments are divisor, unit, least and greatest value of the histogram. The
    // first, when not 0, leaves out jitter and deviation.
    s.Init(0, 1, 1000, 1000, 0, 50);  // divisor equal to unit: deltas count as they are
    const std::wstring atMax = LocalTimeText();
    // Three timestamps give two intervals with mean (10 + 20) ÷ 2 = 15. Both lie 5 away from it,
    // so J is 5, and S is the root of (25 + 25) ÷ 2, also 5; dividing by N - 1 would give about
    // 7.07.
    for (int64_t t : {1000, 1010, 1030}) s.AddTimestamp(t);  // intervals 10 and 20
    s.PrintAndReset();
    const auto lines = StatLines(capture);
    ASSERT_EQ(lines.size(), 1u) << capture.Dump();
    EXPECT_EQ(lines[0], L"STATISTICS: X.Recv: N=2, E=15, J=5, S=5, Min=10, Max=20(" + atMax + L"), Unit=1/1000");
}

// E is computed from the histogram buckets, while Min and Max keep the unclamped value. With the
// range 0 to 50 the outer buckets are -1 and 51, so an interval of 333 shows as E=51 but Max=333.
TEST_F(IntervalStatisticsTest, ValuesRoundClampAndKeepTheirExtremes) {
    struct Case {
        const char* what;
        int64_t divisor;
        int64_t t0, t1;
        const wchar_t* expected;  // the part of the line from N to Max
    };
    // Where divisor and unit differ, the value is (delta × unit + divisor ÷ 2) ÷ divisor in whole
    // numbers. For the 10 MHz case that is (100000 × 1000 + 5000000) ÷ 10000000 = 10.
    const Case cases[] = {
        {"raw delta", 1000, 1000, 1020, L"N=1, E=20, J=0, S=0, Min=20, Max=20("},
        // (1 × 1000 + 1) ÷ 3 = 333: counted in the greatest bucket 51, Max keeps 333
        {"rounded and clamped high", 3, 3, 4, L"N=1, E=51, J=0, S=0, Min=333, Max=333("},
        // 10 ms of a 10 MHz counter
        {"performance counter", 10000000, 36000000000, 36000100000, L"N=1, E=10, J=0, S=0, Min=10, Max=10("},
        // a timestamp before its predecessor: negative, counted in the least bucket -1
        {"negative", 1000, 100, 90, L"N=1, E=-1, J=0, S=0, Min=-10, Max=-10("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the lines of earlier cases would add to the count asserted below.
        capture.Clear();
        IntervalStatistics s(L"S");
        s.Init(0, 1, c.divisor, 1000, 0, 50);
        s.AddTimestamp(c.t0);
        s.AddTimestamp(c.t1);
        s.PrintAndReset();
        const auto lines = StatLines(capture);
        ASSERT_EQ(lines.size(), 1u) << capture.Dump();
        EXPECT_NE(lines[0].find(c.expected), std::wstring::npos) << lines[0];
        IntervalStatistics::Result r;
        // The period has already been reset here, so GetLastResult gives the figures of the period
        // that ended, not those of the running one.
        EXPECT_EQ(s.GetLastResult(r).N, 1u);
    }
}

TEST_F(IntervalStatisticsTest, NoDeviationLeavesOutJitterAndDeviation) {
    IntervalStatistics s(L"S");
    s.Init(1, 1, 1000, 1000, 0, 50);
    s.AddTimestamp(1);
    s.AddTimestamp(6);
    s.PrintAndReset();
    const auto lines = StatLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    // Min follows E directly, which shows that J and S are left out and not printed as 0.
    EXPECT_NE(lines[0].find(L"N=1, E=5, Min=5"), std::wstring::npos) << lines[0];
    EXPECT_EQ(lines[0].find(L", J="), std::wstring::npos);
    EXPECT_EQ(lines[0].find(L", S="), std::wstring::npos);
}

TEST_F(IntervalStatisticsTest, FirstIntervalOfANewMinutePrintsAndResets) {
    IntervalStatistics s(L"S");
    s.Init(0, 1, 1000, 1000, 0, 50);
    s.AddTimestamp(1000);
    s.AddTimestamp(1010);  // first interval: primes the timer
    s.AddTimestamp(1020);
    EXPECT_TRUE(StatLines(capture).empty());
    // Moving the clock prints nothing by itself; the period end is noticed when the next timestamp
    // arrives. The timestamps are independent of the wall clock.
    clock.SetWallTime(kT0 + 60);
    s.AddTimestamp(1050);  // counted in the period it ends
    auto lines = StatLines(capture);
    ASSERT_EQ(lines.size(), 1u) << capture.Dump();
    // The three intervals are 10, 10 and 30, so the mean is 50 ÷ 3 = 16.6667.
    EXPECT_NE(lines[0].find(L"N=3, E=16.6667"), std::wstring::npos) << lines[0];
    // The next interval is measured from the timestamp that ended the period, in a fresh histogram.
    s.AddTimestamp(1057);
    // The clock has not reached another minute, so the second line has to be asked for.
    s.PrintAndReset();
    lines = StatLines(capture);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(L"N=1, E=7,"), std::wstring::npos) << lines[1];
}

TEST_F(IntervalStatisticsTest, BelowLevelThreeNothingIsWrittenButThePeriodStillResets) {
    capture.Log()->SetLoggingLevel(2);
    IntervalStatistics s(L"S");
    s.Init(0, 1, 1000, 1000, 0, 50);
    s.AddTimestamp(1000);
    s.AddTimestamp(1010);
    clock.SetWallTime(kT0 + 60);
    s.AddTimestamp(1020);  // period end: no line at level 2, figures reset all the same
    s.PrintAndReset();
    EXPECT_TRUE(StatLines(capture).empty());

    capture.Log()->SetLoggingLevel(3);
    // An explicit PrintAndReset also forgets the last timestamp, unlike a period end found by
    // AddTimestamp. So 1030 only opens a new series and 1033 gives the single interval 3; measured
    // from 1020 there would be two, 10 and 3.
    s.AddTimestamp(1030);
    s.AddTimestamp(1033);
    s.PrintAndReset();
    const auto lines = StatLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(L"N=1, E=3,"), std::wstring::npos) << lines[0];
}

TEST_F(IntervalStatisticsTest, CountersLeadTheLineAndResetToZero) {
    IntervalStatistics s(L"C");
    s.Init(0, 1, 1000, 1000, 0, 50);
    s.PrintAndReset();  // neither interval nor counter: nothing to say
    EXPECT_TRUE(StatLines(capture).empty());
    s.IncrementCounter(L"a");
    s.IncrementCounter(L"a");
    s.SetCounter(L"b", 7);
    s.PrintAndReset();
    // Counters stay known after a reset, so this prints them as 0, whereas the first call, with no
    // counter yet, wrote no line.
    s.PrintAndReset();
    const auto lines = StatLines(capture);
    ASSERT_EQ(lines.size(), 2u) << capture.Dump();
    EXPECT_EQ(lines[0], L"STATISTICS: C: a=2 b=7");
    EXPECT_EQ(lines[1], L"STATISTICS: C: a=0 b=0");
}

TEST_F(IntervalStatisticsTest, InitRejectsBadArgumentsAndKeepsItsRange) {
    IntervalStatistics s(L"S");
    s.Init(0, 1, 1000, 1000, 0, 50);
    struct Bad {
        int64_t divisor;
        unsigned unit;
        int min, max;
    };
    // Rejected are a divisor of zero or less, a unit of 0, and a range that is empty or reversed.
    // The last two leave no int for the extra bucket above the greatest or below the least value.
    const Bad bad[] = {{0, 1000, 0, 50},     {-5, 1000, 0, 50},        {1000, 0, 0, 50},        {1000, 1000, 10, 10},
                       {1000, 1000, 11, 10}, {1000, 1000, 0, INT_MAX}, {1000, 1000, INT_MIN, 0}};
    // These calls ask for no deviation, unlike the Init that succeeded. J=0 in the line below
    // therefore shows that a rejected call changes nothing, not even that flag.
    for (const Bad& b : bad) EXPECT_THROW(s.Init(1, 1, b.divisor, b.unit, b.min, b.max), std::invalid_argument);
    s.AddTimestamp(1000);
    s.AddTimestamp(1049);
    s.PrintAndReset();
    const auto lines = StatLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(L"E=49, J=0"), std::wstring::npos) << lines[0];  // range and deviation kept
}

TEST_F(IntervalStatisticsTest, UninitialisedOrExtremeInputIsHandledSafely) {
    IntervalStatistics fresh(L"Fresh");  // never initialised: has no histogram to count in
    fresh.AddTimestamp(1);
    fresh.AddTimestamp(2);
    fresh.PrintAndReset();
    EXPECT_TRUE(StatLines(capture).empty());

    IntervalStatistics s(L"Wide");
    s.Init(0, 1, 3, 1000, 0, 50);
    // The distance to the next timestamp is 2^64 - 2, more than int64_t can hold. Only the number
    // of intervals is checked afterwards, not their values.
    s.AddTimestamp(INT64_MIN + 1);
    s.AddTimestamp(INT64_MAX);  // the product wraps; the value is still clamped into the histogram
    s.AddTimestamp(1);
    s.PrintAndReset();
    const auto lines = StatLines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(L"N=2,"), std::wstring::npos) << lines[0];
}

// ---------------------------------------------------------------------------------------------------
// DurationStatistics

class DurationStatisticsTest : public ::testing::Test {
protected:
    FakeClock clock;
};

TEST_F(DurationStatisticsTest, StepsExtremesAverageAndRatio) {
    DurationStatistics d(L"Total (mks)");
    d.Init(1, 1.0);
    // The steps last 30 and 10. The ratio is busy time over the window from the first start to the
    // last stop: 40 ÷ (210 - 100) = 0.363636.
    d.Add(100, 130);
    d.Add(200, 210);
    EXPECT_FALSE(d.IsEmpty());
    // With false the figures are only read and the period goes on; with true the call also ends
    // it. The ToString below relies on both steps still being there.
    const DurationStatistics::Result r = d.GetResult(false);
    EXPECT_EQ(r.steps, 2u);
    EXPECT_EQ(r.min, 10);
    EXPECT_EQ(r.max, 30);
    EXPECT_EQ(r.avg, 20);
    EXPECT_DOUBLE_EQ(r.ratio, 40.0 / 110.0);
    EXPECT_EQ(*r.name, L"Total (mks)");
    EXPECT_EQ(d.ToString(), L"Total (mks): steps=2 max=30" + AtNowText() + L" avg=20 min=10 ratio=0.363636");
    // Printing ends the period.
    EXPECT_EQ(d.GetResult(false).steps, 0u);
    EXPECT_EQ(d.ToString(), L"Total (mks): steps=0");
}

TEST_F(DurationStatisticsTest, ScaleAndDividerApplyToOutputOnly) {
    struct Case {
        unsigned divider;
        double scale;
        int64_t max, avg, min;
    };
    // The raw figures are 30, 20 and 10, and fractions are cut off. Divider 4 gives 7.5, 5 and
    // 2.5, shown as 7, 5 and 2; divider 2 with scale 0.1 gives 1.5, 1 and 0.5, shown as 1, 1 and
    // 0. A divider of 0 acts as 1.
    const Case cases[] = {{1, 0.5, 15, 10, 5}, {4, 1.0, 7, 5, 2}, {0, 1.0, 30, 20, 10}, {2, 0.1, 1, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "divider " << c.divider << " scale " << c.scale);
        DurationStatistics d(L"D");
        d.Init(c.divider, c.scale);
        d.Add(100, 130);
        d.Add(200, 210);
        const auto r = d.GetResult(true);
        EXPECT_EQ(r.max, c.max);
        EXPECT_EQ(r.avg, c.avg);
        EXPECT_EQ(r.min, c.min);
        // The ratio is the same in each case, since scale and divider would cancel out in it.
        EXPECT_DOUBLE_EQ(r.ratio, 40.0 / 110.0);
    }
}

TEST_F(DurationStatisticsTest, StartAndStopEdges) {
    DurationStatistics d(L"D");
    d.Init(1, 1.0);
    d.Start(5);
    EXPECT_EQ(d.GetResult(true).steps, 0u);  // a step under way is not a step, and survives the call
    // The start at 5 outlived the reset above, so this step lasts 9 - 5 = 4.
    d.Stop(9);
    auto r = d.GetResult(true);
    EXPECT_EQ(r.steps, 1u);
    EXPECT_EQ(r.max, 4);

    d.Init(1, 1.0);
    d.Add(5, 5);  // an empty step in an empty window
    r = d.GetResult(true);
    EXPECT_EQ(r.steps, 1u);
    EXPECT_EQ(r.min, 0);
    EXPECT_EQ(r.max, 0);
    // Busy time and window are both 0 here; the ratio is defined as 0 instead of the result of
    // dividing 0 by 0.
    EXPECT_EQ(r.ratio, 0.0);

    // Stops without a start: the first opens the window, the next ones measure from the previous stop.
    d.Init(1, 1.0);
    // No step is counted for this stop. The next two last 5 and 10.
    d.Stop(10);
    d.Stop(15);
    d.Stop(25);
    r = d.GetResult(true);
    EXPECT_EQ(r.steps, 2u);
    EXPECT_EQ(r.min, 5);
    EXPECT_EQ(r.max, 10);
    // Each step starts where the previous one stopped, so 15 busy units fill the window from 10 to
    // 25.
    EXPECT_DOUBLE_EQ(r.ratio, 1.0);
}

TEST_F(DurationStatisticsTest, ResultPrintingKeepsFixedFormatAndOmitsAZeroTime) {
    // Filled by hand with no time of the maximum set, so the printed text has no " at hh:mm:ss"
    // after max.
    DurationStatistics::Result r;
    r.name = std::make_shared<const std::wstring>(L"R");
    r.steps = 1;
    r.max = 3;
    r.min = 3;
    r.avg = 3;
    r.ratio = 0.5;
    std::wostringstream out;
    // The number written after the result shows that the stream is left in fixed notation with six
    // digits: 1.25 comes out as 1.250000.
    out << r << L" " << 1.25;
    EXPECT_EQ(out.str(), L"R: steps=1 max=3 avg=3 min=3 ratio=0.500000 1.250000");
}

TEST_F(DurationStatisticsTest, WriteToLogIgnoresTheLevel) {
    LogCapture capture(0u);
    DurationStatistics d(L"STATISTICS: Sync (mks)");
    d.Init(1, 1.0);
    d.Add(1, 4);
    d.WriteToLog();
    EXPECT_EQ(capture.CountContaining(L"STATISTICS: Sync (mks): steps=1 max=3"), 1u) << capture.Dump();
    // Writing to the log ends the period, just as ToString does.
    EXPECT_TRUE(d.IsEmpty());
}

// ---------------------------------------------------------------------------------------------------
// ValueStatistics

template <typename T>
class ValueStatisticsTypedTest : public ::testing::Test {};
using ValueTypes = ::testing::Types<int, unsigned, float, double, int64_t, uint64_t>;
TYPED_TEST_SUITE(ValueStatisticsTypedTest, ValueTypes);

// The body runs once for each type in ValueTypes, so the samples are small positive whole numbers
// that all of them hold exactly.
TYPED_TEST(ValueStatisticsTypedTest, CountsExtremesAndAverageAndReseedsAfterReset) {
    FakeClock clock;
    ValueStatistics<TypeParam> v(L"v", 1.0, 0);
    EXPECT_TRUE(v.IsEmpty());
    // Add returns the number of samples in the period so far, this one included.
    EXPECT_EQ(v.Add(TypeParam(4)), 1u);
    EXPECT_EQ(v.Add(TypeParam(1)), 2u);
    EXPECT_EQ(v.Add(TypeParam(7)), 3u);
    auto r = v.GetResult(true);
    EXPECT_EQ(r.steps, 3u);
    EXPECT_EQ(r.min, TypeParam(1));
    EXPECT_EQ(r.max, TypeParam(7));
    EXPECT_DOUBLE_EQ(r.avg, 4.0);
    EXPECT_TRUE(v.IsEmpty());
    v.Add(TypeParam(10));  // a new period starts from this sample alone
    r = v.GetResult(false);
    EXPECT_EQ(r.min, TypeParam(10));
    EXPECT_DOUBLE_EQ(r.avg, 10.0);
}

TEST(ValueStatisticsTest, PrintedWithTheResultsPrecision) {
    FakeClock clock;
    // The arguments after the name are the scale and the digits after the point. For int samples
    // the digits show only in the average, since max and min print as whole numbers.
    ValueStatistics<int> i(L"v", 1.0, 2);
    i.Add(3);
    i.Add(7);
    EXPECT_EQ(i.ToString(), L"v: steps=2 max=7" + AtNowText() + L" avg=5.00 min=3");
    EXPECT_EQ(i.ToString(), L"v: steps=0");

    ValueStatistics<double> d(L"v", 2.0, 1);
    // The scale applies to all three figures: 1.5 × 2.0 = 3.0.
    d.Add(1.5);
    EXPECT_EQ(d.ToString(), L"v: steps=1 max=3.0" + AtNowText() + L" avg=3.0 min=3.0");
}

TEST(ValueStatisticsTest, ScaledValuesConvertWithoutSignLossOrOverflow) {
    ValueStatistics<uint64_t> big(L"u", 0.5, 0);
    // As a double, UINT64_MAX rounds to 2^64, and half of that is 2^63. This is one more than
    // INT64_MAX, so a conversion by way of a signed type would not give it.
    big.Add(UINT64_MAX);
    EXPECT_EQ(big.GetResult(true).max, uint64_t(1) << 63);

    ValueStatistics<int> huge(L"i", 1e10, 0);  // beyond int: saturates instead of undefined conversion
    // 5 × 1e10 is far above INT_MAX, and the sample -5 goes as far below INT_MIN.
    huge.Add(5);
    huge.Add(-5);
    auto r = huge.GetResult(true);
    EXPECT_EQ(r.max, INT_MAX);
    EXPECT_EQ(r.min, INT_MIN);

    ValueStatistics<unsigned> negative(L"n", -1.0, 0);
    // The scaled value is -5, which an unsigned result cannot hold; it becomes 0.
    negative.Add(5);
    EXPECT_EQ(negative.GetResult(true).max, 0u);

    ValueStatistics<int> wrap(L"w", 1.0, 0);  // the sum wraps silently at the type's limit
    wrap.Add(INT_MAX);
    wrap.Add(1);
    // Only the count is checked, as the average rests on the wrapped sum.
    EXPECT_EQ(wrap.GetResult(true).steps, 2u);
}

// ---------------------------------------------------------------------------------------------------
// PeriodTimer

TEST(PeriodTimerTest, ReportsOncePerElapsedPeriodOfTheMonotonicClock) {
    FakeClock clock;
    PeriodTimer<std::chrono::seconds> timer(std::chrono::seconds(2));
    clock.AdvanceMs(1999);
    EXPECT_FALSE(timer.Check());
    // This makes exactly 2000 ms, and a period that has just been reached counts as elapsed.
    clock.AdvanceMs(1);
    EXPECT_TRUE(timer.Check());
    EXPECT_FALSE(timer.Check());
    clock.AdvanceMs(2500);
    EXPECT_TRUE(timer.Check());

    // Built when the clock has already advanced 4500 ms. The false after 19 ms shows that the
    // period runs from construction, not from the clock's start.
    PeriodTimer<std::chrono::milliseconds> fast(std::chrono::milliseconds(20));
    clock.AdvanceMs(19);
    EXPECT_FALSE(fast.Check());
    fast.Restart(std::chrono::milliseconds(5));
    clock.AdvanceMs(5);
    EXPECT_TRUE(fast.Check());
}

// ---------------------------------------------------------------------------------------------------
// DurationLogger

TEST(DurationLoggerTest, LogsOnlyScopesOfFiveMillisecondsOrMore) {
    FakeClock clock;
    LogCapture capture(0u);
    struct Case {
        // One millisecond is 10000 ticks, so the limit of 5 ms lies at 50000 and 49999 must stay
        // silent.
        uint64_t ticks;  // 100-ns units
        const wchar_t* what;
        const wchar_t* expected;  // null: no line
    };
    const Case cases[] = {
        {40000, L"four", nullptr},
        {49999, L"just below", nullptr},
        {50000, L"five", L"DURATION: 5 ms : five"},
        {79999, L"seven", L"DURATION: 7 ms : seven"},  // rounded down to whole milliseconds
        // about 430 s: more than 32 bits of ticks, printed without wrapping
        {4300000000ULL, L"long", L"DURATION: 430000 ms : long"},
    };
    for (const Case& c : cases) {
        {
            // The line is written when the guard is destroyed, so the inner block has to close
            // before the log is examined.
            DurationLogger guard(c.what);
            clock.AdvanceTicks(c.ticks);
        }
        // For a silent case the search is for the end of the line alone, which would find it
        // whatever duration it gave.
        if (c.expected != nullptr)
            EXPECT_EQ(capture.CountContaining(c.expected), 1u) << capture.Dump();
        else
            EXPECT_EQ(capture.CountContaining(std::wstring(L" : ") + c.what), 0u) << capture.Dump();
    }
    // The capture is not cleared between cases, so this total also reveals a stray line that the
    // checks by name would miss.
    EXPECT_EQ(capture.CountContaining(L"DURATION: "), 3u);
}
