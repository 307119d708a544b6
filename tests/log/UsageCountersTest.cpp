// Tests of the usage counters: registration and its messages, the log streams that switch counting off,
// index checks, the statistics thread's ten-second report (with a fake wall clock and a short wait) and
// its own end when its stream is off, and the per-class UsageCounter<T> member with racing first
// constructions.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "log/UsageCounters.h"
#include "support/Barrier.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

using cmn::kUsageCounterOff;
using cmn::UsageCounterManager;
using cmn::UsageCounterSettings;
using testsupport::FakeClock;
using testsupport::LogCapture;

namespace {

UsageCounterSettings FastSettings() {
    UsageCounterSettings s;
    s.wait = std::chrono::milliseconds(2);
    return s;
}

class UsageCountersTest : public ::testing::Test {
protected:
    FakeClock clock;
    LogCapture capture;
};

}  // namespace

TEST_F(UsageCountersTest, RegistrationCreatesFindsAndSharesEntries) {
    UsageCounterManager manager(FastSettings());
    std::atomic<long> sockets{5};
    size_t index = 0;
    manager.RegisterCounter("BaseSock", sockets, index);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(sockets.load(), 0);  // a new entry starts from 0
    EXPECT_EQ(capture.CountContaining(L"<> RegisterCounter: Create usage counter \"BaseSock\" [1] = 0"), 1u)
        << capture.Dump();

    manager.IncrementCounter(index);
    manager.IncrementCounter(index);
    manager.DecrementCounter(index);
    EXPECT_EQ(sockets.load(), 1);

    manager.RegisterCounter("BaseSock", sockets, index);  // the index is already right
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(capture.CountContaining(L"<> RegisterCounter: Usage counter exists \"BaseSock\" [1] = 1"), 1u);

    std::atomic<long> other{0};
    size_t otherIndex = 0;
    manager.RegisterCounter("BaseSock", other, otherIndex);  // a second counter under the same name
    EXPECT_EQ(otherIndex, 1u);
    EXPECT_EQ(capture.CountContaining(L"<> RegisterCounter: Duplicate usage counter \"BaseSock\" [1] = 1"), 1u);
    manager.IncrementCounter(otherIndex);
    EXPECT_EQ(sockets.load(), 2);  // the entry keeps the counter that registered first
    EXPECT_EQ(other.load(), 0);
}

TEST_F(UsageCountersTest, WrongIndexesAreReassignedOrIgnored) {
    UsageCounterManager manager(FastSettings());
    std::atomic<long> a{0}, b{0}, c{0};
    size_t ia = 0, ib = 0;
    manager.RegisterCounter("A", a, ia);
    manager.RegisterCounter("B", b, ib);
    ASSERT_EQ(ib, 2u);

    size_t ic = 3;  // beyond the two entries
    manager.RegisterCounter("C", c, ic);
    EXPECT_EQ(capture.CountContaining(
                  L"<> RegisterCounter: Invalid usage counter index or name mismatch \"C\" [3]; reassign"),
              1u)
        << capture.Dump();
    EXPECT_EQ(ic, 3u);
    EXPECT_EQ(capture.CountContaining(L"<> RegisterCounter: Create usage counter \"C\" [3] = 0"), 1u);

    size_t mismatched = 1;  // entry 1 is "A"
    manager.RegisterCounter("B", b, mismatched);
    EXPECT_EQ(capture.CountContaining(L"name mismatch \"B\" [1]; reassign"), 1u);
    EXPECT_EQ(mismatched, 2u);

    manager.IncrementCounter(5);
    manager.DecrementCounter(4);
    EXPECT_EQ(capture.CountContaining(L"<> IncrementCounter: Invalid usage counter index [5]; increment ignored"), 1u);
    EXPECT_EQ(capture.CountContaining(L"<> DecrementCounter: Invalid usage counter index [4]; decrement ignored"), 1u);
    const size_t before = capture.Lines().size();
    manager.IncrementCounter(0);
    manager.IncrementCounter(kUsageCounterOff);
    manager.DecrementCounter(kUsageCounterOff);
    EXPECT_EQ(capture.Lines().size(), before);  // ignored without a message
    EXPECT_EQ(a.load() + b.load() + c.load(), 0);
}

TEST_F(UsageCountersTest, LogStreamsSwitchCountingOff) {
    UsageCounterManager manager(FastSettings());
    const std::shared_ptr<IDebugLog> log = capture.Log();

    log->SetLogStreamState(L"counter.OffOne", false);
    std::atomic<long> off{0}, on{0};
    size_t offIndex = 0, onIndex = 0;
    manager.RegisterCounter("OffOne", off, offIndex);
    manager.RegisterCounter("OnOne", on, onIndex);
    EXPECT_EQ(offIndex, kUsageCounterOff);
    EXPECT_EQ(onIndex, 1u);
    manager.IncrementCounter(offIndex);
    EXPECT_EQ(off.load(), 0);
    EXPECT_EQ(capture.CountContaining(L"\"OffOne\""), 0u);

    log->SetLogStreamState(L"UsageCounters-Stat", false);
    std::atomic<long> any{0};
    size_t anyIndex = 0;
    manager.RegisterCounter("Any", any, anyIndex);
    log->SetLogStreamState(L"UsageCounters-Stat", true);  // listed true reads like not listed
    EXPECT_EQ(anyIndex, kUsageCounterOff);
    EXPECT_EQ(capture.CountContaining(L"\"Any\""), 0u);
}

TEST_F(UsageCountersTest, StatisticsThreadReportsNonZeroCountersAfterEachTenSecondBoundary) {
    clock.SetWallTime(FakeClock::kStartWallSec + 3);
    UsageCounterManager manager(FastSettings());
    std::atomic<long> socks{0}, idle{0}, gone{0};
    size_t iSocks = 0, iIdle = 0, iGone = 0;
    manager.RegisterCounter("StatSock", socks, iSocks);
    manager.RegisterCounter("StatIdle", idle, iIdle);
    manager.RegisterCounter("StatGone", gone, iGone);
    manager.IncrementCounter(iGone);
    manager.DecrementCounter(iGone);

    // All counters at 0 when a boundary passes: nothing is written. (Should the thread look at this
    // boundary only after one or both of the increments below, it reports what it saw here and 2 at
    // the next boundary.)
    clock.SetWallTime(FakeClock::kStartWallSec + 10);
    manager.IncrementCounter(iSocks);
    manager.IncrementCounter(iSocks);
    clock.SetWallTime(FakeClock::kStartWallSec + 21);
    ASSERT_TRUE(capture.WaitFor(L"STATISTICS: <> -- counter \"StatSock\" = 2")) << capture.Dump();

    // Every report is a header followed by the non-zero counters only, in entry order.
    const auto lines = capture.Lines();
    size_t headers = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != L"<> Usage counter statistics <> ") continue;
        ++headers;
        ASSERT_LT(i + 1, lines.size());
        EXPECT_TRUE(lines[i + 1] == L"STATISTICS: <> -- counter \"StatSock\" = 2" ||
                    lines[i + 1] == L"STATISTICS: <> -- counter \"StatSock\" = 1")
            << capture.Dump();
    }
    EXPECT_GE(headers, 1u);
    EXPECT_EQ(capture.CountContaining(L"\"StatIdle\" ="), 0u);
    EXPECT_EQ(capture.CountContaining(L"\"StatGone\" ="), 0u);

    const std::wstring one = L"STATISTICS: <> -- counter \"StatSock\" = 1";
    const size_t onesBefore = capture.CountContaining(one);
    manager.DecrementCounter(iSocks);
    clock.SetWallTime(FakeClock::kStartWallSec + 30);
    ASSERT_TRUE(capture.WaitFor(one, onesBefore + 1)) << capture.Dump();
}

TEST_F(UsageCountersTest, StatisticsThreadEndsItselfWhenItsStreamIsOff) {
    const std::shared_ptr<IDebugLog> log = capture.Log();
    struct StreamOff {
        std::shared_ptr<IDebugLog> log;
        ~StreamOff() { log->SetLogStreamState(L"UsageCounters-Stat", true); }  // reads like not listed
    } restore{log};

    clock.SetWallTime(FakeClock::kStartWallSec + 3);
    auto manager = std::make_unique<UsageCounterManager>(FastSettings());
    std::atomic<long> n{0};
    size_t index = 0;
    manager->RegisterCounter("OffStat", n, index);  // registered while the stream is on
    manager->IncrementCounter(index);
    log->SetLogStreamState(L"UsageCounters-Stat", false);
    clock.SetWallTime(FakeClock::kStartWallSec + 10);  // a boundary with a non-zero counter

    bool reporting = true;
    for (int i = 0; i < 10000 && (reporting = manager->IsReporting()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(reporting);
    EXPECT_EQ(capture.CountContaining(L"<> Usage counter statistics <> "), 0u) << capture.Dump();
    EXPECT_EQ(capture.CountContaining(L"counter \"OffStat\" ="), 0u);

    manager->IncrementCounter(index);  // counting goes on without the report
    EXPECT_EQ(n.load(), 2);
    manager.reset();  // joins the thread that has already ended
}

TEST_F(UsageCountersTest, DestructionStopsTheThreadPromptly) {
    // The statistics thread sleeps an hour between looks at the clock; destruction wakes it. A manager
    // destroyed at once (possibly before its thread first waits), after a registration, and while its
    // thread waits must each be gone long before that hour, here within a minute.
    UsageCounterSettings slow;
    slow.wait = std::chrono::hours(1);
    for (int delayMs : {0, 1, 50}) {
        SCOPED_TRACE(delayMs);
        auto manager = std::make_unique<UsageCounterManager>(slow);
        ASSERT_TRUE(manager->IsReporting());
        std::atomic<long> n{0};
        size_t index = 0;
        if (delayMs > 0) manager->RegisterCounter("Shortlived", n, index);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        auto destroyed = std::make_shared<std::promise<void>>();
        std::future<void> done = destroyed->get_future();
        std::thread destroyer([destroyed, m = std::move(manager)]() mutable {
            m.reset();
            destroyed->set_value();
        });
        const bool inTime = done.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
        EXPECT_TRUE(inTime) << "destruction still waits for the statistics thread's sleep";
        if (inTime)
            destroyer.join();
        else
            destroyer.detach();  // it ends with the hour; the test has already failed
    }
}

namespace {
struct RacedClass {};
struct CopiedClass {};
}  // namespace

TEST(UsageCounterMemberTest, CountsLiveObjectsIncludingCopies) {
    LogCapture capture;
    {
        cmn::UsageCounter<CopiedClass> a("CopiedClass");
        cmn::UsageCounter<CopiedClass> b(a);
        cmn::UsageCounter<CopiedClass> c("CopiedClass");
        c = a;
        EXPECT_EQ(cmn::UsageCounter<CopiedClass>::Count(), 3);
    }
    EXPECT_EQ(cmn::UsageCounter<CopiedClass>::Count(), 0);
    EXPECT_EQ(capture.CountContaining(L"Create usage counter \"CopiedClass\""), 1u) << capture.Dump();
}

TEST(UsageCounterMemberTest, RacingFirstConstructionsShareOneEntry) {
    LogCapture capture;
    constexpr int kThreads = 8;
    testsupport::Barrier start(kThreads);
    testsupport::Barrier built(kThreads + 1);
    testsupport::Barrier release(kThreads + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            start.ArriveAndWait();
            cmn::UsageCounter<RacedClass> member("RacedClass");
            built.ArriveAndWait();
            release.ArriveAndWait();
        });
    built.ArriveAndWait();
    EXPECT_EQ(cmn::UsageCounter<RacedClass>::Count(), kThreads);
    release.ArriveAndWait();
    for (auto& t : threads) t.join();
    EXPECT_EQ(cmn::UsageCounter<RacedClass>::Count(), 0);
    EXPECT_EQ(capture.CountContaining(L"Create usage counter \"RacedClass\""), 1u) << capture.Dump();
}
