// Cost of Format for a typical log line, beside the C library's swprintf into a stack buffer with the
// same conversions (the reference; the ratio printed at the end is its time / ours, 1.0 = as fast), and
// the throughput of the UTF-8 conversions on a mixed-script text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <map>
#include <string>

#include "core/StrUtils.h"

namespace {

// Wide text, so the two format strings name it differently: Format is given %s for it, swprintf
// needs the standard %ls.
const wchar_t* const kManager = L"NetManager-Audio";

void BM_LogLine_Format(benchmark::State& state) {
    for (auto _ : state) {
        std::wstring line = Format(L"%s: UDP socket %d (%08X): received %zu bytes, seq %I64u", kManager, 17,
                                   0xBEEF1234u, size_t{1316}, uint64_t{987654321});
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_LogLine_Format);

void BM_LogLine_Swprintf(benchmark::State& state) {
    for (auto _ : state) {
        wchar_t buf[512];
        // The cast matches %lu whatever the width of unsigned long; the value 987654321 fits even
        // in 32 bits.
        const int n = swprintf(buf, 512, L"%ls: UDP socket %d (%08X): received %zu bytes, seq %lu", kManager, 17,
                               0xBEEF1234u, size_t{1316}, static_cast<unsigned long>(987654321));
        // Building a wstring gives this side the same kind of result as Format. swprintf returns a
        // negative number on an error or when 512 characters are too few, and the line is then
        // empty.
        std::wstring line(buf, n > 0 ? static_cast<size_t>(n) : 0);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_LogLine_Swprintf);

const std::string& MixedUtf8() {
    static const std::string text = [] {
        std::string s;
        // Only whole phrases are appended, so no multi-byte sequence is cut: one phrase is 32
        // bytes, and 128 of them make exactly 4096.
        while (s.size() < 4096)
            s += "Radio Caf\xC3\xA9 \xD0\xA0\xD0\xB0\xD0\xB4\xD0\xB8\xD0\xBE \xE2\x82\xAC \xF0\x9F\x93\xBB ";
        return s;
    }();
    return text;
}

void BM_Utf8ToWide(benchmark::State& state) {
    const std::string& text = MixedUtf8();
    for (auto _ : state) benchmark::DoNotOptimize(Utf8ToWide(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Utf8ToWide);

void BM_WideToUtf8(benchmark::State& state) {
    // Converted once before the loop, so only the way back to UTF-8 is timed.
    const std::wstring wide = Utf8ToWide(MixedUtf8());
    for (auto _ : state) benchmark::DoNotOptimize(WideToUtf8(wide));
    // Counts UTF-8 bytes, not wide characters, so the rate compares directly with BM_Utf8ToWide.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MixedUtf8().size()));
}
BENCHMARK(BM_WideToUtf8);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Aggregate rows such as mean or median are passed over; with repetitions, the last
            // one overwrites the earlier ones.
            if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto ours = reporter.times.find("BM_LogLine_Format");
    const auto ref = reporter.times.find("BM_LogLine_Swprintf");
    // A benchmark filter can leave out either side, and then no ratio is printed. With 300 ns for
    // swprintf and 200 ns for Format it prints 1.50x.
    if (ours != reporter.times.end() && ref != reporter.times.end() && ours->second > 0) {
        std::printf("\nFormat against bare swprintf (its time / ours; 1.0 is as fast): %.2fx\n",
                    ref->second / ours->second);
    }
    return 0;
}
