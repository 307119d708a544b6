// Captures what the process environment's debug log writes: while an EnvLogCapture is alive it is the
// log's sink (ILogSink) and every record reaches it. Tests of components that take their log from the
// environment use it to inspect or wait for their lines.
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

class EnvLogCapture : public ILogSink {
public:
    // Installs the sink; with a level, also sets the log's logging level. The destructor removes the sink
    // and restores the level and the records-per-minute limit as they were.
    explicit EnvLogCapture(std::optional<unsigned> level = std::nullopt);
    ~EnvLogCapture() override;
    EnvLogCapture(const EnvLogCapture&) = delete;
    EnvLogCapture& operator=(const EnvLogCapture&) = delete;

    void OnLogRecord(const std::wstring& record) override;

    // The environment's debug log.
    const std::shared_ptr<IDebugLog>& Log() const { return log_; }

    // Full records as the log formatted them, prefix and "\r\n" included.
    std::vector<std::wstring> Records() const;
    // The messages: each record without its 37-character prefix and its closing "\r\n".
    std::vector<std::wstring> Lines() const;
    size_t CountContaining(const std::wstring& part) const;
    bool Contains(const std::wstring& part) const { return CountContaining(part) > 0; }
    // All messages joined with "\n", for failure messages.
    std::wstring Dump() const;
    void Clear();
    // Waits until at least `count` messages contain `part`; false on timeout.
    bool WaitFor(const std::wstring& part, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

    // The message of one record.
    static std::wstring MessageOf(const std::wstring& record);

private:
    size_t CountLocked(const std::wstring& part) const;

    std::shared_ptr<IDebugLog> log_;
    unsigned previousLevel_ = 0;
    unsigned previousEntries_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::wstring> records_;
};

}  // namespace testsupport
