// A small stand-in for the part of the Google Benchmark interface that the loopback benchmarks use, for
// builds where that library is not available (the Windows cross build). It runs each benchmark with a
// growing iteration count until a run lasts the minimum time, repeats the whole set as asked (in a new
// random order each round when interleaving is on), and prints one line per run: real and thread CPU
// time per iteration, the iteration count, items per second and the counters. A run may name the
// benchmarks it runs by a regular expression in place of the filter flag. Flags understood:
// --benchmark_filter=REGEX, --benchmark_repetitions=N, --benchmark_min_time=SECONDS[s],
// --benchmark_enable_random_interleaving=true|false. Time is read through the platform layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace benchmark {

// Static initialisers made by BENCHMARK fill a registry before main, Initialize fills the shared
// flags, and RunSpecifiedBenchmarks reads both, so flags must be parsed before the runs. For each
// chosen benchmark and argument set, Runner calls the function with a fresh State, whose range-for
// loop counts the passes and starts and stops the timers. The last State's figures are copied into
// a Run, which goes to a BenchmarkReporter. Times stay in seconds up to there; a TimeUnit only
// scales what is shown.
enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

inline double UnitPerSecond(TimeUnit u) {
    switch (u) {
        case kNanosecond:
            return 1e9;
        case kMicrosecond:
            return 1e6;
        case kMillisecond:
            return 1e3;
        default:
            return 1;
    }
}
inline const char* UnitName(TimeUnit u) {
    switch (u) {
        case kNanosecond:
            return "ns";
        case kMicrosecond:
            return "us";
        case kMillisecond:
            return "ms";
        default:
            return "s";
    }
}

// One attempt at a benchmark function with a fixed number of passes. It is good for a single loop:
// done_ is not reset, so a second loop over the same State would end at once.
class State {
public:
    State(uint64_t maxIterations, std::vector<int64_t> args) : max_(maxIterations), args_(std::move(args)) {}

    // Not trivially destructible, so that the loop variable of "for (auto _ : state)" is not reported
    // as unused.
    struct Value {
        ~Value() {}
    };
    // Holds nothing but the State pointer, so the begin and end iterators share one set of
    // counters.
    class Iterator {
    public:
        explicit Iterator(State* s) : s_(s) {}
        Value operator*() const { return {}; }
        Iterator& operator++() {
            ++s_->done_;
            return *this;
        }
        // The loop's real end test, which ignores the other iterator. With max_ = 3 it is asked
        // four times: three passes run, and the fourth call stops the timer, so clean-up after the
        // loop is not measured.
        bool operator!=(const Iterator&) const {
            if (s_->done_ < s_->max_ && !s_->error_) return true;
            s_->StopTimer();
            return false;
        }

    private:
        State* s_;
    };
    Iterator begin() {
        StartTimer();
        return Iterator(this);
    }
    Iterator end() { return Iterator(this); }

    // An index past the given arguments yields 0 instead of reading out of bounds.
    int64_t range(size_t i) const { return i < args_.size() ? args_[i] : 0; }
    uint64_t iterations() const { return done_; }
    // Does not leave the loop by itself: the rest of the current pass still runs unless the
    // benchmark returns, and the next loop test ends it. A second call replaces the text.
    void SkipWithError(const char* why) {
        error_ = true;
        errorText_ = why;
    }
    // Takes the total for the whole attempt, not a count per pass, since the reporter divides it
    // by the whole real time.
    void SetItemsProcessed(int64_t n) { items_ = n; }

    std::map<std::string, double> counters;

private:
    // Runner reads the private times, counts and error after the function returns.
    friend struct Runner;
    void StartTimer() {
        running_ = true;
        real0_ = plat::MonotonicTicks();
        cpu0_ = plat::ThreadCpuTicks();
    }
    void StopTimer() {
        // Makes a second stop harmless: RunOne stops again after a loop that ended normally, and
        // that must not stretch the measured time. If the loop never began, the times stay 0.
        if (!running_) return;
        running_ = false;
        // A tick counts as 100 ns here: 5,000,000 ticks become 0.5 s.
        realSeconds_ = static_cast<double>(plat::MonotonicTicks() - real0_) * 1e-7;
        cpuSeconds_ = static_cast<double>(plat::ThreadCpuTicks() - cpu0_) * 1e-7;
    }

    uint64_t max_;
    uint64_t done_ = 0;
    std::vector<int64_t> args_;
    bool error_ = false;
    std::string errorText_;
    int64_t items_ = 0;
    bool running_ = false;
    uint64_t real0_ = 0, cpu0_ = 0;
    double realSeconds_ = 0, cpuSeconds_ = 0;
};

namespace internal {

// A registered benchmark and its settings. The setters return this so that they can be chained
// after BENCHMARK(fn), and the chain's result still initialises the macro's pointer.
struct Benchmark {
    std::string name;
    void (*fn)(State&);
    std::vector<std::vector<int64_t>> argSets;
    TimeUnit unit = kNanosecond;
    double minTime = -1;  // -1: the flag's value

    Benchmark* UseRealTime() { return this; }  // real time is always reported beside CPU time
    Benchmark* Unit(TimeUnit u) {
        unit = u;
        return this;
    }
    // Each call adds a further run, not further arguments to the same one: Args({1, 2})->Args({3,
    // 4}) gives name/1/2 and name/3/4.
    Benchmark* Args(std::initializer_list<int64_t> a) {
        argSets.emplace_back(a);
        return this;
    }
    Benchmark* MinTime(double s) {
        minTime = s;
        return this;
    }
};

// A function-local static is built on first use, so registrations from static initialisers work in
// whatever order source files are initialised. The unique_ptr keeps each Benchmark at a fixed
// address while the vector grows; setter chains and the run list hold raw pointers to them.
inline std::vector<std::unique_ptr<Benchmark>>& Registry() {
    static std::vector<std::unique_ptr<Benchmark>> all;
    return all;
}

inline Benchmark* Register(const char* name, void (*fn)(State&)) {
    Registry().push_back(std::make_unique<Benchmark>());
    Benchmark* b = Registry().back().get();
    b->name = name;
    b->fn = fn;
    return b;
}

struct Flags {
    std::string filter = ".";
    int repetitions = 1;
    double minTime = 0.5;
    bool interleave = false;
};
inline Flags& GetFlags() {
    static Flags f;
    return f;
}

}  // namespace internal

// function_name is the bare name, while full and str() add the arguments, as in BM_X and BM_X/64.
struct RunName {
    std::string function_name;
    std::string str() const { return full; }
    std::string full;
};

class BenchmarkReporter {
public:
    // Every repetition arrives as its own Run of type RT_Iteration; medians or spreads are left to
    // the reporter.
    struct Run {
        enum RunType { RT_Iteration, RT_Aggregate };
        RunType run_type = RT_Iteration;
        RunName run_name;
        bool error_occurred = false;
        std::string error_message;
        uint64_t iterations = 0;
        double real_seconds = 0, cpu_seconds = 0;
        TimeUnit time_unit = kNanosecond;
        int64_t items = 0;
        std::map<std::string, double> counters;

        // Real time per iteration in the benchmark's unit.
        double GetAdjustedRealTime() const {
            // For example, 0.5 s over 1000 iterations in microseconds gives 0.5 / 1000 * 1e6 =
            // 500. A run skipped before finishing a pass has 0 iterations and reports 0 instead of
            // dividing by zero.
            return iterations ? real_seconds / static_cast<double>(iterations) * UnitPerSecond(time_unit) : 0;
        }
        double GetAdjustedCPUTime() const {
            return iterations ? cpu_seconds / static_cast<double>(iterations) * UnitPerSecond(time_unit) : 0;
        }
    };

    // What the library tells of the machine before the first run; nothing here.
    struct Context {};

    virtual ~BenchmarkReporter() = default;
    virtual bool ReportContext(const Context&) { return true; }
    virtual void ReportRuns(const std::vector<Run>& runs) = 0;
};

class ConsoleReporter : public BenchmarkReporter {
public:
    bool ReportContext(const Context&) override {
        std::printf("%-40s %15s %15s %10s\n", "Benchmark", "Time", "CPU", "Iterations");
        return true;
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) {
                std::printf("%-40s ERROR: %s\n", r.run_name.full.c_str(), r.error_message.c_str());
                continue;
            }
            std::printf("%-40s %12.3f %s %12.3f %s %10llu", r.run_name.full.c_str(), r.GetAdjustedRealTime(),
                        UnitName(r.time_unit), r.GetAdjustedCPUTime(), UnitName(r.time_unit),
                        static_cast<unsigned long long>(r.iterations));
            // The rate is over real time, in thousands: 8,192,000 items in 2 s print as 4096k/s.
            if (r.items > 0 && r.real_seconds > 0)
                std::printf(" items_per_second=%.4gk/s", static_cast<double>(r.items) / r.real_seconds / 1e3);
            for (const auto& [name, value] : r.counters) std::printf(" %s=%.4g", name.c_str(), value);
            std::printf("\n");
        }
        // Shows each result as soon as it is there, even when the output goes to a pipe or file.
        std::fflush(stdout);
    }
};

// "name/arg1/arg2".
inline std::string FullName(const std::string& name, const std::vector<int64_t>& args) {
    std::string full = name;
    for (int64_t a : args) {
        full += '/';
        full += std::to_string(a);
    }
    return full;
}

struct Runner {
    // One benchmark at one argument set: iteration counts grow until a run lasts the minimum time.
    static BenchmarkReporter::Run RunOne(const internal::Benchmark& b, const std::vector<int64_t>& args,
                                         double minTime) {
        BenchmarkReporter::Run run;
        run.run_name.function_name = b.name;
        run.run_name.full = FullName(b.name, args);
        run.time_unit = b.unit;
        uint64_t n = 1;
        for (;;) {
            // Every attempt calls the whole function again, including its set-up and clean-up, so
            // a benchmark must bear repeated calls. Only the last attempt's figures survive.
            State st(n, args);
            b.fn(st);
            // Needed when the function returned from inside its loop, as after SkipWithError,
            // where no loop test stopped the timer.
            st.StopTimer();
            run.iterations = st.done_;
            run.real_seconds = st.realSeconds_;
            run.cpu_seconds = st.cpuSeconds_;
            run.items = st.items_;
            run.counters = st.counters;
            run.error_occurred = st.error_;
            run.error_message = st.errorText_;
            // The iteration bound ends the search for a body too quick to ever reach the minimum
            // time. It is tested after the run, so the last count may exceed it.
            if (st.error_ || st.realSeconds_ >= minTime || n >= 1000000000ull) return run;
            // Aims 40% past the minimum so that the next run probably suffices. With a minimum of
            // 0.5 s, 100 iterations in 0.1 s give a factor of 7 and then 701 iterations. The clamp
            // keeps a very short, noisy run from causing a huge jump.
            double grow = st.realSeconds_ > 0 ? minTime * 1.4 / st.realSeconds_ : 10;
            grow = std::clamp(grow, 1.5, 10.0);
            // The added 1 guarantees growth: 1 * 1.5 alone would be cut back to 1.
            n = static_cast<uint64_t>(static_cast<double>(n) * grow) + 1;
        }
    }
};

inline void Initialize(int* argc, char** argv) {
    internal::Flags& f = internal::GetFlags();
    // Arguments not taken here are moved down behind argv[0] and argc shrinks to match, which is
    // what ReportUnrecognizedArguments relies on.
    int out = 1;
    for (int i = 1; i < *argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* key, std::string& v) {
            const std::string k = std::string("--") + key + "=";
            if (a.compare(0, k.size(), k) != 0) return false;
            v = a.substr(k.size());
            return true;
        };
        std::string v;
        if (value("benchmark_filter", v)) {
            f.filter = v;
        } else if (value("benchmark_repetitions", v)) {
            f.repetitions = std::max(1, std::atoi(v.c_str()));
        } else if (value("benchmark_min_time", v)) {
            // atof stops at the first character that is not part of the number, so "0.5s" and
            // "0.5" both give 0.5.
            f.minTime = std::atof(v.c_str());
        } else if (value("benchmark_enable_random_interleaving", v)) {
            f.interleave = v == "true" || v == "1";
        } else {
            argv[out++] = argv[i];
        }
    }
    *argc = out;
}

inline bool ReportUnrecognizedArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) std::fprintf(stderr, "%s: unrecognized command-line flag: %s\n", argv[0], argv[i]);
    return argc > 1;
}

// Runs the benchmarks whose name matches `spec` (the filter flag when it is empty).
inline size_t RunSpecifiedBenchmarks(BenchmarkReporter* reporter, std::string spec) {
    const internal::Flags& f = internal::GetFlags();
    // Matching uses regex_search, so part of a name is enough; a caller wanting exactly one
    // benchmark needs ^ and $. A malformed pattern throws before anything runs.
    const std::regex filter(spec.empty() ? f.filter : spec);
    struct Item {
        const internal::Benchmark* b;
        std::vector<int64_t> args;
    };
    std::vector<Item> items;
    for (const auto& b : internal::Registry()) {
        std::vector<std::vector<int64_t>> sets = b->argSets;
        // One empty argument set makes a benchmark without Args run once, under its plain name.
        if (sets.empty()) sets.emplace_back();
        for (auto& args : sets) {
            if (std::regex_search(FullName(b->name, args), filter)) items.push_back({b.get(), args});
        }
    }
    reporter->ReportContext(BenchmarkReporter::Context{});
    // The fixed seed restarts with each call, so repeated calls over the same list shuffle it in
    // the same way.
    std::mt19937 random(12345);
    // Repeats the whole list rather than each benchmark in turn, which spreads slow changes of the
    // machine's speed over all of them.
    for (int rep = 0; rep < f.repetitions; ++rep) {
        if (f.interleave) std::shuffle(items.begin(), items.end(), random);
        for (const Item& it : items) {
            // Zero or a negative value falls back to the flag.
            const double minTime = it.b->minTime > 0 ? it.b->minTime : f.minTime;
            reporter->ReportRuns({Runner::RunOne(*it.b, it.args, minTime)});
        }
    }
    // Counts the matched pairs of benchmark and arguments, not the repetitions; 0 means that
    // nothing matched.
    return items.size();
}

inline size_t RunSpecifiedBenchmarks(BenchmarkReporter* reporter) {
    return RunSpecifiedBenchmarks(reporter, std::string());
}

inline size_t RunSpecifiedBenchmarks() {
    ConsoleReporter console;
    return RunSpecifiedBenchmarks(&console);
}

inline void Shutdown() {}

}  // namespace benchmark

#define SUBM_BENCH_CONCAT2(a, b) a##b
#define SUBM_BENCH_CONCAT(a, b) SUBM_BENCH_CONCAT2(a, b)
// Ends without a semicolon so that setters can follow. The variable is named by line, so two uses
// on one line of a file would clash.
#define BENCHMARK(fn)                                                                                   \
    [[maybe_unused]] static ::benchmark::internal::Benchmark* SUBM_BENCH_CONCAT(bench_reg_, __LINE__) = \
        ::benchmark::internal::Register(#fn, fn)
