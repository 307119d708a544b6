// ErrorState: the throttle between an operation that fails again and again (a send path, a socket's
// reopen attempts) and the log. The first error of a run, the first one in each new wall-clock minute
// and the end of the run reach the log with an "ErrState: " line; the other errors of the run are
// silenced. Used by the UDP sockets. ThrottledEventLog reports, in the same style, an event that a peer
// or a stranger can cause at will (a refused datagram, a dropped reply), so that it never floods the log.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/ErrInfo.h"
#include "log/Statistics.h"

class IDebugLog;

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

// Counts an event that others can cause as often as they like and writes the error-state lines for it
// to the debug log at level 0: the first event of a run at once, then at most one line a wall-clock
// minute (at the first event of a new minute) with the count of the run so far, and the end of the run
// once no event came for the quiet time. Each line of an event ends with "; " and the event's detail:
//   "ErrState: Ok->Error, Info='<info>', ErrCount = 1; <detail>"
//   "ErrState: Error->Error, Info='<info>', ErrCount = <n>; <detail>"
//   "ErrState: Error->OK, Info='<info>', ErrCount = <n>"
// The end is written by the first Poll or Add after the quiet time. Safe from several threads.
class ThrottledEventLog {
public:
    static constexpr int64_t kDefaultQuietMs = 60000;

    explicit ThrottledEventLog(const std::wstring& info, int64_t quietMs = kDefaultQuietMs);
    ~ThrottledEventLog();
    ThrottledEventLog(const ThrottledEventLog&) = delete;
    ThrottledEventLog& operator=(const ThrottledEventLog&) = delete;

    void SetInfo(const std::wstring& info);
    // Counts one event; detail() (returning std::wstring) is called only when the event is reported.
    // True when it was reported (a line was written), false when it was only counted.
    template <typename Detail>
    bool Add(Detail&& detail) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!CountLocked()) return false;
        WriteLocked(detail());
        return true;
    }
    // Counts one event of a kind whose first report keeps its own words: for the first event of a run
    // first() writes the line it has always written; the rest of the run is reported as Add reports it
    // (at the first event of each new minute, with the count of the run so far, the first event
    // included, and the end of the run). True when a line was written.
    template <typename First, typename Detail>
    bool AddAfterOwnFirst(First&& first, Detail&& detail) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!CountLocked()) return false;
        if (count_ == 1)
            first();
        else
            WriteLocked(detail());
        return true;
    }
    // Ends a run that has been quiet for the quiet time. One atomic read while no run is open (inline:
    // the RTP side polls once per block and channel).
    void Poll() {
        if (open_.load(std::memory_order_acquire)) PollOpen();
    }
    // Ends an open run at once, with its count: for an owner that stops, after which no event and no
    // Poll would come to end it.
    void End();
    // Events counted since construction.
    uint64_t Total() const noexcept { return total_.load(std::memory_order_relaxed); }
    // True while no run is open.
    bool IsOk() const noexcept { return !open_.load(std::memory_order_acquire); }

private:
    // Counts the event, ending a run gone quiet first; true when the event is to be reported.
    bool CountLocked();
    void WriteLocked(const std::wstring& detail);
    void EndLocked();
    void PollOpen();

    std::wstring info_;
    const int64_t quietMs_;
    std::shared_ptr<IDebugLog> log_;
    MinuteTimer timer_{1};
    uint32_t count_ = 0;  // events of the open run; 0: no run
    int64_t lastMs_ = 0;  // monotonic time of the run's last event
    std::atomic<bool> open_{false};
    std::atomic<uint64_t> total_{0};
    std::mutex mutex_;
};
