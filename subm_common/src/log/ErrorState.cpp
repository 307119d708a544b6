// ErrorState: the state machine OK <-> Error that throttles repeated failures to one log line per
// wall-clock minute, with its "ErrState: " lines.
#include "log/ErrorState.h"

#include "core/StrUtils.h"
#include "core/TimeUtils.h"
#include "log/DebugLog.h"
#include "log/Environment.h"

// Both classes use a counter as their state: leaving zero opens a run of failures, and returning
// to zero closes it. ErrorState is fed results, so a success closes its run; ThrottledEventLog
// sees only events, so its run closes after a quiet gap or by End. Counter, timer and text change
// under the object's mutex, while an atomic lets a success, Poll or End return without locking
// when no run is open.
ErrorState::ErrorState(const std::wstring& info) : timer_(std::make_unique<MinuteTimer>(1)) {
    SetInfo(info);
}

ErrorState::~ErrorState() = default;

void ErrorState::SetInfo(const std::wstring& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    info_ = info;
}

ErrInfo& ErrorState::SetState(ErrInfo& result) {
    if (!result.IsOk()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (errCount_.load(std::memory_order_relaxed) != 0) {
            const uint32_t count = errCount_.fetch_add(1, std::memory_order_acq_rel) + 1;
            if (timer_->Check())
                result.AddErrStr(Format(L"ErrState: Error->Error, Info='%ls', ErrCount = %u", info_.c_str(), count));
            else
                result.SetChecked();
        } else {
            errCount_.store(1, std::memory_order_release);
            timer_->Reset();
            result.AddErrStr(Format(L"ErrState: Ok->Error, Info='%ls', ErrCount = %u", info_.c_str(), 1u));
        }
        return result;
    }

    // A success racing with the first error may still read 0 here; the run then stays open until a
    // later success.
    if (errCount_.load(std::memory_order_acquire) == 0) return result;

    std::lock_guard<std::mutex> lock(mutex_);
    // Read again under the lock: of two successes that both saw an open run, the second finds 0
    // and logs nothing.
    const uint32_t count = errCount_.load(std::memory_order_relaxed);
    if (count != 0) {
        // Dropped unchecked on purpose: its destructor writes the line at level 0.
        ErrInfo end = ERRINFO("ErrorState::SetState");
        end.SetErrStr(Format(L"ErrState: Error->OK, Info='%ls', ErrCount = %u", info_.c_str(), count));
        errCount_.store(0, std::memory_order_release);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------
// ThrottledEventLog

namespace {

int64_t NowMs() {
    return os::GetClock100ns() / 10000;
}

}  // namespace

ThrottledEventLog::ThrottledEventLog(const std::wstring& info, int64_t quietMs)
    : info_(info), quietMs_(quietMs), log_(EnvironmentLog()) {}

ThrottledEventLog::~ThrottledEventLog() = default;

void ThrottledEventLog::SetInfo(const std::wstring& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    info_ = info;
}

bool ThrottledEventLog::CountLocked() {
    const int64_t now = NowMs();
    total_.fetch_add(1, std::memory_order_relaxed);
    // Tested before lastMs_ is overwritten, or the gap would be 0. With quietMs_ 60000 and the
    // last event at 10000, an event at 70000 ends the old run and starts one with count 1; at
    // 69999 it still joins the old run.
    if (count_ != 0 && now - lastMs_ >= quietMs_) EndLocked();
    lastMs_ = now;
    if (count_ == 0) {
        count_ = 1;
        timer_.Reset();
        open_.store(true, std::memory_order_release);
        return true;
    }
    ++count_;
    return timer_.Check();
}

void ThrottledEventLog::WriteLocked(const std::wstring& detail) {
    const wchar_t* change = count_ == 1 ? L"Ok->Error" : L"Error->Error";
    LogWrite(log_, 0,
             Format(L"ErrState: %ls, Info='%ls', ErrCount = %u; %ls", change, info_.c_str(), count_, detail.c_str()));
}

void ThrottledEventLog::EndLocked() {
    LogWrite(log_, 0, Format(L"ErrState: Error->OK, Info='%ls', ErrCount = %u", info_.c_str(), count_));
    count_ = 0;
    open_.store(false, std::memory_order_release);
}

void ThrottledEventLog::PollOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = NowMs();
    // Poll read open_ without the lock, so another thread may since have ended the run or moved
    // lastMs_.
    if (count_ != 0 && now - lastMs_ >= quietMs_) EndLocked();
}

void ThrottledEventLog::End() {
    if (!open_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ != 0) EndLocked();
}
