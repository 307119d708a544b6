// The capturing log sink of the tests: it records every record it is given and lets a test inspect or
// wait for them. It serves three ways:
//  - attached to the process environment's debug log (the default), it sees every record that the
//    components write there while it lives;
//  - with a debug log of its own (OwnLog), for tests of the log interface's helpers: that log hands it
//    every line and also keeps the aux and raw writes, its stream table and line break settable;
//  - detached (Detached), it is a plain sink that a test hands to the log under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/DebugLog.h"

namespace testsupport {

class LogCapture : public ILogSink {
public:
    struct OwnLog {
        unsigned level = IDebugLog::kDefaultLoggingLevel;
    };
    struct Detached {};

    // Installs itself as the environment log's sink; with a level, also sets the log's logging level.
    // The destructor removes the sink and restores the level and the records-per-minute limit.
    explicit LogCapture(std::optional<unsigned> level = std::nullopt);
    explicit LogCapture(OwnLog own);
    explicit LogCapture(Detached);
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void OnLogRecord(const std::wstring& record) override;

    // The environment's debug log, the capture's own log, or null when detached.
    const std::shared_ptr<IDebugLog>& Log() const { return log_; }

    // Full records as they were handed over, "\r\n" included (and the log's prefix, where it has one).
    std::vector<std::wstring> Records() const;
    size_t Count() const;
    // The messages: each record without its prefix and its closing "\r\n".
    std::vector<std::wstring> Lines() const;
    size_t CountContaining(const std::wstring& part) const;
    // The place (from 0) of the first message that contains part; the number of messages when none does.
    // Messages that begin with `uncounted` (when not empty) take no place.
    size_t PlaceOf(const std::wstring& part, const std::wstring& uncounted = std::wstring()) const;
    bool Contains(const std::wstring& part) const { return CountContaining(part) > 0; }
    // All messages joined with "\n", for failure messages.
    std::wstring Dump() const;
    void Clear();
    // Waits until at least `count` messages contain `part`; false on timeout.
    bool WaitFor(const std::wstring& part, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Waits until at least n records arrived; false on timeout.
    bool WaitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

    // The message of one record of a log that prefixes its records (the environment's, the file log).
    static std::wstring MessageOf(const std::wstring& record);

    // The own log only (OwnLog): the aux and raw writes, and its stream table and line break.
    std::vector<std::wstring> AuxLines() const;
    std::vector<std::string> RawLines() const;
    void SetStreams(const std::vector<IDebugLog::LogStatesData>& states);
    void SetLineBreak(std::wstring newLine);

private:
    class CaptureDebugLog;
    friend class CaptureDebugLog;

    std::wstring MessageLocked(const std::wstring& record) const;
    size_t CountLocked(const std::wstring& part) const;

    std::shared_ptr<IDebugLog> log_;
    std::shared_ptr<CaptureDebugLog> own_;
    bool attached_ = false;  // the sink of the environment's log
    bool prefixed_ = true;   // records carry the log's prefix
    unsigned previousLevel_ = 0;
    unsigned previousEntries_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::wstring> records_;
    std::vector<std::wstring> aux_;
    std::vector<std::string> raw_;
};

}  // namespace testsupport
