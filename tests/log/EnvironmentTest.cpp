// Tests of the process environment (one environment for the process, created once under a race, never
// destroyed, safe against re-entry during its creation) and of the synchronous debug log that fuzz targets
// and benchmarks keep (record format, level, records-per-minute limit, log streams, sink).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ErrInfo.h"
#include "core/StrUtils.h"
#include "core/Threads.h"
#include "core/TimeUtils.h"
#include "log/DebugLog.h"
#include "log/Environment.h"
#include "support/FakeClock.h"
#include "support_init/SimpleDebugLog.h"
#include "support/LogCapture.h"

using testsupport::FakeClock;

// ---------------------------------------------------------------------------------------------------
// Environment

TEST(EnvironmentTest, OneEnvironmentThatOutlivesEveryHandle) {
    IEnvironment* first = nullptr;
    std::shared_ptr<IDebugLog> log;
    {
        EnvironmentRef ref;
        first = ref.Get();
        ASSERT_NE(nullptr, first);
        log = first->GetDebugLog();
        ASSERT_NE(nullptr, log);
        EnvironmentRef copy(ref);
        EXPECT_EQ(first, copy.Get());
        EnvironmentRef other;
        other = ref;
        EXPECT_EQ(first, other.Get());
        EXPECT_NE(nullptr, first->GetStackTraceLogger());
    }
    // Every handle is gone: the same environment, with the same log, comes back.
    EnvironmentRef again;
    EXPECT_EQ(first, again.Get());
    EXPECT_EQ(log, again.Get()->GetDebugLog());
    EXPECT_EQ(first, EnvironmentRef::GetInstance());
    EXPECT_EQ(IDebugLog::kDefaultLoggingLevel, log->GetLoggingLevel());
}

namespace {

// A deadlock ends the child process after the given time instead of hanging the test.
void EndChildAfter(int seconds) {
#if defined(_WIN32)
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::_Exit(2);
    }).detach();
#else
    alarm(seconds);
#endif
}

std::atomic<int> g_creations{0};
void CountCreation() {
    ++g_creations;
}

// In a fresh process: eight threads ask for the environment at the same moment.
void RaceFirstCreation() {
    EndChildAfter(60);
    SetEnvironmentCreationHook(&CountCreation);
    constexpr int kThreads = 8;
    std::atomic<bool> go{false};
    std::vector<IEnvironment*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            EnvironmentRef ref;
            seen[i] = ref.Get();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    bool same = seen[0] != nullptr;
    for (IEnvironment* e : seen) same = same && e == seen[0];
    std::_Exit(same && g_creations.load() == 1 ? 0 : 1);
}

std::atomic<bool> g_innerWasNull{false};

// Run inside the creation: everything that would reach the environment or its log again.
void ReenterDuringCreation() {
    {
        EnvironmentRef inner;
        g_innerWasNull = inner.Get() == nullptr;
    }
    {
        ErrInfo err = ERRINFO("EnvironmentTest::ReenterDuringCreation");
        err.SetErrStr(L"dropped while the environment is created");
    }  // unchecked: its line is dropped
    TracedMutex<std::mutex> mutex(L"EnvironmentTest::Mutex");
    { TracedLock<std::mutex> lock(mutex, L"creation", 0); }  // a threshold of 0 always traces
}

void CreateWithReentry() {
    EndChildAfter(60);
    SetEnvironmentCreationHook(&ReenterDuringCreation);
    EnvironmentRef ref;
    IEnvironment* env = ref.Get();
    std::_Exit(env != nullptr && g_innerWasNull.load() ? 0 : 1);
}

}  // namespace

// Both run in a newly started process, where no environment exists yet.
TEST(EnvironmentTest, CreatedOnceUnderARace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RaceFirstCreation(), testing::ExitedWithCode(0), "");
}

TEST(EnvironmentTest, ReentryDuringCreationDoesNotDeadlock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CreateWithReentry(), testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------------
// The synchronous debug log

class SimpleDebugLogTest : public testing::Test {
protected:
    void SetUp() override { log_->SetLogSink(&sink_); }
    void TearDown() override { log_->SetLogSink(nullptr); }

    FakeClock clock_;
    std::shared_ptr<IDebugLog> log_ = CreateSimpleDebugLog();
    testsupport::LogCapture sink_{testsupport::LogCapture::Detached{}};
};

TEST_F(SimpleDebugLogTest, RecordFormat) {
    clock_.SetWallTime(FakeClock::kStartWallSec + 3723, 45'000'000);
    log_->Write(L"hello");
    const auto records = sink_.Records();
    ASSERT_EQ(1u, records.size());
    const std::wstring& r = records[0];
    ASSERT_EQ(37u + 5 + 2, r.size());
    DateTime stamp;
    EXPECT_TRUE(stamp.ParseDateTime(r.c_str(), L'/', L':')) << r;
    EXPECT_EQ(45, stamp.milliseconds);
    EXPECT_EQ(L" @ ", r.substr(23, 3));
    EXPECT_EQ(Format(L"%08X", os::GetCurrentThreadId()), r.substr(26, 8));
    EXPECT_EQ(L" @ hello\r\n", r.substr(34));
    EXPECT_EQ(L"\r\n" + std::wstring(37, L' '), log_->GetNewLine());
}

TEST_F(SimpleDebugLogTest, LevelsAndDirectWrites) {
    EXPECT_EQ(2u, log_->GetLoggingLevel());
    for (int level = 0; level <= 5; ++level) LogWrite(log_, level, Format(L"level %d", level));
    EXPECT_EQ((std::vector<std::wstring>{L"level 0", L"level 1", L"level 2"}), sink_.Lines());

    EXPECT_EQ(2u, log_->SetLoggingLevel(0xFFFFFFFFu));  // read as -1: every LogWrite is dropped
    LogWrite(log_, 0, L"dropped");
    LogWrite(std::shared_ptr<IDebugLog>(), 0, L"no log");
    log_->Write(L"direct");
    log_->Write(std::string("narrow \xC3\xA9"));
    EXPECT_EQ(L"direct", sink_.Lines().at(3));
    EXPECT_EQ(L"narrow \u00E9", sink_.Lines().at(4));
    EXPECT_EQ(5u, sink_.Count());
}

TEST_F(SimpleDebugLogTest, EntriesPerMinute) {
    EXPECT_EQ(10000u, log_->SetEntriesPerMinute(3));
    for (int i = 0; i < 5; ++i) log_->Write(Format(L"m%d", i));
    EXPECT_EQ((std::vector<std::wstring>{L"m0", L"m1", L"m2",
                                         L"*** Log writing process suspended, too many messages per minute ***"}),
              sink_.Lines());
    clock_.AdvanceMs(60'000);  // the next minute
    log_->Write(L"next minute");
    EXPECT_EQ(L"next minute", sink_.Lines().back());
    EXPECT_EQ(5u, sink_.Count());

    EXPECT_EQ(3u, log_->SetEntriesPerMinute(0));
    for (int i = 0; i < 20; ++i) log_->Write(L"unlimited");
    EXPECT_EQ(25u, sink_.Count());
}

TEST_F(SimpleDebugLogTest, StreamsReportTheirFirstCheckOnce) {
    EXPECT_FALSE(log_->IsLogEnabled(L"X"));
    EXPECT_FALSE(log_->IsLogEnabled(L"X"));
    EXPECT_EQ(0u, log_->GetLogStreamState(L"X"));
    EXPECT_FALSE(log_->SetLogStreamState(L"Y", true));
    EXPECT_EQ(2u, log_->GetLogStreamState(L"Y"));
    EXPECT_TRUE(log_->SetLogStreamState(L"Y", false));
    EXPECT_EQ(1u, log_->GetLogStreamState(L"Y"));
    EXPECT_EQ((std::vector<std::wstring>{
                  L"IsLogEnabled() check for log-id = \"X\"; logging is OFF",
                  L"GetLogStreamState() check for log-id = \"Y\"; found in log_settings; logging is ON",
              }),
              sink_.Lines());
}

TEST_F(SimpleDebugLogTest, WhatReachesTheSink) {
    const wchar_t withNuls[] = {L'a', L'b', L'c', 0, 0};
    log_->Write(withNuls, 5);
    log_->Write(L"\0", 1);
    log_->Write(L"");
    log_->WriteAux(L"aux text");
    log_->WriteRaw(nullptr);
    log_->WriteRaw("raw");
    log_->Write(L"Id", L"Sub", L"Msg");
    EXPECT_EQ((std::vector<std::wstring>{L"abc", L"ID=Id SUB_ID=Sub MSG=Msg"}), sink_.Lines());
    EXPECT_FALSE(log_->IsStackDumpInDebug());

    log_->SetLogSink(nullptr);
    log_->Write(L"nowhere");
    EXPECT_EQ(2u, sink_.Count());
}

// A sink that writes into the log it listens to gets that record dropped instead of a deadlock.
TEST_F(SimpleDebugLogTest, SinkWritingBackIsDropped) {
    class EchoSink : public ILogSink {
    public:
        explicit EchoSink(IDebugLog* log) : log_(log) {}
        void OnLogRecord(const std::wstring&) override {
            ++calls;
            log_->Write(L"echo");
        }
        IDebugLog* log_;
        int calls = 0;
    } echo(log_.get());
    log_->SetLogSink(&echo);
    log_->Write(L"once");
    EXPECT_EQ(1, echo.calls);
}

TEST_F(SimpleDebugLogTest, ManyThreadsWrite) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) log_->Write(L"x");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(1600u, sink_.Count());
}
