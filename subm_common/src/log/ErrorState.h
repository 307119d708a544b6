// ErrorState: the throttle between an operation that fails again and again (a send path, a socket's
// reopen attempts) and the log. The first error of a run, the first one in each new wall-clock minute
// and the end of the run reach the log with an "ErrState: " line; the other errors of the run are
// silenced. Used by the UDP sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/ErrInfo.h"
#include "log/Statistics.h"

class ErrorState {
public:
    explicit ErrorState(const std::wstring& info);
    virtual ~ErrorState();
    ErrorState(const ErrorState&) = delete;
    ErrorState& operator=(const ErrorState&) = delete;

    // Replaces the name of the guarded operation printed in every state line.
    void SetInfo(const std::wstring& info);
    // Passes one result of the guarded operation through the throttle and returns the same record. An
    // error either gains an "ErrState: " line (first of a run, or first in a new minute) or is marked
    // checked (silenced); the first success after a run logs one "Error->OK" record at level 0. May be
    // called from several threads at once; a success in the OK state takes no lock.
    ErrInfo& SetState(ErrInfo& result);
    // True while no run of errors is open.
    bool IsOk() const noexcept { return errCount_.load(std::memory_order_acquire) == 0; }

private:
    std::wstring info_;
    std::atomic<uint32_t> errCount_{0};  // errors in the current run; 0: OK
    std::unique_ptr<MinuteTimer> timer_;
    std::mutex mutex_;  // guards info_, the timer and every change of errCount_
};
