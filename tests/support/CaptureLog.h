// A debug log for tests that records every line written to it, with a settable logging level, entries
// limit, stream states and line break. Every layer's tests hand it to the component under test (or to
// the environment) and then inspect or wait for the lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/DebugLog.h"

namespace testsupport {

class CaptureLog : public DebugLogBase {
public:
    explicit CaptureLog(unsigned level = IDebugLog::kDefaultLoggingLevel);

    static std::shared_ptr<CaptureLog> Create(unsigned level = IDebugLog::kDefaultLoggingLevel) {
        return std::make_shared<CaptureLog>(level);
    }

    // IDebugLog
    unsigned SetLoggingLevel(unsigned level) override;
    unsigned GetLoggingLevel() override;
    unsigned SetEntriesPerMinute(unsigned n) override;  // stored only; the capture never limits
    unsigned GetEntriesPerMinute() override;
    bool IsLogEnabled(const std::wstring& logId) override;
    unsigned GetLogStreamState(const std::wstring& logId) override;
    bool SetLogStreamState(const std::wstring& logId, bool on) override;
    bool IsStackDumpInDebug() override { return false; }
    using DebugLogBase::Write;
    using DebugLogBase::WriteAux;
    using DebugLogBase::WriteRaw;
    void Write(const wchar_t* msg, size_t len) override;
    void WriteAux(const wchar_t* msg, size_t len) override;
    void WriteRaw(const char* text, size_t len) override;
    void SetLogSink(ILogSink* sink) override;

    // Test controls.
    void SetStreams(const std::vector<IDebugLog::LogStatesData>& states) { streams_.Assign(states); }
    void SetLineBreak(std::wstring newLine) { SetNewLine(std::move(newLine)); }

    // What was written. Lines are the texts given to Write, without a line ending.
    std::vector<std::wstring> Lines() const;
    std::vector<std::wstring> AuxLines() const;
    std::vector<std::string> RawLines() const;
    size_t LineCount() const;
    // Number of lines that contain `part`.
    size_t CountContaining(const std::wstring& part) const;
    bool Contains(const std::wstring& part) const { return CountContaining(part) > 0; }
    // All lines joined with "\n", for failure messages.
    std::wstring Dump() const;
    void Clear();
    // Waits until at least `count` lines contain `part`; false on timeout.
    bool WaitFor(const std::wstring& part, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

private:
    size_t CountLocked(const std::wstring& part) const;

    std::atomic<unsigned> level_;
    std::atomic<unsigned> entriesPerMinute_{0};
    LogStreamTable streams_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::wstring> lines_;
    std::vector<std::wstring> aux_;
    std::vector<std::string> raw_;
    ILogSink* sink_ = nullptr;
};

}  // namespace testsupport
