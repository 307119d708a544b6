// Tests of the sync manager on the fake clock: ticks from Tick and from the own clock thread, catch-up
// and the internal timeout, speed, stop and restart, following an outside clock (LOCK and FAIL),
// frequency and type changes, targets, refused input and the statistics lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ComponentInfo.h"
#include "rtp/IRtp.h"
#include "rtp/SyncManager.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

using namespace Network;
using testsupport::FakeClock;
using testsupport::LogCapture;

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kStep = 192;  // 4 ms at kRate

std::wstring ErrText(ErrInfo err) {
    err.SetChecked();
    return err.GetErrStr();
}

// Records every tick; onTick, when set, runs inside OnSync on the ticking thread.
class Recorder : public ISyncTarget {
public:
    void OnSync(ISyncSource* source, int64_t syncPos, uint32_t syncFreq) override {
        size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            positions_.push_back(syncPos);
            freqs_.push_back(syncFreq);
            sources_.push_back(source);
            n = positions_.size();
        }
        if (onTick) onTick(n);
        changed_.notify_all();
    }

    std::vector<int64_t> Positions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return positions_;
    }
    std::vector<uint32_t> Freqs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return freqs_;
    }
    std::vector<ISyncSource*> Sources() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sources_;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return positions_.size();
    }
    bool WaitFor(size_t count) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return positions_.size() >= count; });
    }
    // The positions recorded from index `from` on.
    std::vector<int64_t> Since(size_t from) const {
        std::vector<int64_t> all = Positions();
        return std::vector<int64_t>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
    }

    std::function<void(size_t)> onTick;  // set before the clock runs

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<int64_t> positions_;
    std::vector<uint32_t> freqs_;
    std::vector<ISyncSource*> sources_;
};

std::vector<int64_t> Steps(int64_t first, size_t count) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < count; ++i) out.push_back(first + static_cast<int64_t>(i * kStep));
    return out;
}

class SyncManagerTest : public ::testing::Test {
protected:
    SyncManagerTest() : log_(4u), mgr_(CreateSyncManager(ComponentInfo(L"Clk"), false)) {
        mgr_->AddTarget(&target_);
        EXPECT_TRUE(mgr_->Init(SyncFreq{kRate, kStep}).IsOk());
    }

    // A manager ticked by Tick, started; its first tick (at the current position) already given.
    void StartTicked() {
        ASSERT_TRUE(mgr_->SetSyncType(1).IsOk());
        ASSERT_TRUE(mgr_->Start().IsOk());
        mgr_->Tick();
    }

    // Ticks once and returns the positions that tick gave.
    std::vector<int64_t> TickNow() {
        const size_t before = target_.Count();
        mgr_->Tick();
        return target_.Since(before);
    }
    std::vector<int64_t> AdvanceAndTick(uint64_t ms) {
        clock_.AdvanceMs(ms);
        return TickNow();
    }

    // Waits until every line written so far has reached the capture (the log writes in the background).
    void FlushLog() {
        const std::wstring marker = L"sync-test-marker " + std::to_wstring(++markers_);
        LogWrite(log_.Log(), 0, marker);
        ASSERT_TRUE(log_.WaitFor(marker));
    }

    FakeClock clock_;
    LogCapture log_;
    int markers_ = 0;
    Recorder target_;
    std::unique_ptr<ISyncManager> mgr_;
};

TEST_F(SyncManagerTest, TickedClockGivesOneTickPerStep) {
    StartTicked();
    EXPECT_EQ(std::vector<int64_t>{0}, target_.Positions());
    EXPECT_TRUE(AdvanceAndTick(3).empty());
    EXPECT_EQ(std::vector<int64_t>{192}, AdvanceAndTick(1));
    EXPECT_EQ(std::vector<int64_t>{384}, AdvanceAndTick(4));
    EXPECT_TRUE(TickNow().empty());
    for (uint32_t f : target_.Freqs()) EXPECT_EQ(kRate, f);
    for (ISyncSource* s : target_.Sources()) EXPECT_EQ(static_cast<ISyncSource*>(mgr_.get()), s);
}

TEST_F(SyncManagerTest, LatePassCatchesUpOrRestartsAtZero) {
    struct Case {
        uint64_t ticksLate;
        bool timeout;
    };
    // Up to 20 ticks behind the due tick a pass catches up; further behind the clock restarts.
    for (const Case c : {Case{15, false}, Case{21, false}, Case{22, true}, Case{30, true}}) {
        SCOPED_TRACE(c.ticksLate);
        mgr_ = std::unique_ptr<ISyncManager>(CreateSyncManager(ComponentInfo(L"Clk"), false));
        Recorder target;
        mgr_->AddTarget(&target);
        ASSERT_TRUE(mgr_->Init(SyncFreq{kRate, kStep}).IsOk());
        ASSERT_TRUE(mgr_->SetSyncType(1).IsOk());
        ASSERT_TRUE(mgr_->Start().IsOk());
        FlushLog();
        log_.Clear();
        mgr_->Tick();
        clock_.AdvanceMs(4);
        mgr_->Tick();
        ASSERT_EQ(Steps(0, 2), target.Positions());

        clock_.AdvanceMs(4 * c.ticksLate);
        mgr_->Tick();
        FlushLog();
        if (c.timeout) {
            EXPECT_EQ(std::vector<int64_t>{0}, target.Since(2));
            EXPECT_TRUE(log_.Contains(L"Clk: Sync FAIL. Internal sync timeout.")) << log_.Dump();
        } else {
            EXPECT_EQ(Steps(384, c.ticksLate), target.Since(2));
            EXPECT_FALSE(log_.Contains(L"Internal sync timeout"));
        }
        // Regular ticks from there: one per step, none early.
        const size_t seen = target.Count();
        const int64_t next = target.Positions().back() + kStep;
        clock_.AdvanceMs(3);
        mgr_->Tick();
        EXPECT_EQ(seen, target.Count());
        clock_.AdvanceMs(1);
        mgr_->Tick();
        EXPECT_EQ(std::vector<int64_t>{next}, target.Since(seen));
        mgr_.reset();
    }
}

TEST_F(SyncManagerTest, SpeedScalesTheLocalClock) {
    ASSERT_TRUE(mgr_->SetSpeed(2.0).IsOk());
    EXPECT_EQ(2.0, mgr_->GetSpeed());
    StartTicked();
    EXPECT_EQ(std::vector<int64_t>{192}, AdvanceAndTick(2));
    EXPECT_EQ(std::vector<int64_t>{384}, AdvanceAndTick(2));
    EXPECT_TRUE(AdvanceAndTick(1).empty());
}

TEST_F(SyncManagerTest, RestartContinuesPositions) {
    StartTicked();
    EXPECT_EQ(std::vector<int64_t>{192}, AdvanceAndTick(4));
    ASSERT_TRUE(mgr_->Stop().IsOk());
    EXPECT_FALSE(mgr_->IsStarted());
    EXPECT_TRUE(AdvanceAndTick(100).empty());
    ASSERT_TRUE(mgr_->Start().IsOk());
    EXPECT_EQ(std::vector<int64_t>{384}, TickNow());
    EXPECT_EQ(std::vector<int64_t>{576}, AdvanceAndTick(4));
}

// The outside clock runs twice as fast as the local one: 384 units of its 48 kHz every 4 local ms.
TEST_F(SyncManagerTest, FollowsTheOutsideClockWhileLockedAndFallsBackOnLoss) {
    StartTicked();
    int64_t outside = 1000;
    auto outsideTick = [&] {
        clock_.AdvanceMs(4);
        outside += 2 * kStep;
        mgr_->OnSync(nullptr, outside, kRate);
        return TickNow();
    };
    // 26 outside ticks span 25 x 384 = 9600 units, a fifth of the outside rate: the lock comes after.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(1u, outsideTick().size()) << i;
    FlushLog();
    ASSERT_FALSE(log_.Contains(L"Sync LOCK"));
    outsideTick();
    FlushLog();
    EXPECT_EQ(1u, log_.CountContaining(L"Clk: Sync LOCK"));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(2u, outsideTick().size()) << i;

    // A tick without a valid position ends the lock; the local pace resumes from the last tick.
    mgr_->OnSync(nullptr, -1, kRate);
    EXPECT_TRUE(TickNow().empty());
    FlushLog();
    EXPECT_EQ(1u, log_.CountContaining(L"Clk: Sync FAIL"));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(1u, AdvanceAndTick(4).size()) << i;

    // Locked again, then the outside clock falls silent for more than two seconds.
    for (int i = 0; i < 26; ++i) outsideTick();
    FlushLog();
    EXPECT_EQ(2u, log_.CountContaining(L"Clk: Sync LOCK"));
    for (int i = 0; i < 530; ++i) EXPECT_EQ(2u, AdvanceAndTick(4).size()) << i;
    FlushLog();
    EXPECT_EQ(1u, log_.CountContaining(L"Clk: Sync FAIL"));
    mgr_->OnSync(nullptr, outside + 1000, kRate);
    TickNow();
    FlushLog();
    EXPECT_EQ(2u, log_.CountContaining(L"Clk: Sync FAIL"));
    EXPECT_EQ(1u, AdvanceAndTick(4).size());

    // Positions advanced by one step per tick throughout, with no restart.
    const std::vector<int64_t> all = target_.Positions();
    EXPECT_EQ(Steps(0, all.size()), all);
    FlushLog();
    EXPECT_FALSE(log_.Contains(L"Internal sync timeout"));
}

TEST_F(SyncManagerTest, SetSyncFreqRestartsTheTickTimingOnlyOnChange) {
    EXPECT_TRUE(log_.WaitFor(L"Clk: Init; Sync freq = 192/48000"));
    StartTicked();
    clock_.AdvanceMs(2);
    ASSERT_TRUE(mgr_->SetSyncFreq(kRate, kStep).IsOk());
    FlushLog();
    EXPECT_FALSE(log_.Contains(L"Set; Sync freq"));
    EXPECT_EQ(std::vector<int64_t>{192}, AdvanceAndTick(2));

    clock_.AdvanceMs(1);
    ASSERT_TRUE(mgr_->SetSyncFreq(kRate, 96).IsOk());
    EXPECT_TRUE(log_.WaitFor(L"Clk: Set; Sync freq = 96/48000"));
    EXPECT_EQ(kRate, mgr_->GetSyncFreq());
    EXPECT_EQ(std::vector<int64_t>{384}, TickNow());  // base taken again: a tick at once
    EXPECT_EQ(std::vector<int64_t>{480}, AdvanceAndTick(2));
}

TEST_F(SyncManagerTest, SyncTypeSelectsWhoTicks) {
    ASSERT_TRUE(mgr_->Start().IsOk());  // type 0: the own thread
    ASSERT_TRUE(target_.WaitFor(1));
    EXPECT_EQ(L"Stop before changing sync type", ErrText(mgr_->SetSyncType(1)));
    ASSERT_TRUE(mgr_->Stop().IsOk());
    ASSERT_TRUE(log_.WaitFor(L"Clk: Sync thread ended"));

    ASSERT_TRUE(mgr_->SetSyncType(1).IsOk());
    ASSERT_TRUE(mgr_->Start().IsOk());
    EXPECT_EQ(std::vector<int64_t>{192}, TickNow());
    FlushLog();
    EXPECT_EQ(1u, log_.CountContaining(L"Sync thread started"));
    ASSERT_TRUE(mgr_->Stop().IsOk());

    ASSERT_TRUE(mgr_->SetSyncType(2).IsOk());  // no ticks at all
    ASSERT_TRUE(mgr_->Start().IsOk());
    EXPECT_TRUE(AdvanceAndTick(4).empty());
    ASSERT_TRUE(mgr_->Stop().IsOk());
    EXPECT_EQ(2u, target_.Count());
}

TEST_F(SyncManagerTest, ClockThreadTicksOnTheLocalClock) {
    ASSERT_TRUE(mgr_->Start().IsOk());
    EXPECT_TRUE(mgr_->IsStarted());
    ASSERT_TRUE(target_.WaitFor(1));
    EXPECT_TRUE(log_.WaitFor(L"Clk: Sync thread started; Sync freq = 192/48000; service thread ID="));
    for (size_t i = 2; i <= 6; ++i) {
        clock_.AdvanceMs(4);
        ASSERT_TRUE(target_.WaitFor(i)) << i;
    }
    ASSERT_TRUE(mgr_->Stop().IsOk());
    EXPECT_TRUE(log_.WaitFor(L"Clk: Sync thread ended"));
    EXPECT_EQ(Steps(0, 6), target_.Positions());
    for (uint32_t f : target_.Freqs()) EXPECT_EQ(kRate, f);

    // Restarted, the thread continues the positions; the destructor stops it.
    ASSERT_TRUE(mgr_->Start().IsOk());
    ASSERT_TRUE(target_.WaitFor(7));
    mgr_.reset();
    EXPECT_TRUE(log_.WaitFor(L"Clk: Sync thread ended", 2));
    EXPECT_TRUE(log_.WaitFor(L"Clk: Object destroyed"));
    EXPECT_EQ(Steps(0, 7), target_.Positions());
}

// A target may stop the clock from its own tick; it must not restart it there.
TEST_F(SyncManagerTest, TargetStopsTheClockFromItsThread) {
    std::wstring startErr;
    target_.onTick = [&](size_t n) {
        if (n != 3) return;
        EXPECT_TRUE(mgr_->Stop().IsOk());
        startErr = ErrText(mgr_->Start());
    };
    ASSERT_TRUE(mgr_->Start().IsOk());
    ASSERT_TRUE(target_.WaitFor(1));
    for (int i = 0; i < 2; ++i) {
        clock_.AdvanceMs(4);
        ASSERT_TRUE(target_.WaitFor(static_cast<size_t>(i) + 2));
    }
    ASSERT_TRUE(log_.WaitFor(L"Clk: Sync thread ended"));
    EXPECT_FALSE(mgr_->IsStarted());
    EXPECT_EQ(L"Start called on the sync thread", startErr);

    ASSERT_TRUE(mgr_->Start().IsOk());
    ASSERT_TRUE(target_.WaitFor(4));
    EXPECT_EQ(Steps(0, 4), target_.Positions());
}

TEST_F(SyncManagerTest, TargetsAreASetAndUnknownOnesAreReported) {
    mgr_->AddTarget(&target_);
    Recorder other;
    EXPECT_EQ(L"Sync target not found", ErrText(mgr_->DelTarget(&other)));
    StartTicked();
    EXPECT_EQ(1u, target_.Count());
    ASSERT_TRUE(mgr_->Stop().IsOk());
    EXPECT_TRUE(mgr_->DelTarget(&target_).IsOk());
    EXPECT_EQ(L"Sync target not found", ErrText(mgr_->DelTarget(&target_)));
    ASSERT_TRUE(mgr_->Start().IsOk());
    mgr_->Tick();
    EXPECT_EQ(1u, target_.Count());
}

TEST_F(SyncManagerTest, RefusesFrequenciesAndSpeedsThatCannotWork) {
    std::unique_ptr<ISyncManager> fresh(CreateSyncManager(ComponentInfo(), false));
    EXPECT_TRUE(log_.WaitFor(L"SyncManager: Object created"));
    EXPECT_EQ(L"Sync freq not set", ErrText(fresh->Start()));
    EXPECT_FALSE(fresh->IsStarted());

    for (const SyncFreq f : {SyncFreq{0, 192}, SyncFreq{48000, 0}, SyncFreq{0, 0}}) {
        EXPECT_FALSE(ErrText(fresh->Init(f)).empty());
        EXPECT_FALSE(ErrText(fresh->SetSyncFreq(f.Rate, f.Step)).empty());
    }
    EXPECT_EQ(0u, fresh->GetSyncFreq());

    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(ErrText(fresh->SetSpeed(bad)).empty());
        EXPECT_EQ(1.0, fresh->GetSpeed());
    }
    // A huge finite speed is accepted and only overflows the clock into its limit.
    ASSERT_TRUE(mgr_->SetSpeed(1e300).IsOk());
    StartTicked();
    EXPECT_EQ(1u, target_.Count());
}

TEST_F(SyncManagerTest, StatisticsAreWrittenOncePerClockMinute) {
    mgr_ = std::unique_ptr<ISyncManager>(CreateSyncManager(ComponentInfo(L"Clk"), true));
    mgr_->AddTarget(&target_);
    ASSERT_TRUE(mgr_->Init(SyncFreq{kRate, kStep}).IsOk());
    StartTicked();
    AdvanceAndTick(4);
    FlushLog();
    EXPECT_FALSE(log_.Contains(L"STATISTICS: Clk.OutSync"));
    clock_.AdvanceMs(60'000);
    mgr_->Tick();
    FlushLog();
    const std::vector<std::wstring> lines = log_.Lines();
    size_t wait = lines.size(), dur = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(L"STATISTICS: Clk.OutSyncWait") != std::wstring::npos) wait = i;
        if (lines[i].find(L"STATISTICS: Clk.OutSyncDur") != std::wstring::npos) dur = i;
    }
    ASSERT_LT(wait, lines.size()) << log_.Dump();
    ASSERT_LT(dur, lines.size());
    EXPECT_LT(wait, dur);
}

}  // namespace
