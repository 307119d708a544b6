// Tests of the debug log interface helpers: the LogWrite level test, the converting write overloads,
// the stream table with its first-check reports, the channel writer and the re-entrancy guard.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log/DebugLog.h"
#include "support/LogCapture.h"

namespace {

using testsupport::LogCapture;

// With the level at 2, the loop's levels 0, 1 and 2 are written and 3, 4 and 5 are dropped, so the
// limit itself is included. The last call passes a plain wide literal, to cover the pointer
// overload beside the std::wstring one.
TEST(LogWrite, WritesLinesUpToTheLoggingLevel) {
    LogCapture capture(LogCapture::OwnLog{2});
    auto log = capture.Log();
    for (int level = 0; level <= 5; ++level) LogWrite(log, level, L"level " + std::to_wstring(level));
    LogWrite(log, 1, L"pointer form");
    EXPECT_EQ((std::vector<std::wstring>{L"level 0", L"level 1", L"level 2", L"pointer form"}), capture.Lines());
}

// The level comparison has to be signed. Read as -1, the stored 0xFFFFFFFF rejects level 0 (0 >
// -1) and accepts level -1; an unsigned comparison would let level 0 through. Write called on the
// log itself skips the level test.
TEST(LogWrite, NegativeLevelDropsEveryLevelButNotDirectWrites) {
    LogCapture capture(LogCapture::OwnLog{0xFFFFFFFFu});  // -1 as a signed number
    auto log = capture.Log();
    LogWrite(log, 0, L"dropped");
    LogWrite(log, -1, L"minus one passes");
    log->Write(L"direct");
    EXPECT_EQ((std::vector<std::wstring>{L"minus one passes", L"direct"}), capture.Lines());
}

// There is no expectation here: the test passes if both overloads return without dereferencing the
// null pointer.
TEST(LogWrite, EmptyLogPointerDoesNothing) {
    std::shared_ptr<IDebugLog> none;
    LogWrite(none, 0, L"nothing");
    LogWrite(none, 0, std::wstring(L"nothing"));
}

TEST(DebugLogBase, ConvertingOverloadsReachTheCores) {
    LogCapture capture(LogCapture::OwnLog{});
    auto log = capture.Log();
    log->Write(L"id", L"sub", L"msg");
    // A null sub id still yields the SUB_ID= field, just with nothing after it.
    log->Write(L"id", nullptr, L"m2");
    log->Write(std::string("utf8 \xC3\xA9"));
    // The length 7 covers the NUL and "def" too, so it is the NUL, not the length, that ends the
    // text at "abc".
    log->Write("abc\0def", 7);  // stops at the NUL
    log->Write("abcdef", 3);    // at most len bytes
    log->Write("plain");
    log->Write(std::wstring(L"wide"));
    log->Write(L"wide pointer");
    // 0xC3 opens a two-byte sequence that never gets its second byte. The failed conversion still
    // records a line, which is the ninth one counted below.
    log->Write(std::string("\xC3"));  // not UTF-8: an empty line
    EXPECT_EQ((std::vector<std::wstring>{L"ID=id SUB_ID=sub MSG=msg", L"ID=id SUB_ID= MSG=m2", L"utf8 \u00E9", L"abc",
                                         L"abc", L"plain", L"wide", L"wide pointer", L""}),
              capture.Lines());

    log->WriteAux(std::string("a1"));
    log->WriteAux("a2xx", 2);
    log->WriteAux("a3");
    log->WriteAux(std::wstring(L"a4"));
    log->WriteAux(L"a5");
    EXPECT_EQ((std::vector<std::wstring>{L"a1", L"a2", L"a3", L"a4", L"a5"}), capture.AuxLines());
    EXPECT_EQ(9u, capture.Count());  // aux lines never mix with the records

    // A null pointer adds no raw line, not even an empty one: the expected list holds just the two
    // later writes.
    log->WriteRaw(nullptr);
    log->WriteRaw("raw");
    log->WriteRaw("raw2xx", 4);
    EXPECT_EQ((std::vector<std::string>{"raw", "raw2"}), capture.RawLines());
}

TEST(DebugLogBase, DefaultsOfTheInterface) {
    LogCapture capture(LogCapture::OwnLog{});
    auto log = capture.Log();
    EXPECT_EQ(L"\r\n", log->GetNewLine());
    capture.SetLineBreak(L"\r\n    ");
    EXPECT_EQ(L"\r\n    ", log->GetNewLine());
    EXPECT_EQ(L"", log->RotateLogFile());
    EXPECT_EQ(L"", log->GetLogFilePath());
    // Both setters return the value they replace, so these calls also check the starting level of
    // 2 and the starting entry limit of 0.
    EXPECT_EQ(2u, log->SetLoggingLevel(4));
    EXPECT_EQ(4u, log->GetLoggingLevel());
    EXPECT_EQ(0u, log->SetEntriesPerMinute(100));
    EXPECT_EQ(100u, log->SetEntriesPerMinute(0));
}

TEST(LogStreams, FirstCheckIsReportedOnce) {
    LogCapture capture(LogCapture::OwnLog{});
    auto log = capture.Log();
    capture.SetStreams({{L"On1", true}, {L"Off1", false}});

    EXPECT_TRUE(log->IsLogEnabled(L"On1"));
    EXPECT_TRUE(log->IsLogEnabled(L"On1"));
    // Both query functions share one record of reported ids, so whichever asks first fixes the
    // wording of the single report. X below shows the other order: GetLogStreamState reports it
    // and IsLogEnabled then stays silent.
    EXPECT_EQ(LogStreamState::On, log->GetLogStreamState(L"On1"));  // after IsLogEnabled: no new report
    EXPECT_FALSE(log->IsLogEnabled(L"Off1"));
    EXPECT_EQ(LogStreamState::Off, log->GetLogStreamState(L"Off1"));
    EXPECT_EQ(LogStreamState::NotSet, log->GetLogStreamState(L"X"));
    EXPECT_FALSE(log->IsLogEnabled(L"X"));
    EXPECT_EQ(LogStreamState::NotSet, log->GetLogStreamState(L"Off2"));
    // Eight checks on four ids give four lines, in the order of the first checks.
    EXPECT_EQ((std::vector<std::wstring>{
                  L"IsLogEnabled() check for log-id = \"On1\"; logging is ON",
                  L"IsLogEnabled() check for log-id = \"Off1\"; logging is OFF",
                  L"GetLogStreamState() check for log-id = \"X\"; not found in log_settings; logging is not set",
                  L"GetLogStreamState() check for log-id = \"Off2\"; not found in log_settings; logging is not set",
              }),
              capture.Lines());

    capture.Clear();
    // These ids are new, so each is reported again, now through GetLogStreamState on listed ids,
    // whose text adds "found in log_settings".
    capture.SetStreams({{L"S1", true}});
    EXPECT_EQ(LogStreamState::On, log->GetLogStreamState(L"S1"));
    capture.SetStreams({{L"S2", false}});
    EXPECT_EQ(LogStreamState::Off, log->GetLogStreamState(L"S2"));
    EXPECT_EQ((std::vector<std::wstring>{
                  L"GetLogStreamState() check for log-id = \"S1\"; found in log_settings; logging is ON",
                  L"GetLogStreamState() check for log-id = \"S2\"; found in log_settings; logging is OFF",
              }),
              capture.Lines());
}

TEST(LogStreams, SetLogStreamStateReturnsThePreviousState) {
    LogCapture capture(LogCapture::OwnLog{});
    auto log = capture.Log();
    // The result is a bool, so false stands both for an id that was not listed and for one that
    // was off.
    EXPECT_FALSE(log->SetLogStreamState(L"X", true));  // not listed before
    EXPECT_EQ(LogStreamState::On, log->GetLogStreamState(L"X"));
    EXPECT_TRUE(log->SetLogStreamState(L"X", false));
    EXPECT_EQ(LogStreamState::Off, log->GetLogStreamState(L"X"));
    EXPECT_FALSE(log->SetLogStreamState(L"X", true));
    EXPECT_TRUE(log->IsLogEnabled(L"X"));

    LogStreamTable table;
    table.Assign({{L"b", true}, {L"a", false}, {L"b", false}});
    const auto all = table.GetAll();
    // This has to be an ASSERT, because the lines below index both entries. The result comes back
    // ordered by name, so "a" is first although "b" was assigned first.
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(L"a", all[0].name);
    EXPECT_FALSE(all[1].state);  // a repeated name keeps the last state
}

// Eight threads check the same 50 ids, 400 checks in all, and 50 reports must come out.
TEST(LogStreams, ConcurrentChecksReportEachIdOnce) {
    LogCapture capture(LogCapture::OwnLog{});
    auto log = capture.Log();
    constexpr int kThreads = 8;
    constexpr int kIds = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; log can be a
        // reference because it outlives the joins.
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kIds; ++i) {
                const std::wstring id = L"id" + std::to_wstring(i);
                // For a given id, half of the threads use one function and half the other, so both
                // compete for the same first report.
                if ((i + t) % 2 == 0) {
                    log->IsLogEnabled(id);
                } else {
                    log->GetLogStreamState(id);
                }
                // Even threads switch the id on and odd ones off, so the table changes while
                // others read it. Changing a state must not make the id count as unchecked again.
                log->SetLogStreamState(id, t % 2 == 0);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(static_cast<size_t>(kIds), capture.Count());
    for (int i = 0; i < kIds; ++i) {
        // The quotes belong to the search text: without them "id1" would also match "id10" to
        // "id19".
        EXPECT_EQ(1u, capture.CountContaining(L"\"id" + std::to_wstring(i) + L"\"")) << i;
    }
}

TEST(DebugLogChannel, WritesWithItsIds) {
    LogCapture capture(LogCapture::OwnLog{});
    auto log = capture.Log();
    DebugLogChannel channel(log, L"Dev", L"Ctl");
    channel.Write(L"one");
    channel.Write(std::wstring(L"two"));
    // The two-argument form replaces the sub id for this one call and keeps the channel's own log
    // id.
    channel.Write(L"Other", L"three");
    channel.Write(L"Other", std::wstring(L"four"));
    DebugLogChannel noSub(log, L"Dev");
    noSub.Write(L"five");
    EXPECT_EQ(log, channel.GetLog());
    // After Reset the channel holds no log, and Write drops its text quietly instead of failing.
    channel.Reset();
    channel.Write(L"dropped");
    EXPECT_EQ(nullptr, channel.GetLog());
    EXPECT_EQ((std::vector<std::wstring>{L"ID=Dev SUB_ID=Ctl MSG=one", L"ID=Dev SUB_ID=Ctl MSG=two",
                                         L"ID=Dev SUB_ID=Other MSG=three", L"ID=Dev SUB_ID=Other MSG=four",
                                         L"ID=Dev SUB_ID= MSG=five"}),
              capture.Lines());
}

TEST(LogReentryGuard, NestsAndIsPerThread) {
    EXPECT_FALSE(LogReentryGuard::IsActive());
    {
        LogReentryGuard outer;
        EXPECT_TRUE(LogReentryGuard::IsActive());
        {
            LogReentryGuard inner;
            EXPECT_TRUE(LogReentryGuard::IsActive());
        }
        // The end of the inner guard must not clear the mark while the outer one lives, so a plain
        // flag reset in the destructor would fail here.
        EXPECT_TRUE(LogReentryGuard::IsActive());
        // It starts as true, so a false result can only have come from the other thread, which
        // runs while this thread's guard is still active.
        std::atomic<bool> otherThreadActive{true};
        std::thread([&] { otherThreadActive = LogReentryGuard::IsActive(); }).join();
        EXPECT_FALSE(otherThreadActive.load());
    }
    EXPECT_FALSE(LogReentryGuard::IsActive());
}

}  // namespace
