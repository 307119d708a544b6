// Measuring tools behind the periodic "STATISTICS: " lines: the wall-clock period detector MinuteTimer,
// the interval histogram IntervalStatistics, DurationStatistics, ValueStatistics<T>, PeriodTimer<D> and
// the DurationLogger scope guard. Used by the socket service managers, the RTP and sync managers and the
// error-state throttle. None of these classes has a lock or a thread: the owner serialises access.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/TimeUtils.h"

// ---------------------------------------------------------------------------------------------------
// MinuteTimer

// Tells its owner whether a new period of N wall-clock minutes has begun since it last looked. Periods
// are aligned to the clock: the slot of a time t (seconds since 1970, UTC) is
// floor(floor(t / 60) / N) * N, so with N = 1 a new slot begins at every full minute of the clock.
class MinuteTimer {
public:
    explicit MinuteTimer(unsigned periodMinutes = 1) noexcept;

    unsigned GetPeriod() const noexcept { return period_; }
    // Never below 1; the last slot seen stays.
    void SetPeriod(unsigned periodMinutes) noexcept;
    // The first call primes the timer and returns false; afterwards true exactly once each time the
    // clock has entered another slot (an earlier one too, when the clock was set back).
    bool Check() noexcept;
    // Makes the current slot the last one seen.
    void Reset() noexcept;

private:
    uint64_t CurrentSlot() const noexcept;

    uint64_t lastSlot_ = 0;  // 0: not primed yet
    uint32_t period_ = 1;    // minutes
};

// ---------------------------------------------------------------------------------------------------
// IntervalStatistics

// A named statistic of the intervals between successive timestamps. Each interval becomes a whole
// number of units and is counted in a histogram of fixed range [min - 1, max + 1] (the outer buckets
// collect everything beyond the range). Once per period of its MinuteTimer, at the first interval of a
// new period, it writes one "STATISTICS: " line (count, mean, jitter, deviation, extremes, unit) and
// starts afresh. Feed, print and reset from one thread at a time.
class IntervalStatistics {
public:
    // The figures of one period.
    struct Result {
        uint64_t unit = 0;   // units per second of the printed values
        double E = 0.0;      // mean
        double J = 0.0;      // mean absolute deviation from E
        double S = 0.0;      // standard deviation from E (divided by N)
        double Min = 0.0;    // smallest interval value, before clamping
        double Max = 0.0;    // largest interval value, before clamping
        DateTime timeOfMax;  // local time at which Max was last raised
        uint64_t N = 0;      // intervals counted

        // Starts a new period: N, E, J, S and unit 0, Min and Max at the far ends of the 32-bit range,
        // timeOfMax the local time now.
        void Reset() noexcept;
    };

    // A named counter printed at the head of the line.
    struct Counter {
        uint32_t value = 0;
        Counter() = default;
        Counter(uint32_t v) : value(v) {}  // implicit, so that counters[key] = value reads naturally
    };

    explicit IntervalStatistics(const std::wstring& name);

    void SetName(const std::wstring& name) { name_ = name; }
    // Sets the range and the units: intervals are timestamp ticks × unit ÷ divisor, rounded, counted
    // in buckets min - 1 ... max + 1. Throws std::invalid_argument, changing nothing, unless
    // divisor >= 1, unit > 0 and min < max (and the outer buckets fit in 32 bits).
    void Init(unsigned noDeviation, unsigned periodMinutes, int64_t divisor, unsigned unit, int min, int max);
    // Counts the interval to the previous timestamp (none for the first one, or after a timestamp 0).
    void AddTimestamp(int64_t timestamp);
    void SetCounter(const std::wstring& key, unsigned value);
    void IncrementCounter(const std::wstring& key);
    // Writes the line when the log's level is 3 or more and there is an interval or a counter.
    void Print();
    void PrintAndReset();
    // Empties the histogram and the counters' values and starts a new period.
    void Reset();
    // Copies the figures of the last computation into out.
    Result& GetLastResult(Result& out) const;
    // The next timestamp only primes.
    void ClearLastTimestamp() noexcept { lastTimestamp_ = 0; }

private:
    void AddInterval(int64_t timestamp);
    void CheckPeriod();
    void Calculate();
    void PrintHistogram(std::wostream& out) const;

    std::wstring name_;
    std::vector<uint64_t> buckets_;  // buckets_[k - lowBucket_] counts the value k
    int64_t divisor_ = 0;
    uint64_t unit_ = 0;
    int32_t lowBucket_ = 0;
    int32_t highBucket_ = 0;
    int64_t halfDivisor_ = 0;
    int64_t lastTimestamp_ = 0;  // 0: none
    Result current_;
    Result last_;
    std::map<std::wstring, Counter> counters_;
    uint32_t noDeviation_ = 0;
    MinuteTimer timer_{1};
    bool enabled_ = true;
    bool printHistogram_ = false;
};

// ---------------------------------------------------------------------------------------------------
// DurationStatistics

namespace statistics_detail {
// Writes one line with the environment's debug log, whatever its level.
void WriteLine(const std::wstring& line);
// The wall clock as a system-clock time point (the clock tests can replace).
std::chrono::system_clock::time_point WallNow() noexcept;
// " at hh:mm:ss" in local time; nothing for the zero time point.
void PrintTimeOfMax(std::wostream& out, const std::chrono::system_clock::time_point& tp);
// A double scaled result converted back to T, truncated toward zero; values beyond T's range
// saturate and NaN gives 0, so no conversion is undefined.
template <typename T>
T FromDouble(double v) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else {
        if (!(v == v)) return T(0);
        constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
        // 2^bits (or 2^(bits-1) for signed) is exactly representable and is the first value past the top.
        constexpr double hiExclusive = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
        if (v <= lo) return std::numeric_limits<T>::min();
        if (v >= hiExclusive) return std::numeric_limits<T>::max();
        return static_cast<T>(v);
    }
}
}  // namespace statistics_detail

// A named statistic of measured durations in the caller's ticks (any monotonic count): number of steps,
// shortest, longest with the time it happened, average, and the busy share of the window from the first
// start to the last stop. A tick value of exactly 0 counts as "no start".
class DurationStatistics {
public:
    // The output record; its name is shared with the statistic.
    struct Result {
        std::shared_ptr<const std::wstring> name;
        uint32_t steps = 0;
        int64_t min = -1;  // -1: none yet
        int64_t max = 0;
        int64_t avg = 0;     // filled by GetResult
        double ratio = 0.0;  // sum of the steps ÷ window; filled by GetResult
        std::chrono::system_clock::time_point timeOfMax{};

        // "<name>: steps=N max=X at hh:mm:ss avg=A min=M ratio=R.RRRRRR" (only "<name>: steps=0" when
        // empty). Leaves the stream in fixed format with precision 6.
        void Print(std::wostream& out) const;
        std::wstring ToString() const;
        // Writes ToString() to the environment's debug log, whatever its level.
        void WriteToLog() const;
    };

    explicit DurationStatistics(const std::wstring& name);

    // Reset, no step under way, then the output divider and scale.
    void Init(unsigned divider, double scale);
    // Starts a new period; a step under way stays under way.
    void Reset();
    void Start(uint64_t t) noexcept;
    // Ends the step under way at t and begins the next one at t.
    void Stop(uint64_t t) noexcept;
    void Add(uint64_t t0, uint64_t t1) noexcept {
        Start(t0);
        Stop(t1);
    }
    bool IsEmpty() const noexcept { return current_.steps == 0; }
    // The figures of the period, scaled and divided for output; with reset a new period begins. An empty
    // statistic gives its name with steps 0 and is not reset.
    Result GetResult(bool reset);
    // Each of these ends the period.
    void Print(std::wostream& out);
    std::wstring ToString();
    void WriteToLog();

private:
    Result current_;
    uint32_t divider_ = 1;
    double scale_ = 1.0;
    int64_t sum_ = 0;
    uint64_t start_ = 0;  // 0: no step under way
    uint64_t first_ = 0;  // window start; 0: not yet
    uint64_t last_ = 0;   // window end
};

std::wostream& operator<<(std::wostream& out, const DurationStatistics::Result& r);
std::wostream& operator<<(std::wostream& out, DurationStatistics& s);

// ---------------------------------------------------------------------------------------------------
// ValueStatistics<T>

// A named statistic of sampled values: count, minimum, average, maximum and when the maximum happened.
// Provided for int, unsigned, float, double, int64_t and uint64_t.
template <typename T>
class ValueStatistics {
public:
    struct Result {
        std::shared_ptr<const std::wstring> name;
        uint64_t steps = 0;
        double avg = 0.0;  // filled by GetResult
        T min = 0;
        T max = 0;
        std::chrono::system_clock::time_point timeOfMax{};
        uint32_t precision = 0;  // digits after the decimal point

        // "<name>: steps=N max=X at hh:mm:ss avg=A min=M" in fixed format with the precision (only
        // "<name>: steps=0" when empty).
        void Print(std::wostream& out) const;
        std::wstring ToString() const;
        void WriteToLog() const;

        friend std::wostream& operator<<(std::wostream& out, const Result& r) {
            r.Print(out);
            return out;
        }
    };

    ValueStatistics(const std::wstring& name, double scale, unsigned precision);

    // Counts one sample; returns the number of samples in the period.
    uint64_t Add(T value);
    void Reset() noexcept { current_.steps = 0; }
    bool IsEmpty() const noexcept { return current_.steps == 0; }
    double GetScale() const noexcept { return scale_; }
    void SetScale(double scale) noexcept { scale_ = scale; }
    unsigned GetPrecision() const noexcept { return current_.precision; }
    void SetPrecision(unsigned precision) noexcept { current_.precision = precision; }
    // The figures of the period, scaled; with reset the next sample starts a new period.
    Result GetResult(bool reset);
    void Print(std::wostream& out);
    std::wstring ToString();
    void WriteToLog();

    friend std::wostream& operator<<(std::wostream& out, ValueStatistics& s) {
        s.Print(out);
        return out;
    }

private:
    double scale_;
    T sum_ = 0;
    Result current_;
};

extern template class ValueStatistics<int>;
extern template class ValueStatistics<unsigned>;
extern template class ValueStatistics<float>;
extern template class ValueStatistics<double>;
extern template class ValueStatistics<int64_t>;
extern template class ValueStatistics<uint64_t>;

// ---------------------------------------------------------------------------------------------------
// PeriodTimer<D>

// A period detector on the monotonic clock in whole seconds or whole milliseconds (D is
// std::chrono::seconds or std::chrono::milliseconds).
template <typename D>
class PeriodTimer {
    static_assert(D::period::num == 1, "PeriodTimer counts whole seconds or whole fractions of a second");

public:
    explicit PeriodTimer(D period) noexcept : period_(period), lastTime_(Now()) {}

    void Restart(D period) noexcept {
        period_ = period;
        lastTime_ = Now();
    }
    void Reset() noexcept { lastTime_ = Now(); }
    // True, restarting the period, once at least one period has passed since the last start.
    bool Check() noexcept {
        if (lastTime_.count() == 0) return false;
        const D now = Now();
        if (now - lastTime_ < period_) return false;
        lastTime_ = now;
        return true;
    }

private:
    static D Now() noexcept {
        return D(static_cast<typename D::rep>(os::PerfTicksToUnits(os::GetPerfCounter(), D::period::den)));
    }

    D period_;
    D lastTime_;  // 0: not started
};

// ---------------------------------------------------------------------------------------------------
// DurationLogger

// A scope guard that writes "DURATION: <ms> ms : <what>" at level 0 when the scope it guards took 5 ms
// or more. `what` is not copied and must outlive the guard.
class DurationLogger {
public:
    explicit DurationLogger(const wchar_t* what) noexcept;
    ~DurationLogger();
    DurationLogger(const DurationLogger&) = delete;
    DurationLogger& operator=(const DurationLogger&) = delete;

private:
    uint64_t start_;
    uint32_t thresholdMs_ = 5;
    const wchar_t* what_;
};
