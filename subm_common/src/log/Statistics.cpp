// MinuteTimer, IntervalStatistics, DurationStatistics, ValueStatistics<T> and DurationLogger. The
// statistics lines go to the process environment's debug log; the clocks come through core/TimeUtils,
// so tests drive them with fake clocks.
#include "log/Statistics.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "core/StrUtils.h"
#include "log/DebugLog.h"
#include "log/Environment.h"

namespace {

// Seconds since 1970 by the wall clock; times before 1970 count as 1970.
uint64_t WallSeconds() noexcept {
    TimeSpec now;
    GetCurrentTimeSpec(now);
    return now.sec > 0 ? static_cast<uint64_t>(now.sec) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// statistics_detail

namespace statistics_detail {

// The log is looked up for each line, and without one the line is dropped silently.
void WriteLine(const std::wstring& line) {
    if (auto log = EnvironmentLog()) log->Write(line);
}

std::chrono::system_clock::time_point WallNow() noexcept {
    TimeSpec now;
    GetCurrentTimeSpec(now);
    const auto since = std::chrono::seconds(now.sec) + std::chrono::nanoseconds(now.nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// The maximum is stored as a plain time point and turned into local time only here, when it is
// printed.
void PrintTimeOfMax(std::wostream& out, const std::chrono::system_clock::time_point& tp) {
    TimeFmt<wchar_t>(tp, L" at %T", TimeZoneForm::Local).Print(out);
}

}  // namespace statistics_detail

// ---------------------------------------------------------------------------------------------------
// MinuteTimer

MinuteTimer::MinuteTimer(unsigned periodMinutes) noexcept : period_(periodMinutes > 0 ? periodMinutes : 1) {}

// A period of 0 becomes 1, because CurrentSlot divides by it. The stored slot is kept, so a new
// period can make the next Check report a change at once: in minute 1003 the slot is 1000 for a
// period of 5 but 990 for 15.
void MinuteTimer::SetPeriod(unsigned periodMinutes) noexcept {
    period_ = periodMinutes > 0 ? periodMinutes : 1;
}

uint64_t MinuteTimer::CurrentSlot() const noexcept {
    // Integer division rounds the minute count down to a multiple of the period: minute 1003 with
    // period 15 gives 66 * 15 = 990. Slots are thus aligned to the clock and not to the first
    // call.
    return WallSeconds() / 60 / period_ * period_;
}

// True once for each change of slot, so the caller acts once per period however often it asks. A
// stored slot of 0 means that nothing was seen yet: that call only remembers the slot and returns
// false. A clock set back into an earlier slot counts as a change too.
bool MinuteTimer::Check() noexcept {
    const uint64_t slot = CurrentSlot();
    if (slot == lastSlot_) return false;
    const bool primed = lastSlot_ != 0;
    lastSlot_ = slot;
    return primed;
}

// Counts from the current slot, so the next Check needs no priming call and is true as soon as the
// slot differs.
void MinuteTimer::Reset() noexcept {
    lastSlot_ = CurrentSlot();
}

// ---------------------------------------------------------------------------------------------------
// IntervalStatistics

void IntervalStatistics::Result::Reset() noexcept {
    unit = 0;
    N = 0;
    E = J = S = 0.0;
    // Min and Max start at the opposite ends of the 32-bit range, so that the first interval takes
    // the place of both.
    Min = 2147483647.0;
    Max = -2147483648.0;
    timeOfMax = DateTime();
    timeOfMax.SetLocalTime();
}

IntervalStatistics::IntervalStatistics(const std::wstring& name) : name_(name) {}

void IntervalStatistics::Init(unsigned noDeviation, unsigned periodMinutes, int64_t divisor, unsigned unit, int min,
                              int max) {
    // The outer buckets min - 1 and max + 1 must be 32-bit values too.
    if (divisor < 1 || unit == 0 || min >= max || min == std::numeric_limits<int32_t>::min() ||
        max == std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("IntervalStatistics::Init: invalid divisor, unit or range");
    // Allocate first, so that a failure leaves the statistic as it was.
    std::vector<uint64_t> buckets(static_cast<size_t>(static_cast<int64_t>(max) - min + 3), 0);

    noDeviation_ = noDeviation;
    divisor_ = divisor;
    unit_ = unit;
    // Added before the division in AddInterval, it rounds the scaled value to the nearest unit
    // instead of cutting it.
    halfDivisor_ = divisor / 2;
    // The two outer buckets collect what falls outside the range. With min 0 and max 100 they are
    // -1 and 101, the vector has 103 elements, and a value's index is the value minus lowBucket_.
    lowBucket_ = min - 1;
    highBucket_ = max + 1;
    buckets_.swap(buckets);
    timer_.SetPeriod(periodMinutes);
    // Must follow the assignment of unit_, which Reset copies into current_. The copy into last_
    // then gives GetLastResult an empty result with the right unit.
    Reset();
    last_ = current_;
}

// Turns a chain of timestamps into intervals: 100, 130 and 170 count 30 and 40. The new timestamp
// is stored last because AddInterval clears lastTimestamp_, and so does the reset at the end of a
// period. A timestamp of 0 means "none", so passing it breaks the chain.
void IntervalStatistics::AddTimestamp(int64_t timestamp) {
    if (lastTimestamp_ != 0) AddInterval(timestamp);
    lastTimestamp_ = timestamp;
}

// Counts the time since the stored timestamp and ends the chain, so that a following AddTimestamp
// only starts a new one. With no timestamp stored, the argument itself is counted as the interval.
void IntervalStatistics::AddInterval(int64_t timestamp) {
    // Differences and products are formed in unsigned arithmetic, so that extreme deltas wrap (as the
    // line documents) instead of overflowing a signed type.
    const uint64_t delta = static_cast<uint64_t>(timestamp) - static_cast<uint64_t>(lastTimestamp_);
    lastTimestamp_ = 0;
    if (buckets_.empty()) return;  // not initialised: there is no histogram to count in

    int32_t value;
    // Equal divisor and unit need no scaling. Otherwise the delta is converted with rounding: with
    // divisor 10000000 and unit 1000, a delta of 26000 gives (26000000 + 5000000) / 10000000 = 3.
    // Both ways keep only the low 32 bits of the result.
    if (divisor_ == static_cast<int64_t>(unit_)) {
        value = static_cast<int32_t>(delta);
    } else {
        const int64_t scaled = static_cast<int64_t>(delta * unit_ + static_cast<uint64_t>(halfDivisor_));
        value = static_cast<int32_t>(scaled / divisor_);
    }

    // Min and Max are taken before the value is limited to the buckets, so they show the true
    // extremes even where the histogram does not. Of equal maxima the first keeps its time.
    const double d = value;
    if (d > current_.Max) {
        current_.Max = d;
        current_.timeOfMax.SetLocalTime();
    }
    if (current_.Min > d) current_.Min = d;

    if (value < lowBucket_) value = lowBucket_;
    if (value > highBucket_) value = highBucket_;
    ++buckets_[static_cast<size_t>(static_cast<int64_t>(value) - lowBucket_)];
    ++current_.N;

    // Checked after counting, so the interval that first meets a new slot still belongs to the
    // period being closed.
    CheckPeriod();
}

// The period is closed by the first call in a new slot, not at the moment the slot changes. After
// a quiet time the line therefore comes late.
void IntervalStatistics::CheckPeriod() {
    if (timer_.Check()) PrintAndReset();
}

void IntervalStatistics::SetCounter(const std::wstring& key, unsigned value) {
    counters_[key] = Counter(value);
}

void IntervalStatistics::IncrementCounter(const std::wstring& key) {
    auto it = counters_.find(key);
    if (it == counters_.end())
        counters_.emplace(key, Counter(1));
    else
        ++it->second.value;
}

// Counters keep their keys and go back to 0, so they still appear in later lines. last_ is left
// alone, which lets GetLastResult return the finished period.
void IntervalStatistics::Reset() {
    std::fill(buckets_.begin(), buckets_.end(), 0);
    lastTimestamp_ = 0;
    current_.Reset();
    current_.unit = unit_;
    for (auto& entry : counters_) entry.second.value = 0;
}

// Works out mean (E), mean absolute deviation (J) and standard deviation (S) from the buckets
// alone: 10, 10 and 40 give 20, 13.33 and 14.14. Values outside the range weigh in as their outer
// bucket. N must not be 0, since everything is divided by it; Print checks that first.
void IntervalStatistics::Calculate() {
    const double n = static_cast<double>(current_.N);
    double sum = 0.0;
    for (size_t i = 0; i < buckets_.size(); ++i)
        sum += static_cast<double>(lowBucket_ + static_cast<int64_t>(i)) * buckets_[i];
    const double e = sum / n;
    double absDev = 0.0;
    double sqDev = 0.0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
        if (buckets_[i] == 0) continue;
        const double dk = static_cast<double>(lowBucket_ + static_cast<int64_t>(i)) - e;
        const double c = static_cast<double>(buckets_[i]);
        absDev += std::fabs(dk) * c;
        sqDev += dk * dk * c;
    }
    current_.E = e;
    current_.J = absDev / n;
    current_.S = std::sqrt(sqDev / n);
    last_ = current_;
}

// Each filled bucket is shown as its percentage of N, so one interval out of four prints 25. Like
// Calculate, it needs N above 0.
void IntervalStatistics::PrintHistogram(std::wostream& out) const {
    if (!printHistogram_) return;
    out << L" Histogram: ";
    const double n = static_cast<double>(current_.N);
    for (size_t i = 0; i < buckets_.size(); ++i) {
        if (buckets_[i] == 0) continue;
        const int64_t k = lowBucket_ + static_cast<int64_t>(i);
        if (k == lowBucket_)
            out << L" least:";
        else if (k == highBucket_)
            out << L" greatest:";
        else
            out << L" [" << k << L"]:";
        out << static_cast<double>(buckets_[i]) / n * 100.0;
    }
}

// The figures are calculated only on the way to a line. When printing is off, there is no log or
// its level is below 3, last_ keeps the earlier result. Counters alone are enough for a line.
void IntervalStatistics::Print() {
    if (!enabled_) return;
    const std::shared_ptr<IDebugLog> log = EnvironmentLog();
    if (!log || static_cast<int>(log->GetLoggingLevel()) < 3) return;
    if (current_.N == 0 && counters_.empty()) return;

    std::wostringstream line;
    line.imbue(std::locale::classic());
    line << L"STATISTICS: " << name_ << L":";
    for (const auto& [key, counter] : counters_) line << L" " << key << L"=" << counter.value;
    if (current_.N > 0) {
        Calculate();
        line << L" N=" << current_.N << L", E=" << current_.E;
        if (noDeviation_ == 0) line << L", J=" << current_.J << L", S=" << current_.S;
        wchar_t timeText[16];
        current_.timeOfMax.FormatTime(timeText, L':');
        line << L", Min=" << current_.Min << L", Max=" << current_.Max << L"(" << timeText << L")" << L", Unit=1/"
             << current_.unit;
        PrintHistogram(line);
    }
    log->Write(line.str());
}

// The period is cleared even when Print wrote nothing.
void IntervalStatistics::PrintAndReset() {
    Print();
    Reset();
}

IntervalStatistics::Result& IntervalStatistics::GetLastResult(Result& out) const {
    out = last_;
    return out;
}

// ---------------------------------------------------------------------------------------------------
// DurationStatistics

DurationStatistics::DurationStatistics(const std::wstring& name) {
    // The name is shared, so each Result copied from current_ refers to the same string.
    current_.name = std::make_shared<const std::wstring>(name);
}

void DurationStatistics::Init(unsigned divider, double scale) {
    Reset();
    // Reset leaves start_ alone, so it is cleared here; otherwise the next Stop would count a step
    // begun before Init.
    start_ = 0;
    divider_ = divider;
    scale_ = scale;
}

void DurationStatistics::Reset() {
    current_.steps = 0;
    // -1 marks "no step yet", which Stop tests for.
    current_.min = -1;
    current_.max = 0;
    current_.timeOfMax = statistics_detail::WallNow();
    sum_ = 0;
    first_ = 0;
    last_ = 0;
}

void DurationStatistics::Start(uint64_t t) noexcept {
    start_ = t;
    if (first_ == 0) first_ = t;
}

// Ends a step at t and starts the next one there, so calls of Stop alone measure back to back:
// 100, 130 and 170 after Init give steps of 30 and 40. The first only sets the starting point.
void DurationStatistics::Stop(uint64_t t) noexcept {
    if (start_ != 0) {
        const int64_t d = static_cast<int64_t>(t - start_);
        ++current_.steps;
        sum_ = static_cast<int64_t>(static_cast<uint64_t>(sum_) + static_cast<uint64_t>(d));
        if (current_.max < d) {
            current_.max = d;
            current_.timeOfMax = statistics_detail::WallNow();
        }
        if (current_.min < 0 || current_.min > d) current_.min = d;
    } else if (first_ == 0) {
        first_ = t;
    }
    start_ = t;
    last_ = t;
}

// Without steps the result carries just the name, and nothing is reset.
DurationStatistics::Result DurationStatistics::GetResult(bool reset) {
    Result r;
    r.name = current_.name;
    if (current_.steps == 0) return r;

    r = current_;
    r.avg = sum_ / static_cast<int64_t>(current_.steps);
    // The ratio is the share of the window spent inside steps. Start(100), Stop(130), Start(150),
    // Stop(170) give 50 / 70 = 0.714286. It is taken from unscaled times, as scale and divider
    // would cancel out.
    const uint64_t window = last_ - first_;
    r.ratio = window != 0 ? static_cast<double>(sum_) / static_cast<double>(window) : 0.0;
    if (scale_ != 1.0) {
        r.max = statistics_detail::FromDouble<int64_t>(static_cast<double>(r.max) * scale_);
        r.min = statistics_detail::FromDouble<int64_t>(static_cast<double>(r.min) * scale_);
        r.avg = statistics_detail::FromDouble<int64_t>(static_cast<double>(r.avg) * scale_);
    }
    if (divider_ > 1) {
        const int64_t div = divider_;
        r.max /= div;
        r.min /= div;
        r.avg /= div;
    }
    if (reset) Reset();
    return r;
}

void DurationStatistics::Result::Print(std::wostream& out) const {
    out << (name ? name->c_str() : L"") << L": steps=" << steps;
    if (steps == 0) return;
    out << L" max=" << max;
    statistics_detail::PrintTimeOfMax(out, timeOfMax);
    out << L" avg=" << avg << L" min=" << min << L" ratio=" << std::fixed << std::setprecision(6) << ratio;
}

std::wstring DurationStatistics::Result::ToString() const {
    std::wostringstream s;
    s.imbue(std::locale::classic());
    Print(s);
    return s.str();
}

void DurationStatistics::Result::WriteToLog() const {
    statistics_detail::WriteLine(ToString());
}

// Printing the statistic also starts a new window, as do ToString and WriteToLog; a Result can be
// printed repeatedly.
void DurationStatistics::Print(std::wostream& out) {
    GetResult(true).Print(out);
}

std::wstring DurationStatistics::ToString() {
    return GetResult(true).ToString();
}

void DurationStatistics::WriteToLog() {
    GetResult(true).WriteToLog();
}

std::wostream& operator<<(std::wostream& out, const DurationStatistics::Result& r) {
    r.Print(out);
    return out;
}

std::wostream& operator<<(std::wostream& out, DurationStatistics& s) {
    s.Print(out);
    return out;
}

// ---------------------------------------------------------------------------------------------------
// ValueStatistics<T>

namespace {

// Sums wrap at the limits of integer types (signed ones included) instead of overflowing.
template <typename T>
T WrappingAdd(T a, T b) noexcept {
    // Unsigned addition wraps by definition, so int 2147483647 + 1 becomes -2147483648.
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
    } else {
        return a + b;
    }
}

}  // namespace

template <typename T>
ValueStatistics<T>::ValueStatistics(const std::wstring& name, double scale, unsigned precision) : scale_(scale) {
    current_.name = std::make_shared<const std::wstring>(name);
    current_.precision = precision;
}

// The first value sets sum, minimum and maximum together, so whatever they held before does not
// matter. Returns the number of values, this one included.
template <typename T>
uint64_t ValueStatistics<T>::Add(T value) {
    if (current_.steps == 0) {
        sum_ = current_.min = current_.max = value;
        current_.timeOfMax = statistics_detail::WallNow();
    } else {
        if (current_.min > value) current_.min = value;
        if (value > current_.max) {
            current_.max = value;
            current_.timeOfMax = statistics_detail::WallNow();
        }
        sum_ = WrappingAdd(sum_, value);
    }
    return ++current_.steps;
}

template <typename T>
typename ValueStatistics<T>::Result ValueStatistics<T>::GetResult(bool reset) {
    Result r;
    r.name = current_.name;
    if (current_.steps == 0) return r;

    r = current_;
    if (scale_ != 1.0) {
        r.min = statistics_detail::FromDouble<T>(static_cast<double>(r.min) * scale_);
        r.max = statistics_detail::FromDouble<T>(static_cast<double>(r.max) * scale_);
    }
    // The average stays a double, so the integers 1 and 2 give 1.5, while min and max are
    // converted back to T.
    r.avg = static_cast<double>(sum_) * scale_ / static_cast<double>(current_.steps);
    // Clearing the count is enough, because Add sets the rest anew when it is 0.
    if (reset) current_.steps = 0;
    return r;
}

template <typename T>
void ValueStatistics<T>::Result::Print(std::wostream& out) const {
    out << (name ? name->c_str() : L"") << L": steps=" << steps;
    if (steps == 0) return;
    out << std::fixed << std::setprecision(static_cast<int>(precision)) << L" max=" << max;
    statistics_detail::PrintTimeOfMax(out, timeOfMax);
    out << L" avg=" << avg << L" min=" << min;
}

template <typename T>
std::wstring ValueStatistics<T>::Result::ToString() const {
    std::wostringstream s;
    s.imbue(std::locale::classic());
    Print(s);
    return s.str();
}

template <typename T>
void ValueStatistics<T>::Result::WriteToLog() const {
    statistics_detail::WriteLine(ToString());
}

template <typename T>
void ValueStatistics<T>::Print(std::wostream& out) {
    GetResult(true).Print(out);
}

template <typename T>
std::wstring ValueStatistics<T>::ToString() {
    return GetResult(true).ToString();
}

template <typename T>
void ValueStatistics<T>::WriteToLog() {
    GetResult(true).WriteToLog();
}

// The member bodies are in this source file, so a further value type needs its own line here to
// link.
template class ValueStatistics<int>;
template class ValueStatistics<unsigned>;
template class ValueStatistics<float>;
template class ValueStatistics<double>;
template class ValueStatistics<int64_t>;
template class ValueStatistics<uint64_t>;

// ---------------------------------------------------------------------------------------------------
// DurationLogger

DurationLogger::DurationLogger(const wchar_t* what) noexcept : start_(os::GetPerfCounter()), what_(what) {}

DurationLogger::~DurationLogger() {
    // The elapsed time is kept in 64 bits all the way, so a long scope prints its true length.
    try {
        const uint64_t frequency = os::GetPerfFrequency();
        if (frequency == 0) return;  // no counter: nothing was measured
        const int64_t elapsed = static_cast<int64_t>(os::GetPerfCounter() - start_);
        // Multiplying before dividing keeps the fraction of a tick rate that is no multiple of
        // 1000. A threshold of 50 ms at 10000000 ticks per second is 500000 ticks; 0 logs every
        // scope.
        const uint64_t thresholdTicks = static_cast<uint64_t>(thresholdMs_) * frequency / 1000;
        // A negative difference is dropped first, since the cast to unsigned would make it a huge
        // duration.
        if (elapsed < 0 || static_cast<uint64_t>(elapsed) < thresholdTicks) return;
        const int64_t ms = static_cast<int64_t>(os::PerfTicksToMs(static_cast<uint64_t>(elapsed)));
        LogWrite(EnvironmentLog(), 0, Format(L"DURATION: %I64d ms : %ls", ms, what_ != nullptr ? what_ : L""));
    } catch (...) {
        // A guard must not throw out of its scope; a line that cannot be made is dropped.
    }
}
