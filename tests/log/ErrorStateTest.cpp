// Tests of ErrorState: the OK/Error state machine, its "ErrState: " lines, the one-report-per-clock-
// minute throttle (with a fake wall clock) and concurrent first errors.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "log/ErrorState.h"
#include "support/Barrier.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

using testsupport::FakeClock;
using testsupport::LogCapture;

namespace {

ErrInfo MakeError() {
    ErrInfo err = ERRINFO("Test::Send");
    err.SetSysErr(11, L"send failed");
    return err;
}

class ErrorStateTest : public ::testing::Test {
protected:
    FakeClock clock;
    LogCapture capture;
    ErrorState state{L"UdpSock::Send"};
};

}  // namespace

TEST_F(ErrorStateTest, SuccessOnAFreshStateChangesNothing) {
    ErrInfo ok = ERRINFO("Test::Send");
    EXPECT_EQ(&state.SetState(ok), &ok);
    EXPECT_TRUE(ok.IsOk());
    EXPECT_FALSE(ok.IsChecked());
    EXPECT_TRUE(state.IsOk());
    EXPECT_EQ(capture.CountContaining(L"ErrState"), 0u);
}

TEST_F(ErrorStateTest, RunOfErrorsIsReportedFirstThenOncePerClockMinuteThenAtItsEnd) {
    clock.SetWallTime(FakeClock::kStartWallSec + 10);

    ErrInfo first = MakeError();
    state.SetState(first);
    EXPECT_FALSE(first.IsChecked());  // left to log itself with the added line
    EXPECT_EQ(first.GetErrType(), 1u);
    EXPECT_EQ(first.GetErrCode(), 11u);
    EXPECT_NE(first.GetErrStr().find(L"send failed"), std::wstring::npos);
    EXPECT_NE(first.GetErrStr().find(L"ErrState: Ok->Error, Info='UdpSock::Send', ErrCount = 1"), std::wstring::npos)
        << first.GetErrStr();
    EXPECT_FALSE(state.IsOk());
    first.SetChecked();

    // The rest of this minute is silenced.
    ErrInfo second = MakeError();
    state.SetState(second);
    EXPECT_TRUE(second.IsChecked());
    EXPECT_EQ(second.GetErrStr(), L"send failed");
    clock.SetWallTime(FakeClock::kStartWallSec + 59);
    ErrInfo third = MakeError();
    state.SetState(third);
    EXPECT_TRUE(third.IsChecked());

    // The first error in a new clock minute is reported with the count of the whole run.
    clock.SetWallTime(FakeClock::kStartWallSec + 61);
    ErrInfo fourth = MakeError();
    state.SetState(fourth);
    EXPECT_FALSE(fourth.IsChecked());
    EXPECT_NE(fourth.GetErrStr().find(L"ErrState: Error->Error, Info='UdpSock::Send', ErrCount = 4"),
              std::wstring::npos)
        << fourth.GetErrStr();
    fourth.SetChecked();
    ErrInfo fifth = MakeError();
    state.SetState(fifth);
    EXPECT_TRUE(fifth.IsChecked());

    // The first success ends the run with one level-0 record.
    capture.Log()->SetLoggingLevel(0);
    ErrInfo ok = ERRINFO("Test::Send");
    state.SetState(ok);
    EXPECT_TRUE(ok.IsOk());
    EXPECT_TRUE(state.IsOk());
    ASSERT_EQ(capture.CountContaining(L"ErrState: Error->OK, Info='UdpSock::Send', ErrCount = 5"), 1u)
        << capture.Dump();
    EXPECT_EQ(capture.CountContaining(L"Method=ErrorState::SetState"), 1u);
    ErrInfo ok2 = ERRINFO("Test::Send");
    state.SetState(ok2);
    EXPECT_EQ(capture.CountContaining(L"Error->OK"), 1u);

    // A new run starts again from 1, in the same minute.
    ErrInfo again = MakeError();
    state.SetState(again);
    EXPECT_NE(again.GetErrStr().find(L"Ok->Error, Info='UdpSock::Send', ErrCount = 1"), std::wstring::npos);
    again.SetChecked();
}

TEST_F(ErrorStateTest, UntypedErrorGetsTheLineAsItsText) {
    state.SetInfo(L"127.0.0.1:5004 UdpSockAuto::Open");
    ErrInfo err = ERRINFO("Test::Open");
    err.SetErrStr(L"");
    state.SetState(err);
    EXPECT_EQ(err.GetErrStr(), L"ErrState: Ok->Error, Info='127.0.0.1:5004 UdpSockAuto::Open', ErrCount = 1");
    err.SetChecked();
}

TEST_F(ErrorStateTest, ConcurrentFirstErrorsOpenOneRun) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        ErrorState shared(L"race");
        std::vector<ErrInfo> results;
        for (int i = 0; i < kThreads; ++i) results.push_back(MakeError());
        testsupport::Barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                start.ArriveAndWait();
                shared.SetState(results[i]);
            });
        for (auto& t : threads) t.join();

        int opened = 0;
        int silenced = 0;
        for (auto& r : results) {
            if (r.GetErrStr().find(L"Ok->Error, Info='race', ErrCount = 1") != std::wstring::npos) ++opened;
            if (r.IsChecked()) ++silenced;
            r.SetChecked();
        }
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(silenced, kThreads - 1);  // the clock stands still: no second report

        capture.Clear();
        ErrInfo ok = ERRINFO("Test::Send");
        shared.SetState(ok);
        EXPECT_EQ(capture.CountContaining(L"Error->OK, Info='race', ErrCount = 8"), 1u) << capture.Dump();
    }
}

TEST_F(ErrorStateTest, ThrottledEventLogReportsARunFirstThenOncePerClockMinuteThenItsQuietEnd) {
    clock.SetWallTime(FakeClock::kStartWallSec + 10);
    ThrottledEventLog events(L"X: datagrams ignored", 5000);
    int details = 0;
    auto add = [&](const wchar_t* detail) {
        return events.Add([&] {
            ++details;
            return std::wstring(detail);
        });
    };

    EXPECT_TRUE(events.IsOk());
    EXPECT_TRUE(add(L"from a"));
    EXPECT_FALSE(events.IsOk());
    EXPECT_EQ(capture.CountContaining(L"ErrState: Ok->Error, Info='X: datagrams ignored', ErrCount = 1; from a"), 1u)
        << capture.Dump();
    // The rest of the minute is only counted; the detail is not even made.
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(add(L"from b"));
    EXPECT_EQ(details, 1);
    EXPECT_EQ(capture.CountContaining(L"X: datagrams ignored"), 1u);

    clock.SetWallTime(FakeClock::kStartWallSec + 61);
    EXPECT_TRUE(add(L"from c"));
    EXPECT_EQ(capture.CountContaining(L"ErrState: Error->Error, Info='X: datagrams ignored', ErrCount = 1002; from c"),
              1u)
        << capture.Dump();
    EXPECT_FALSE(add(L"from d"));

    // Not yet quiet for long enough: the run stays open.
    clock.AdvanceMs(4000);
    events.Poll();
    EXPECT_FALSE(events.IsOk());
    clock.AdvanceMs(1000);
    events.Poll();
    EXPECT_TRUE(events.IsOk());
    EXPECT_EQ(capture.CountContaining(L"ErrState: Error->OK, Info='X: datagrams ignored', ErrCount = 1003"), 1u)
        << capture.Dump();
    events.Poll();
    EXPECT_EQ(capture.CountContaining(L"Error->OK"), 1u);
    EXPECT_EQ(events.Total(), 1003u);

    // Without a Poll, the next event ends the quiet run before it opens a new one.
    EXPECT_TRUE(add(L"from e"));
    clock.AdvanceMs(6000);
    EXPECT_TRUE(add(L"from f"));
    const std::vector<std::wstring> lines = capture.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], L"ErrState: Error->OK, Info='X: datagrams ignored', ErrCount = 1");
    EXPECT_EQ(lines.back(), L"ErrState: Ok->Error, Info='X: datagrams ignored', ErrCount = 1; from f");
}

// A kind of event whose first line keeps its own words: that line opens each run, and the rest of the
// run is summed up in the state lines.
TEST_F(ErrorStateTest, ThrottledEventLogKeepsTheCallersOwnFirstLineOfEachRun) {
    clock.SetWallTime(FakeClock::kStartWallSec + 10);
    ThrottledEventLog events(L"X: replies refused", 5000);
    auto add = [&](const wchar_t* detail) {
        return events.AddAfterOwnFirst([&] { capture.Log()->Write(std::wstring(L"Own line ") + detail); },
                                       [&] { return std::wstring(detail); });
    };
    EXPECT_TRUE(add(L"a"));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(add(L"b"));
    clock.SetWallTime(FakeClock::kStartWallSec + 61);
    EXPECT_TRUE(add(L"c"));
    clock.AdvanceMs(5000);
    events.Poll();
    EXPECT_TRUE(add(L"d"));
    EXPECT_EQ(capture.Lines(), (std::vector<std::wstring>{
                                   L"Own line a",
                                   L"ErrState: Error->Error, Info='X: replies refused', ErrCount = 102; c",
                                   L"ErrState: Error->OK, Info='X: replies refused', ErrCount = 102",
                                   L"Own line d",
                               }))
        << capture.Dump();
}
