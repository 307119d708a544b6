// Tests of the diagnostic outlet that the log layer installs for the core layer: error records dropped
// unchecked and slow traced locks reach the environment's debug log under its level rules, error texts
// take the log's line break, and nothing is written (or deadlocks) inside the log's own write path or
// the environment's creation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/Diagnostics.h"
#include "core/ErrInfo.h"
#include "core/Threads.h"
#include "log/DebugLog.h"
#include "log/Environment.h"
#include "support/LogCapture.h"
#include "support/FakeClock.h"

using testsupport::LogCapture;
using testsupport::FakeClock;

namespace {

constexpr uint64_t kMsTicks = 10'000;  // 100-ns ticks per millisecond

ErrInfo Make() {
    return ErrInfo("Test::Method", "src/Test.cpp", 10);
}

// The captures live on the heap: a std::mutex on the stack is never destroyed as far as the thread
// sanitizer can see, so a later test's mutex at the same stack address would pass for this one and make
// a lock order that never existed.
std::unique_ptr<LogCapture> Capture(std::optional<unsigned> level = std::nullopt) {
    return std::make_unique<LogCapture>(level);
}

// One traced lock held for 9 ms by the fake clock: long enough for its "LOCK:" line.
void SlowLock(FakeClock& clock, const wchar_t* label) {
    static TracedMutex<std::mutex> mutex(L"Outlet::Mutex");
    const uint64_t t = FakeClock::kStartTicks;
    clock.ScriptTicks({t, t, t + 9 * kMsTicks, t + 9 * kMsTicks});
    TracedLock<std::mutex> lock(mutex, label, 5);
}

}  // namespace

TEST(DiagnosticOutlet, LinesReachTheEnvironmentsLogUnderItsLevel) {
    FakeClock clock;
    {
        const auto owned = Capture(0);
        LogCapture& capture = *owned;
        ASSERT_TRUE(capture.Log());
        { Make().SetErrStr(L"level-zero-marker"); }
        SlowLock(clock, L"level-zero-lock");
        EXPECT_EQ(1u, capture.CountContaining(L" ErrStr=level-zero-marker Method=Test::Method")) << capture.Dump();
        EXPECT_EQ(1u, capture.CountContaining(L"LOCK: Outlet::Mutex level-zero-lock: Total=9")) << capture.Dump();
    }
    {
        // A level read as negative drops the error line; the lock line is written at every level.
        const auto owned = Capture(0xFFFFFFFFu);
        LogCapture& capture = *owned;
        { Make().SetErrStr(L"negative-level-marker"); }
        SlowLock(clock, L"negative-level-lock");
        EXPECT_FALSE(capture.Contains(L"negative-level-marker")) << capture.Dump();
        EXPECT_EQ(1u, capture.CountContaining(L"negative-level-lock")) << capture.Dump();
    }
}

TEST(DiagnosticOutlet, ErrorTextsTakeTheLogsLineBreak) {
    const auto owned = Capture();
    LogCapture& capture = *owned;
    ASSERT_TRUE(capture.Log());
    ErrInfo err = Make();
    err.AddErrStr(L"first").AddErrStr(L"second");
    EXPECT_EQ(L"first" + capture.Log()->GetNewLine() + L"second", err.GetErrStr());
    err.SetChecked();
    {
        LogReentryGuard guard;  // inside the log's write path the log is not reached
        ErrInfo inner = Make();
        inner.AddErrStr(L"a").AddErrStr(L"b");
        EXPECT_EQ(L"a\r\nb", inner.GetErrStr());
        inner.SetChecked();
    }
}

TEST(DiagnosticOutlet, NothingIsWrittenInsideTheLogsWritePath) {
    struct WritingBackSink : ILogSink {
        int calls = 0;
        FakeClock* clock = nullptr;
        void OnLogRecord(const std::wstring& record) override {
            if (record.find(L"outer-write") == std::wstring::npos) return;
            ++calls;
            Make().SetErrStr(L"inner-drop-marker");
            SlowLock(*clock, L"inner-lock");
        }
    };
    FakeClock clock;
    const auto owned = Capture();
    LogCapture& capture = *owned;
    {
        LogReentryGuard guard;  // as the log's own write path holds it
        Make().SetErrStr(L"guarded-drop-marker");
        SlowLock(clock, L"guarded-lock");
    }
    EXPECT_FALSE(capture.Contains(L"guarded-")) << capture.Dump();

    WritingBackSink sink;
    sink.clock = &clock;
    capture.Log()->SetLogSink(&sink);
    { Make().SetErrStr(L"outer-write"); }
    capture.Log()->SetLogSink(&capture);
    EXPECT_EQ(1, sink.calls);
    EXPECT_FALSE(capture.Contains(L"inner-")) << capture.Dump();
}

// Run in a newly started process, where no environment exists yet.
TEST(DiagnosticOutletDeath, ADroppedErrorCreatesTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<bool> created{false};
            SetEnvironmentCreationHook([] { created = true; });
            // The outlet is there before anything asked for the environment.
            if (diag::GetOutlet() == nullptr) std::exit(2);
            { Make().SetErrStr(L"first thing the process does"); }
            std::exit(created ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(DiagnosticOutletDeath, DroppedWhileTheEnvironmentIsCreatedDoesNotDeadlock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetEnvironmentCreationHook([] {
                ErrInfo err = Make();
                err.SetErrStr(L"during creation");
                err.AddErrStr(L"second line");
            });
            EnvironmentRef env;
            std::exit(env.Get() != nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
