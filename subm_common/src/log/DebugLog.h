// The debug log interface every component writes through (IDebugLog), its levels and log streams, the
// LogWrite helpers, the channel writer, the stream table with its first-check reports, and the
// thread-local re-entrancy guard that keeps error records from logging inside the log's own paths.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Receiver of every formatted record (prefix and closing "\r\n" included). Not owned by the log.
class ILogSink {
public:
    virtual ~ILogSink() = default;
    virtual void OnLogRecord(const std::wstring& record) = 0;
};

// The one log sink of the system. A line is written by LogWrite when the log's level, taken as a signed
// number, is at least the line's level; lines written straight through Write/WriteRaw are always written.
// Levels in use: 0 errors and main objects, 1 service threads, 2 socket and object life cycle (the
// default), 3 one service-thread line, 4 per-datagram traces, 5 detailed socket events.
class IDebugLog {
public:
    // State of a log stream id in the log settings, the result of GetLogStreamState.
    enum LogStreamState : uint32_t {
        NotSet = 0,  // the id is not listed
        Off = 1,     // listed with false
        On = 2,      // listed with true
    };

    // One element of the "LogStates" list of the log settings.
    struct LogStatesData {
        std::wstring name;
        bool state = false;

        LogStatesData() = default;
        LogStatesData(std::wstring streamName, bool streamState) : name(std::move(streamName)), state(streamState) {}
        LogStatesData(const LogStatesData&) = default;
        LogStatesData(LogStatesData&&) noexcept = default;
        LogStatesData& operator=(const LogStatesData&) = default;
        LogStatesData& operator=(LogStatesData&&) noexcept = default;
    };

    static constexpr unsigned kDefaultLoggingLevel = 2;

    virtual ~IDebugLog() = default;

    // Sets the logging level and returns the previous one.
    virtual unsigned SetLoggingLevel(unsigned level) = 0;
    virtual unsigned GetLoggingLevel() = 0;
    // Limit of records per wall-clock minute (0 = no limit); returns the previous limit. A non-zero value
    // also zeroes the count and starts the next window at the next whole minute.
    virtual unsigned SetEntriesPerMinute(unsigned n) = 0;
    virtual unsigned GetEntriesPerMinute() = 0;
    // Opt-in reading: true only when the id is listed with true. Reports the id's first check.
    virtual bool IsLogEnabled(const std::wstring& logId) {
        (void)logId;
        return false;
    }
    // The id's LogStreamState. Reports the id's first check.
    virtual unsigned GetLogStreamState(const std::wstring& logId) {
        (void)logId;
        return NotSet;
    }
    // Lists the id with the given state; returns the previous state (false when it was not listed).
    virtual bool SetLogStreamState(const std::wstring& logId, bool on) {
        (void)logId;
        (void)on;
        return false;
    }
    // The "StackDumpInDebug" setting.
    virtual bool IsStackDumpInDebug() { return false; }

    // "ID=%ls SUB_ID=%ls MSG=%ls", then Write(const std::wstring&).
    virtual void Write(const wchar_t* id, const wchar_t* subId, const wchar_t* msg) = 0;
    // UTF-8 forms: converted with Utf8ToWide, then Write(const std::wstring&). The (msg, len) form reads at
    // most len bytes and stops earlier at a NUL byte.
    virtual void Write(const std::string& msg) = 0;
    virtual void Write(const char* msg, size_t len) = 0;
    virtual void Write(const char* msg) = 0;
    virtual void Write(const std::wstring& msg) = 0;
    // The core of the write family: one record through the queue and the rate limit.
    virtual void Write(const wchar_t* msg, size_t len) = 0;
    virtual void Write(const wchar_t* msg) = 0;
    // The second write family, converted and forwarded like Write.
    virtual void WriteAux(const std::string& msg) = 0;
    virtual void WriteAux(const char* msg, size_t len) = 0;
    virtual void WriteAux(const char* msg) = 0;
    virtual void WriteAux(const std::wstring& msg) = 0;
    virtual void WriteAux(const wchar_t* msg, size_t len) = 0;
    virtual void WriteAux(const wchar_t* msg) = 0;
    // One record of 8-bit text written at once, past the queue, the rate limit and the sink. A null
    // pointer is ignored.
    virtual void WriteRaw(const char* text, size_t len) = 0;
    virtual void WriteRaw(const char* text) = 0;
    // Sets (or with null removes) the sink that receives every record written by Write(msg, len).
    virtual void SetLogSink(ILogSink* sink) = 0;
    // Called, in the order added, after every new log file has been opened and its header written.
    virtual void AddNewFileCallback(std::function<void()> callback) { (void)callback; }
    // Returns the current log file's path and asks the writer to start a new file.
    virtual std::wstring RotateLogFile() { return std::wstring(); }
    // The current log file's path; empty while no file is open.
    virtual std::wstring GetLogFilePath() { return std::wstring(); }
    // Called once as the process ends, on the exiting thread: writes the records that still wait for the
    // log's writer into the open file, so that the lines written just before the end are kept. It waits
    // at most about maxWaitMs in all for the writer (0: it waits for nothing, not even a lock);
    // othersEnded says that the system has ended every other thread (it may still be stopping them): no
    // lock is waited for then, only the writer's batch in progress. A log that writes no file writes
    // nothing here either.
    virtual void WriteQueuedAtProcessEnd(unsigned maxWaitMs, bool othersEnded) noexcept {
        (void)maxWaitMs;
        (void)othersEnded;
    }

    // Text that writers put between the lines of one multi-line message.
    const std::wstring& GetNewLine() const { return newLine_; }

protected:
    IDebugLog() = default;
    void SetNewLine(std::wstring newLine) { newLine_ = std::move(newLine); }

private:
    std::wstring newLine_ = L"\r\n";
};

// LogStreamState::Off and friends, usable without the class prefix.
using LogStreamState = IDebugLog::LogStreamState;

// IDebugLog with every converting and forwarding overload implemented on top of the three cores
// Write(const wchar_t*, size_t), WriteAux(const wchar_t*, size_t) and WriteRaw(const char*, size_t).
// Implementations derive from it and override the cores (and the level and stream operations). A
// derived class that overrides one Write overload should add `using DebugLogBase::Write;`.
class DebugLogBase : public IDebugLog {
public:
    void Write(const wchar_t* id, const wchar_t* subId, const wchar_t* msg) override;
    void Write(const std::string& msg) override;
    void Write(const char* msg, size_t len) override;
    void Write(const char* msg) override;
    void Write(const std::wstring& msg) override;
    void Write(const wchar_t* msg) override;
    void WriteAux(const std::string& msg) override;
    void WriteAux(const char* msg, size_t len) override;
    void WriteAux(const char* msg) override;
    void WriteAux(const std::wstring& msg) override;
    void WriteAux(const wchar_t* msg) override;
    void WriteRaw(const char* text) override;
    using IDebugLog::Write;
    using IDebugLog::WriteAux;
    using IDebugLog::WriteRaw;
};

// The stream table of a log with the first-check reports of IsLogEnabled and GetLogStreamState. Reads
// and changes are serialised; each id is reported once, at its first check by either operation. The
// caller writes the report line (given back through `report`) with Write, outside the table's lock.
class LogStreamTable {
public:
    LogStreamTable() = default;

    // Replaces the table with the given list (a repeated name keeps the last state).
    void Assign(const std::vector<IDebugLog::LogStatesData>& states);
    // The listed ids and their states, in ascending order of the ids.
    std::vector<IDebugLog::LogStatesData> GetAll() const;

    bool IsLogEnabled(const std::wstring& logId, std::wstring& report);
    unsigned GetLogStreamState(const std::wstring& logId, std::wstring& report);
    bool SetLogStreamState(const std::wstring& logId, bool on);

private:
    bool FirstCheck(const std::wstring& logId);

    mutable std::mutex tableMutex_;
    std::map<std::wstring, bool> states_;
    std::mutex reportMutex_;
    std::set<std::wstring> reported_;
};

// Thread-local re-entrancy guard of the log's own paths. While a guard lives on a thread, that thread is
// inside the debug log's write path or inside the creation of the process environment, and must not
// reach the environment or write to the log again: an error record dropped unchecked there drops its
// line instead of logging it (which would deadlock on the log's or the environment's lock), and the
// lock-trace line of a traced lock is not written. Guards nest; use one as a scoped object around the
// guarded section.
class LogReentryGuard {
public:
    LogReentryGuard() noexcept;
    ~LogReentryGuard();
    LogReentryGuard(const LogReentryGuard&) = delete;
    LogReentryGuard& operator=(const LogReentryGuard&) = delete;

    // True while the calling thread is inside a guarded section.
    static bool IsActive() noexcept;
};

// Writes msg when log is set and its level, taken as a signed number, is at least `level`.
inline void LogWrite(const std::shared_ptr<IDebugLog>& log, int level, std::wstring msg) {
    if (log && static_cast<int>(log->GetLoggingLevel()) >= level) log->Write(msg);
}
inline void LogWrite(const std::shared_ptr<IDebugLog>& log, int level, const wchar_t* msg) {
    if (log && static_cast<int>(log->GetLoggingLevel()) >= level) log->Write(msg);
}

// A writer bound to one log and a pair of ids; writes "ID=... SUB_ID=... MSG=..." records.
class DebugLogChannel {
public:
    DebugLogChannel(std::shared_ptr<IDebugLog> log, const wchar_t* id, const wchar_t* subId = nullptr);

    std::shared_ptr<IDebugLog> GetLog() const { return log_; }
    void Write(const wchar_t* msg);
    void Write(const std::wstring& msg);
    void Write(const wchar_t* subId, const wchar_t* msg);
    void Write(const wchar_t* subId, const std::wstring& msg);
    void Reset() { log_.reset(); }

private:
    std::shared_ptr<IDebugLog> log_;
    std::wstring id_;
    std::wstring subId_;
};
