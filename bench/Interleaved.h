// Comparisons of the SDK against a bare reference that both sides can trust on a busy machine: the
// benchmarks of one comparison run in rounds, each round running every side once and the next round in
// the other order (A B, B A, A B, ...), so that a change of machine load falls on both sides alike.
// Each side's time per iteration is kept per round; the summary gives the median and the spread
// (lowest and highest) of each side and of the per-round ratio.
// Both sides' receiving threads ask for the priority the SDK's service threads ask for
// (ReceiverPriority), so that neither runs at time-critical priority while the other does not; the summary
// prints the scheduling that the system reports for each of them (NoteScheduling). Both sides' threads
// are placed alike (Placement): the device or receiving side on one CPU, the host or sending side on
// another.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Threads.h"
#include "platform/Thread.h"

namespace benchpair {

// The level the SDK's network service thread asks for: time-critical where the process may have it.
inline constexpr unsigned kServiceThreadLevel = 2;

// Gives the calling thread the service threads' priority; true when it was granted.
inline bool ReceiverPriority() {
    return os::SetCurrentThreadPriority(kServiceThreadLevel, 0) == 0;
}

// Whether a new thread of this process gets that priority (it does as root, or with the right to it).
inline bool ReceiversAreTimeCritical() {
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

// "--only=TEXT": only the benchmarks whose name contains TEXT run (to count one side's system calls).
inline std::string& OnlyNames() {
    static std::string only;
    return only;
}

// Runs `rounds` rounds of the named benchmarks, every name once a round, the order turned by one name
// each round.
inline void RunRounds(Collector& collector, const std::vector<std::string>& names, int rounds) {
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string& name = names[(i + static_cast<size_t>(r)) % names.size()];
            if (name.find(OnlyNames()) == std::string::npos) continue;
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

// Takes "--rounds=N" (and "--only=TEXT") out of the arguments (before the benchmark library reads them); `fallback`
// when it is not there.
inline int TakeRounds(int& argc, char** argv, int fallback) {
    int rounds = fallback;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strncmp(argv[i], "--only=", 7) == 0)
            OnlyNames() = argv[i] + 7;
        else
            argv[out++] = argv[i];
    }
    argc = out;
    return rounds;
}

// The scheduling the system reports for named threads, noted from inside each thread once.
struct SchedulingNotes {
    std::mutex mutex;
    std::map<std::string, std::string> byThread;
};

inline SchedulingNotes& Notes() {
    static SchedulingNotes notes;
    return notes;
}

// Notes what the system reports for the calling thread under the given name (the first time only).
inline void NoteScheduling(const std::string& who) {
    bool timeCritical = false;
    int priority = 0;
    char text[96];
    if (plat::GetCurrentThreadScheduling(timeCritical, priority) != 0)
        std::snprintf(text, sizeof(text), "not known");
    else
        std::snprintf(text, sizeof(text), "%s (system priority %d)", timeCritical ? "time-critical" : "normal", priority);
    SchedulingNotes& notes = Notes();
    std::lock_guard<std::mutex> lock(notes.mutex);
    notes.byThread.emplace(who, text);
}

// Notes the calling thread once per call site: `static std::atomic<bool> noted;` at the site.
inline void NoteSchedulingOnce(std::atomic<bool>& noted, const char* who) {
    if (!noted.exchange(true, std::memory_order_relaxed)) NoteScheduling(who);
}

// Runs the calling (benchmark) thread at the receivers' priority for its lifetime, after both sides'
// threads were started, so that they do not inherit it: the thread that sends and waits for the
// answer runs alike on both sides of a comparison.
class SenderPriority {
public:
    explicit SenderPriority(const char* who = "benchmark (sending) thread") {
        ReceiverPriority();
        NoteScheduling(who);
    }
    ~SenderPriority() { os::SetCurrentThreadPriority(0, 0); }
    SenderPriority(const SenderPriority&) = delete;
    SenderPriority& operator=(const SenderPriority&) = delete;
};

inline void PrintPriority() {
    std::printf("receiving threads of both sides asked for %s\n",
                ReceiversAreTimeCritical() ? "time-critical priority (granted to a probe thread)"
                                       : "time-critical priority (refused to a probe thread)");
    SchedulingNotes& notes = Notes();
    std::lock_guard<std::mutex> lock(notes.mutex);
    for (const auto& [who, what] : notes.byThread)
        std::printf("  scheduling the system reports: %s: %s\n", who.c_str(), what.c_str());
}

// Where both sides' threads run. Threads started by a thread inherit its CPUs (on Linux), so a
// benchmark places the calling thread before it starts each side's threads: Device() before the
// receiving or answering side (a reference's echo or reader thread, the device's service thread and
// worker), Host() before the sending side (the benchmark thread itself, the host's service thread and
// worker). "--cpus=A,B" puts the device side on CPU A and the host side on CPU B, "--cpus=A" both on
// CPU A, "--cpus=none" leaves it to the system; by default the last two CPUs the process may use.
class Placement {
public:
    static Placement& Get() {
        static Placement placement;
        return placement;
    }
    // Takes "--cpus=..." out of the arguments and chooses the CPUs.
    void Take(int& argc, char** argv) {
        std::string spec;
        int out = 1;
        for (int i = 1; i < argc; ++i) {
            if (std::strncmp(argv[i], "--cpus=", 7) == 0)
                spec = argv[i] + 7;
            else
                argv[out++] = argv[i];
        }
        argc = out;
        const uint64_t allowed = plat::GetCurrentThreadCpus();
        if (spec == "none" || allowed == 0) return;
        if (spec.empty()) {
            for (int cpu = 63; cpu >= 0; --cpu) {
                if (!(allowed & (uint64_t{1} << cpu))) continue;
                if (host_ < 0)
                    host_ = cpu;
                else if (device_ < 0)
                    device_ = cpu;
            }
            if (device_ < 0) device_ = host_;
            return;
        }
        int a = -1, b = -1;
        if (std::sscanf(spec.c_str(), "%d,%d", &a, &b) < 1 || a < 0 || a > 63 || b > 63) {
            std::fprintf(stderr, "--cpus takes A,B or A (CPU numbers 0 to 63) or none\n");
            std::exit(2);
        }
        device_ = a;
        host_ = b >= 0 ? b : a;
    }
    void Device() const { Place(device_); }
    void Host() const { Place(host_); }
    void Print() const {
        if (device_ < 0)
            std::printf("placement: left to the system (--cpus=none)\n");
        else
            std::printf(
                "placement: device/receiving side's threads on CPU %d, host/sending side's threads on CPU %d%s\n",
                device_, host_, failed_ ? " (refused by the system: placement left to it)" : "");
    }

private:
    void Place(int cpu) const {
        if (cpu < 0) return;
        if (plat::SetCurrentThreadCpus(uint64_t{1} << cpu) != 0) failed_ = true;
    }
    int device_ = -1;
    int host_ = -1;
    mutable bool failed_ = false;
};

}  // namespace benchpair
