// Parse and write throughput of the JSON library on a message-sized document and on a 1 MB
// document, measured beside nlohmann::json in the same run when it is installed; the ratios
// (reference time / our time, above 1.0 means faster) are printed after the table. Repetitions run
// interleaved by default, and each ratio compares the best repetitions.
#include "json/Json.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#ifdef SUBM_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

// A reply of the kind the device control protocol carries.
const std::string& MessageDoc() {
    static const std::string doc =
        "{\"ack_msg_id\":0,\"att\":0,\"msg\":\"dev_info\",\"msg_id\":48213,\"req\":1,"
        "\"device\":{\"name\":\"Ql468 rack 2\",\"serial\":\"QL468-0001-7734\",\"fw_ver\":\"2.4.17\","
        "\"ip\":\"192.168.10.41\",\"ctrl_port\":15001,\"audio_proto\":2,\"sample_rate\":48000,"
        "\"time\":\"2024\\/05\\/01 12:30:45.123\"},"
        "\"tuners\":[{\"id\":0,\"freq\":98.5,\"rssi\":-45.25,\"stereo\":true,\"rds\":\"Radio One\"},"
        "{\"id\":1,\"freq\":101.7,\"rssi\":-61.0,\"stereo\":false,\"rds\":\"Caf\xC3\xA9 FM\"},"
        "{\"id\":2,\"freq\":87.6,\"rssi\":-70.5,\"stereo\":true,\"rds\":\"\"},"
        "{\"id\":3,\"freq\":107.9,\"rssi\":-38.75,\"stereo\":true,\"rds\":\"News 24\"}],"
        "\"levels\":[-12,-14,-9,-30,-28,-31,-8,-7],\"muted\":null}";
    return doc;
}

// About 1 MB of records with strings, integers, doubles, literals and nested arrays.
const std::string& LargeDoc() {
    static const std::string doc = [] {
        std::string s = "{\"records\":[";
        for (int i = 0; s.size() < (1u << 20); ++i) {
            if (i) s += ',';
            s += "{\"id\":" + std::to_string(i) + ",\"name\":\"station " + std::to_string(i * 7919 % 10007) +
                 "\",\"freq\":" + std::to_string(87.5 + (i % 205) * 0.1) + ",\"rssi\":-" + std::to_string(30 + i % 60) +
                 ".5,\"stereo\":" + (i % 3 ? "true" : "false") +
                 ",\"tags\":[\"fm\",\"rds\",\"m\\u00fcnchen\"],\"levels\":[" + std::to_string(i % 17) + "," +
                 std::to_string(-(i % 23)) + ",0.125]}";
        }
        return s + "],\"count\":0}";
    }();
    return doc;
}

void ParseOurs(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        JSON::Value v;
        if (!JSON::Parse(doc, v)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void WriteOurs(benchmark::State& state, const std::string& doc) {
    JSON::Value v;
    JSON::Parse(doc, v);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out;
        v.Serialize(out);
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void WriteOursWide(benchmark::State& state, const std::string& doc) {
    JSON::Value v;
    JSON::Parse(doc, v);
    size_t chars = 0;
    for (auto _ : state) {
        std::wstring out = v.ToString();
        chars = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chars));
}

void BM_ParseMessage_Ours(benchmark::State& s) {
    ParseOurs(s, MessageDoc());
}
void BM_Parse1MB_Ours(benchmark::State& s) {
    ParseOurs(s, LargeDoc());
}
void BM_WriteMessage_Ours(benchmark::State& s) {
    WriteOurs(s, MessageDoc());
}
void BM_Write1MB_Ours(benchmark::State& s) {
    WriteOurs(s, LargeDoc());
}
void BM_WriteMessageWide_Ours(benchmark::State& s) {
    WriteOursWide(s, MessageDoc());
}
BENCHMARK(BM_ParseMessage_Ours);
BENCHMARK(BM_Parse1MB_Ours);
BENCHMARK(BM_WriteMessage_Ours);
BENCHMARK(BM_Write1MB_Ours);
BENCHMARK(BM_WriteMessageWide_Ours);

#ifdef SUBM_HAVE_NLOHMANN
void ParseReference(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        nlohmann::json j = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void WriteReference(benchmark::State& state, const std::string& doc) {
    const nlohmann::json j = nlohmann::json::parse(doc);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string out = j.dump();
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_ParseMessage_Nlohmann(benchmark::State& s) {
    ParseReference(s, MessageDoc());
}
void BM_Parse1MB_Nlohmann(benchmark::State& s) {
    ParseReference(s, LargeDoc());
}
void BM_WriteMessage_Nlohmann(benchmark::State& s) {
    WriteReference(s, MessageDoc());
}
void BM_Write1MB_Nlohmann(benchmark::State& s) {
    WriteReference(s, LargeDoc());
}
BENCHMARK(BM_ParseMessage_Nlohmann);
BENCHMARK(BM_Parse1MB_Nlohmann);
BENCHMARK(BM_WriteMessage_Nlohmann);
BENCHMARK(BM_Write1MB_Nlohmann);
#endif

// Keeps the time per iteration of every repetition so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    // The best repetition: on a shared machine other load only ever adds time.
    double Best(const std::string& name) const {
        const auto it = times.find(name);
        if (it == times.end() || it->second.empty()) return 0;
        return *std::min_element(it->second.begin(), it->second.end());
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Repetitions in random interleaving, so that a change of machine load between two
    // benchmarks does not decide a ratio; flags given on the command line take precedence.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=7";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char minTime[] = "--benchmark_min_time=0.2";
    args.insert(args.begin() + 1, {repetitions, interleave, minTime});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
#ifdef SUBM_HAVE_NLOHMANN
    std::printf("\nRatio against nlohmann::json, best repetitions (its time / ours; above 1.0 is faster):\n");
    for (const char* name : {"ParseMessage", "Parse1MB", "WriteMessage", "Write1MB"}) {
        const double ours = reporter.Best(std::string("BM_") + name + "_Ours");
        const double ref = reporter.Best(std::string("BM_") + name + "_Nlohmann");
        if (ours > 0 && ref > 0) std::printf("  %-14s %.2fx\n", name, ref / ours);
    }
#else
    std::printf("\nnlohmann::json not installed: no reference ratios.\n");
#endif
    return 0;
}
