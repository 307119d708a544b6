// Cost of one log line on the writing thread: CDebugLog::Write of a typical line into an asynchronous
// log on disk without a rate limit, from one thread and from three at once, while the log's writer
// thread writes the lines into its file. Each iteration is a burst of 1000 lines, timed on the writing
// thread alone (so the reported time per iteration in microseconds is nanoseconds per line); between
// bursts, untimed, the writer catches up, so that the queue stays short and memory flat.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/StrUtils.h"
#include "log/CDebugLog.h"
#include "log/DebugLog.h"

namespace {

constexpr int kBurst = 1000;

// Counts the records the writer thread has taken from the queue.
class CountingSink : public ILogSink {
public:
    void OnLogRecord(const std::wstring& record) override {
        (void)record;
        delivered_.fetch_add(1, std::memory_order_release);
    }
    long Delivered() const { return delivered_.load(std::memory_order_acquire); }

private:
    std::atomic<long> delivered_{0};
};

struct BenchLog {
    std::filesystem::path folder;
    CountingSink sink;
    std::unique_ptr<CDebugLog> log;
    std::atomic<long> written{0};

    BenchLog() {
        folder =
            std::filesystem::temp_directory_path() / ("bench-log-line-" + std::to_string(plat::CurrentProcessId()));
        std::filesystem::create_directories(folder);
        DebugLogSettings s;
        s.folderPath = Utf8ToWide(folder.string());
        s.logName = L"bench";
        s.entriesPerMinute = 0;
        s.segmentSize = 4 * 1024 * 1024;
        s.totalBytesLimit = 16 * 1024 * 1024;
        log = std::make_unique<CDebugLog>(s);
        log->SetLogSink(&sink);
    }
    ~BenchLog() {
        log.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

BenchLog* g_log = nullptr;

void BM_LogLine_Write(benchmark::State& state) {
    if (state.thread_index() == 0) std::atomic_ref<BenchLog*>(g_log).store(new BenchLog);
    // Every thread starts once the log is there (the framework starts the threads together).
    while (std::atomic_ref<BenchLog*>(g_log).load() == nullptr) std::this_thread::yield();
    BenchLog& b = *std::atomic_ref<BenchLog*>(g_log).load();
    const std::wstring line =
        Format(L"NetManager-Audio: UDP socket %d (%08X): received %zu bytes, seq ", 17, 0xBEEF1234u, size_t{1316});
    long n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBurst; ++i) b.log->Write(line + std::to_wstring(n++));
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        const long total = b.written.fetch_add(kBurst) + kBurst;
        while (b.sink.Delivered() < total) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    if (state.thread_index() == 0) {
        delete g_log;
        std::atomic_ref<BenchLog*>(g_log).store(nullptr);
    }
}
BENCHMARK(BM_LogLine_Write)->UseManualTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(3);

}  // namespace

BENCHMARK_MAIN();
