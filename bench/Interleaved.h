// Comparisons of the SDK against a bare reference that both sides can trust on a busy machine: the
// benchmarks of one comparison run in rounds, each round running every side once and the next round in
// the other order (A B, B A, A B, ...), so that a change of machine load falls on both sides alike.
// Each side's time per iteration is kept per round; the summary gives the median and the spread
// (lowest and highest) of each side and of the per-round ratio.
// Both sides' receiving threads ask for the priority the SDK's service threads ask for
// (ReceiverPriority), so that neither runs at real-time priority while the other does not.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/Threads.h"

namespace benchpair {

// The level the SDK's network service thread asks for: real-time where the process may have it.
inline constexpr unsigned kServiceThreadLevel = 2;

// Gives the calling thread the service threads' priority; true when it was granted.
inline bool ReceiverPriority() {
    return os::SetCurrentThreadPriority(kServiceThreadLevel, 0) == 0;
}

// Whether a new thread of this process gets that priority (it does as root, or with the right to it).
inline bool ReceiversAreRealTime() {
    bool granted = false;
    std::thread probe([&] { granted = ReceiverPriority(); });
    probe.join();
    return granted;
}

struct Spread {
    double median = 0, low = 0, high = 0;
    bool Valid() const { return high > 0; }
};

inline Spread SpreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    return s;
}

// Prints every run as the console does and keeps its real time per iteration (in the benchmark's unit)
// per benchmark and round. A run that failed keeps 0 for its round.
class Collector : public benchmark::ConsoleReporter {
public:
    bool ReportContext(const Context& context) override {
        if (contextShown_) return true;
        contextShown_ = true;
        return ConsoleReporter::ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                times_[r.run_name.function_name].push_back(r.error_occurred ? 0.0 : r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    const std::vector<double>& Times(const std::string& name) { return times_[name]; }

private:
    bool contextShown_ = false;
    std::map<std::string, std::vector<double>> times_;
};

// Runs `rounds` rounds of the named benchmarks, every name once a round, the order turned by one name
// each round.
inline void RunRounds(Collector& collector, const std::vector<std::string>& names, int rounds) {
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string& name = names[(i + static_cast<size_t>(r)) % names.size()];
            benchmark::RunSpecifiedBenchmarks(&collector, "^" + name + "(/|$)");
        }
}

// The median and spread of a side's times, failed rounds left out.
inline Spread TimesOf(Collector& collector, const std::string& name) {
    std::vector<double> v;
    for (double t : collector.Times(name))
        if (t > 0) v.push_back(t);
    return SpreadOf(v);
}

// The per-round ratio time(a) / time(b) over the rounds in which both ran.
inline Spread RatioOf(Collector& collector, const std::string& a, const std::string& b) {
    const std::vector<double>& ta = collector.Times(a);
    const std::vector<double>& tb = collector.Times(b);
    std::vector<double> v;
    for (size_t i = 0; i < ta.size() && i < tb.size(); ++i)
        if (ta[i] > 0 && tb[i] > 0) v.push_back(ta[i] / tb[i]);
    return SpreadOf(v);
}

// Takes "--rounds=N" out of the arguments (before the benchmark library reads them); `fallback`
// when it is not there.
inline int TakeRounds(int& argc, char** argv, int fallback) {
    int rounds = fallback;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else
            argv[out++] = argv[i];
    }
    argc = out;
    return rounds;
}

inline void PrintPriority() {
    std::printf("receiving threads of both sides: %s\n", ReceiversAreRealTime()
                                                             ? "real-time priority (the process may raise it)"
                                                             : "normal priority (the process may not raise it)");
}

}  // namespace benchpair
