// Network::SyncManager, a stand-alone periodic clock: it ticks its targets every Step units of a clock
// of Rate units per second, from its own time-critical thread or from its owner's Tick calls, and
// follows the pace of an outside clock whose ticks it receives as a target. Made by CreateSyncManager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/ComponentInfo.h"
#include "core/ErrInfo.h"
#include "core/Threads.h"
#include "log/Statistics.h"
#include "rtp/IRtp.h"
#include "rtp/ISync.h"

class IDebugLog;

namespace Network {

// The frequency of a clock: Rate units per second (for example a sample rate) and Step units per tick
// (for example a block size). Ticks come Rate/Step times per second.
struct SyncFreq {
    uint32_t Rate = 0;
    uint32_t Step = 0;
};

// The measured ratio between an outside clock and the local clock: Pos is the outside clock's progress
// and Time the local time that passed meanwhile, both in units of 1/Rate second.
struct SyncTime {
    int64_t Pos = 0;
    int64_t Time = 0;

    bool IsValid() const { return Pos > 0 && Time > 0; }
};

// A clock source that is also the target of another clock, whose pace it follows while it can
// measure it.
class ISyncManager : public ISyncSource, public ISyncTarget {
public:
    ~ISyncManager() override {}
    // Targets are added and removed while the manager is stopped.
    void AddTarget(ISyncTarget* target) override = 0;
    ErrInfo DelTarget(ISyncTarget* target) override = 0;
    // Stores Rate and Step and changes nothing else; a zero rate or step is refused.
    virtual ErrInfo Init(const SyncFreq& freq) = 0;
    // Stores new values and restarts the measurement and the tick timing; a zero rate or step is
    // refused, the current values change nothing.
    virtual ErrInfo SetSyncFreq(uint32_t rate, uint32_t step) = 0;
    // 0 own clock thread, 1 ticked by Tick, anything else no ticks. Refused while started.
    virtual ErrInfo SetSyncType(uint32_t type) = 0;
    virtual uint32_t GetSyncFreq() = 0;
    // The factor on the local clock; refused when not finite.
    virtual ErrInfo SetSpeed(double speed) = 0;
    virtual double GetSpeed() = 0;
    // The first tick comes at once, at the position where the last run stopped. Refused while the
    // frequency is not set, and from a target's OnSync.
    virtual ErrInfo Start() = 0;
    // A target may call Stop from its OnSync; it must not call Start, SetSyncFreq or GetSyncFreq there
    // (the tick state is locked while targets run).
    virtual ErrInfo Stop() = 0;
    virtual bool IsStarted() = 0;
    // With sync type 1: ticks every target as often as ticks are due; otherwise nothing.
    virtual void Tick() = 0;
};

class SyncManager : public ISyncManager {
public:
    SyncManager(const ComponentInfo& info, bool statistics);
    ~SyncManager() override;
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    void AddTarget(ISyncTarget* target) override;
    ErrInfo DelTarget(ISyncTarget* target) override;
    ErrInfo Init(const SyncFreq& freq) override;
    ErrInfo SetSyncFreq(uint32_t rate, uint32_t step) override;
    ErrInfo SetSyncType(uint32_t type) override;
    uint32_t GetSyncFreq() override;
    ErrInfo SetSpeed(double speed) override;
    double GetSpeed() override { return speed_.load(); }
    ErrInfo Start() override;
    // Called from a target on the clock thread, the thread is told to end but not waited for.
    ErrInfo Stop() override;
    bool IsStarted() override { return started_.load(); }
    void Tick() override;

    // A tick of the outside clock; may come from any thread.
    void OnSync(ISyncSource* source, int64_t syncPos, uint32_t syncFreq) override;

private:
    using Lock = TracedLock<std::mutex>;

    // The local clock in units of 1/Rate second, with the speed factor applied.
    int64_t GetTime() const;
    SyncTime GetSyncInfo();
    // Both under inMutex_.
    void ResetMeasurement();
    void ResetMeasurementLocked();
    // Under outMutex_.
    void ResetTickState();
    // One pass of the clock; false when the clock thread must end.
    bool DoSync();
    void Process();
    bool OnClockThread() const;
    void JoinThread();

    ComponentInfo name_;
    std::shared_ptr<IDebugLog> log_;
    std::mutex threadMutex_;  // guards thread_
    std::thread thread_;
    std::atomic<unsigned> threadId_{0};  // system id of the running clock thread, 0 when none
    std::atomic<bool> started_{false};
    std::atomic<bool> stopSignalled_{false};  // the manual-reset stop event
    std::set<ISyncTarget*> targets_;
    TracedMutex<std::mutex> inMutex_{L"SyncManager::InMutex"};
    TracedMutex<std::mutex> outMutex_{L"SyncManager::OutMutex"};
    std::atomic<double> speed_{1.0};
    // The outside-clock measurement, guarded by inMutex_.
    uint32_t inFreq_ = 0;
    uint32_t inCount_ = 0;
    int64_t firstPos_ = 0;
    int64_t lastPos_ = 0;
    int64_t firstTime_ = 0;
    int64_t lastTime_ = 0;
    // Written by SetSyncFreq under both mutexes and by Init (before the clock runs).
    SyncFreq freq_;
    // The tick state, guarded by outMutex_.
    SyncTime syncInfo_;
    int64_t position_ = 0;
    int64_t last_ = -1;
    int64_t base_ = -1;
    MinuteTimer statsTimer_{1};
    DurationStatistics outSyncWait_;
    DurationStatistics outSyncDur_;
    std::atomic<uint32_t> syncType_{0};
    bool statistics_;
};

}  // namespace Network
