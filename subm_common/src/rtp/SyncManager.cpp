// The sync manager: the local clock with its speed factor, the measurement of an outside clock's pace,
// the clock pass that ticks the targets (on the own thread or from Tick), start and stop, and the
// factory CreateSyncManager.
#include "rtp/SyncManager.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/StrUtils.h"
#include "core/TimeUtils.h"
#include "log/DebugLog.h"
#include "log/Environment.h"

namespace Network {
namespace {

// A finite double truncated to a 64-bit integer; values beyond the range saturate, so no speed factor
// makes the conversion undefined.
int64_t TruncateToInt64(double v) {
    if (!(v == v)) return 0;
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (v >= kLimit) return std::numeric_limits<int64_t>::max();
    if (v <= -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// a - b with wrap-around instead of undefined overflow.
int64_t Diff(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

constexpr int64_t kMaxTicksBehind = 20;  // a pass further behind restarts the clock
constexpr uint64_t kPollUs = 250;        // the clock thread's poll period

}  // namespace

ISyncManager* CreateSyncManager(const ComponentInfo& info, bool statistics) {
    return new SyncManager(info, statistics);
}

SyncManager::SyncManager(const ComponentInfo& info, bool statistics)
    : name_(info, L"SyncManager"),
      log_(EnvironmentLog()),
      outSyncWait_(Format(L"STATISTICS: %ls.OutSyncWait", name_.name.c_str())),
      outSyncDur_(Format(L"STATISTICS: %ls.OutSyncDur", name_.name.c_str())),
      statistics_(statistics) {
    const uint64_t perfFreq = os::GetPerfFrequency();
    const double scale = perfFreq != 0 ? 1000.0 / static_cast<double>(perfFreq) : 0.0;
    outSyncWait_.Init(1, scale);
    outSyncDur_.Init(1, scale);
    LogWrite(log_, 1, name_.name + L": Object created");
}

SyncManager::~SyncManager() {
    (void)Stop();
    {
        std::lock_guard<std::mutex> guard(threadMutex_);
        if (thread_.joinable()) {
            if (OnClockThread()) {
                // Destroyed by a target on the clock thread: the thread cannot wait for itself.
                LogWrite(log_, 0, name_.name + L": Error: destroyed on its own sync thread; the thread is not joined");
                thread_.detach();
            } else {
                thread_.join();  // stopped from its own thread earlier, still to be collected
            }
        }
    }
    LogWrite(log_, 1, name_.name + L": Object destroyed");
}

void SyncManager::AddTarget(ISyncTarget* target) {
    targets_.insert(target);
}

ErrInfo SyncManager::DelTarget(ISyncTarget* target) {
    ErrInfo err(ERRINFO("Network::SyncManager::DelTarget"));
    if (targets_.erase(target) == 0) return err.SetErrStr(L"Sync target not found");
    return err;
}

ErrInfo SyncManager::Init(const SyncFreq& freq) {
    ErrInfo err(ERRINFO("Network::SyncManager::Init"));
    // A zero step would make every pass tick without end, a zero rate would stop the clock.
    if (freq.Rate == 0 || freq.Step == 0) return err.SetErrStr(L"Incorrect sync freq: rate and step must not be 0");
    freq_ = freq;
    LogWrite(log_, 4, Format(L"%ls: Init; Sync freq = %u/%u", name_.name.c_str(), freq.Step, freq.Rate));
    return err;
}

ErrInfo SyncManager::SetSyncFreq(uint32_t rate, uint32_t step) {
    ErrInfo err(ERRINFO("Network::SyncManager::SetSyncFreq"));
    if (rate == 0 || step == 0) return err.SetErrStr(L"Incorrect sync freq: rate and step must not be 0");
    Lock out(outMutex_, L"", 5, "Network::SyncManager::SetSyncFreq", __FILE__, __LINE__);
    Lock in(inMutex_, L"", 5, "Network::SyncManager::SetSyncFreq", __FILE__, __LINE__);
    if (freq_.Rate == rate && freq_.Step == step) return err;
    freq_.Rate = rate;
    freq_.Step = step;
    ResetMeasurementLocked();
    ResetTickState();
    LogWrite(log_, 4, Format(L"%ls: Set; Sync freq = %u/%u", name_.name.c_str(), step, rate));
    return err;
}

ErrInfo SyncManager::SetSyncType(uint32_t type) {
    ErrInfo err(ERRINFO("Network::SyncManager::SetSyncType"));
    if (started_.load()) return err.SetErrStr(L"Stop before changing sync type");
    syncType_ = type;
    return err;
}

uint32_t SyncManager::GetSyncFreq() {
    Lock out(outMutex_, L"", 5, "Network::SyncManager::GetSyncFreq", __FILE__, __LINE__);
    return freq_.Rate;
}

ErrInfo SyncManager::SetSpeed(double speed) {
    ErrInfo err(ERRINFO("Network::SyncManager::SetSpeed"));
    if (!std::isfinite(speed)) return err.SetErrStr(L"Incorrect speed: not a finite number");
    speed_ = speed;
    return err;
}

ErrInfo SyncManager::Start() {
    ErrInfo err(ERRINFO("Network::SyncManager::Start"));
    if (started_.load()) return err;
    // A target runs with the tick state locked: restarting from there would deadlock.
    if (OnClockThread()) return err.SetErrStr(L"Start called on the sync thread");
    {
        Lock out(outMutex_, L"", 5, "Network::SyncManager::Start", __FILE__, __LINE__);
        if (freq_.Rate == 0 || freq_.Step == 0) return err.SetErrStr(L"Sync freq not set");
    }
    // A thread told to stop by one of its targets may still be finishing; it ends on the stop signal,
    // so it is collected before that signal is cleared.
    JoinThread();
    stopSignalled_ = false;
    ResetMeasurement();
    {
        Lock out(outMutex_, L"", 5, "Network::SyncManager::Start", __FILE__, __LINE__);
        ResetTickState();
    }
    if (syncType_.load() != 0) {
        started_ = true;
        return err;
    }
    std::lock_guard<std::mutex> guard(threadMutex_);
    started_ = true;
    try {
        thread_ = std::thread([this] { Process(); });
    } catch (const std::exception& e) {
        started_ = false;
        return err.SetErrStr(Format(L"%ls: Can not start the sync thread: %hs", name_.name.c_str(), e.what()));
    }
    return err;
}

ErrInfo SyncManager::Stop() {
    ErrInfo err(ERRINFO("Network::SyncManager::Stop"));
    if (!started_.exchange(false)) return err;
    stopSignalled_ = true;
    if (syncType_.load() == 0) JoinThread();
    return err;
}

void SyncManager::Tick() {
    if (syncType_.load() == 1) (void)DoSync();
}

void SyncManager::OnSync(ISyncSource* source, int64_t syncPos, uint32_t syncFreq) {
    (void)source;
    Lock in(inMutex_, L"", 5, "Network::SyncManager::OnSync", __FILE__, __LINE__);
    const uint32_t rate = freq_.Rate;
    const int64_t tNow = GetTime();
    if (syncFreq == 0 || syncPos < 1) {
        ResetMeasurementLocked();
        return;
    }
    // More than two seconds since the last outside tick: the outside clock was lost meanwhile.
    if (inFreq_ != 0 && Diff(tNow, lastTime_) > 2 * static_cast<int64_t>(rate)) {
        ResetMeasurementLocked();
        return;
    }
    if (inFreq_ == 0) {
        inFreq_ = syncFreq;
        firstPos_ = MulDivSigned64(syncPos, rate, inFreq_);
        firstTime_ = tNow;
    }
    ++inCount_;
    lastPos_ = MulDivSigned64(syncPos, rate, inFreq_);
    lastTime_ = tNow;
}

int64_t SyncManager::GetTime() const {
    unsigned perfFreq = 0;
    const uint64_t counter = os::GetPerfCounterEx(&perfFreq);
    const double speed = speed_.load();
    const int64_t local =
        speed == 1.0 ? static_cast<int64_t>(counter) : TruncateToInt64(static_cast<double>(counter) * speed);
    return MulDivSigned64(local, freq_.Rate, perfFreq);
}

SyncTime SyncManager::GetSyncInfo() {
    Lock in(inMutex_, L"", 5, "Network::SyncManager::GetSyncInfo", __FILE__, __LINE__);
    SyncTime info;
    // At least five outside ticks spanning at least a fifth of the outside clock's rate.
    const int64_t span = Diff(lastPos_, firstPos_);
    if (inFreq_ != 0 && inCount_ >= 5 && span >= static_cast<int64_t>(inFreq_ / 5)) {
        info.Pos = span;
        info.Time = Diff(lastTime_, firstTime_);
    }
    return info;
}

void SyncManager::ResetMeasurement() {
    Lock in(inMutex_, L"", 5, "Network::SyncManager::ResetMeasurement", __FILE__, __LINE__);
    ResetMeasurementLocked();
}

void SyncManager::ResetMeasurementLocked() {
    inFreq_ = 0;
    inCount_ = 0;
    firstPos_ = 0;
    lastPos_ = 0;
    firstTime_ = 0;
    lastTime_ = 0;
}

void SyncManager::ResetTickState() {
    syncInfo_ = SyncTime();
    last_ = -1;
    base_ = -1;
}

bool SyncManager::DoSync() {
    // Each round is one tick; the rounds end when no tick is due, so a late pass catches up.
    for (;;) {
        if (stopSignalled_.load()) return false;
        if (!started_.load()) return true;
        Lock out(outMutex_, L"", 5, "Network::SyncManager::DoSync", __FILE__, __LINE__);
        const int64_t step = freq_.Step;

        if (base_ >= 0 && last_ >= 0) {
            const SyncTime info = GetSyncInfo();
            if (info.IsValid() != syncInfo_.IsValid()) {
                if (info.IsValid()) {
                    // The last tick, in local time, becomes the origin of the outside-clock time.
                    base_ = base_ + last_;
                    last_ = 0;
                    LogWrite(log_, 0, Format(L"%ls: Sync LOCK", name_.name.c_str()));
                } else {
                    // The last tick, in outside-clock time, turned back into local time.
                    base_ = base_ + MulDivDouble(last_, syncInfo_.Time, syncInfo_.Pos);
                    last_ = 0;
                    LogWrite(log_, 0, Format(L"%ls: Sync FAIL", name_.name.c_str()));
                }
            }
            syncInfo_ = info;
        }

        const int64_t local = GetTime();
        if (base_ < 0) base_ = local;
        int64_t now = Diff(local, base_);
        if (syncInfo_.IsValid()) now = MulDivDouble(now, syncInfo_.Pos, syncInfo_.Time);

        if (last_ >= 0) {
            if (now < last_ + step) return true;
            if (now - (last_ + step) > kMaxTicksBehind * step) {
                ResetMeasurement();
                position_ = 0;
                ResetTickState();
                // The tick at position 0 starts the new time line, so the next one follows a step later.
                base_ = local;
                last_ = 0;
                LogWrite(log_, 0, Format(L"%ls: Sync FAIL. Internal sync timeout.", name_.name.c_str()));
            } else {
                last_ += step;
            }
        } else {
            last_ = now;
        }

        if (statistics_) {
            const uint64_t t1 = os::GetPerfCounter();
            outSyncWait_.Stop(t1);
            outSyncDur_.Start(t1);
        }
        for (ISyncTarget* target : targets_) target->OnSync(static_cast<ISyncSource*>(this), position_, freq_.Rate);
        position_ += step;
        if (statistics_) {
            const uint64_t t2 = os::GetPerfCounter();
            outSyncDur_.Stop(t2);
            if (statsTimer_.Check()) {
                outSyncWait_.WriteToLog();
                outSyncDur_.WriteToLog();
            }
            outSyncWait_.Start(t2);
        }
    }
}

void SyncManager::Process() {
    os::MarkLibraryThread();
    threadId_ = os::GetCurrentThreadId();
    SyncFreq freq;
    {
        Lock out(outMutex_, L"", 5, "Network::SyncManager::Process", __FILE__, __LINE__);
        freq = freq_;
    }
    LogWrite(log_, 1,
             Format(L"%ls: Sync thread started; Sync freq = %u/%u; service thread ID=%ls", name_.name.c_str(),
                    freq.Step, freq.Rate, std::to_wstring(threadId_.load()).c_str()));
    if (unsigned rc = os::SetCurrentThreadPriority(2, 0)) {
        // Dropped unchecked on purpose: the record writes itself to the log; the clock runs on.
        ErrInfo err(ERRINFO("Network::SyncManager::Process"));
        err.SetSysErr(rc, "Can not set realtime priority");
    }
    for (;;) {
        os::SleepUs(kPollUs);
        if (!DoSync()) break;
    }
    LogWrite(log_, 1, Format(L"%ls: Sync thread ended", name_.name.c_str()));
    threadId_ = 0;
}

bool SyncManager::OnClockThread() const {
    const unsigned id = threadId_.load();
    return id != 0 && id == os::GetCurrentThreadId();
}

void SyncManager::JoinThread() {
    std::lock_guard<std::mutex> guard(threadMutex_);
    // A target that stops the manager on the clock thread cannot wait for that thread: it ends after
    // this pass and is collected by the next Start or by the destructor.
    if (OnClockThread()) return;
    if (thread_.joinable()) thread_.join();
}

}  // namespace Network
