// SimpleDebugLog: records are formatted with the time stamp and thread id prefix, counted against the
// per-minute limit and passed on the caller's thread to the sink.
#include "SimpleDebugLog.h"

#include <atomic>
#include <mutex>
#include <string>

#include "core/StrUtils.h"
#include "core/Threads.h"
#include "core/TimeUtils.h"
#include "log/DebugLog.h"

namespace {

constexpr unsigned kDefaultEntriesPerMinute = 10000;
constexpr size_t kPrefixLength = 37;  // "YYYY/MM/DD hh:mm:ss.mmm @ " + "XXXXXXXX @ "
const wchar_t kSuspendedNotice[] = L"*** Log writing process suspended, too many messages per minute ***";

uint64_t CurrentMinute() {
    TimeSpec now;
    GetCurrentTimeSpec(now);
    return static_cast<uint64_t>(now.sec < 0 ? 0 : now.sec) / 60;
}

class SimpleDebugLog final : public DebugLogBase {
public:
    SimpleDebugLog() : nextMinute_(CurrentMinute() + 1) { SetNewLine(L"\r\n" + std::wstring(kPrefixLength, L' ')); }

    unsigned SetLoggingLevel(unsigned level) override { return level_.exchange(level); }
    unsigned GetLoggingLevel() override { return level_.load(); }

    unsigned SetEntriesPerMinute(unsigned n) override {
        std::lock_guard<std::mutex> lock(countMutex_);
        const unsigned previous = entriesPerMinute_.exchange(n);
        if (n != 0) {
            recordsThisMinute_ = 0;
            nextMinute_ = CurrentMinute() + 1;
        }
        return previous;
    }
    unsigned GetEntriesPerMinute() override { return entriesPerMinute_.load(); }

    bool IsLogEnabled(const std::wstring& logId) override {
        std::wstring report;
        const bool enabled = streams_.IsLogEnabled(logId, report);
        if (!report.empty()) Write(report);
        return enabled;
    }
    unsigned GetLogStreamState(const std::wstring& logId) override {
        std::wstring report;
        const unsigned state = streams_.GetLogStreamState(logId, report);
        if (!report.empty()) Write(report);
        return state;
    }
    bool SetLogStreamState(const std::wstring& logId, bool on) override {
        return streams_.SetLogStreamState(logId, on);
    }
    bool IsStackDumpInDebug() override { return false; }

    using DebugLogBase::Write;
    using DebugLogBase::WriteAux;
    using DebugLogBase::WriteRaw;

    void Write(const wchar_t* msg, size_t len) override {
        if (msg == nullptr) return;
        while (len > 0 && msg[len - 1] == L'\0') --len;
        if (len == 0) return;
        std::wstring record = FormatRecord(msg, len);

        bool accepted = true;
        bool notice = false;
        {
            std::lock_guard<std::mutex> lock(countMutex_);
            const unsigned limit = entriesPerMinute_.load();
            if (limit != 0) {
                const uint64_t minute = CurrentMinute();
                if (minute >= nextMinute_) {
                    nextMinute_ = minute + 1;
                    recordsThisMinute_ = 0;
                }
                accepted = recordsThisMinute_ < limit;
                if (accepted) notice = ++recordsThisMinute_ == limit;
            }
        }
        if (!accepted) return;
        Deliver(record);
        if (notice) Deliver(FormatRecord(kSuspendedNotice, sizeof(kSuspendedNotice) / sizeof(wchar_t) - 1));
    }

    // The second write family is discarded, as in the file log.
    void WriteAux(const wchar_t*, size_t) override {}

    // Raw records go only into an open log file; this log has none.
    void WriteRaw(const char*, size_t) override {}

    void SetLogSink(ILogSink* sink) override {
        std::lock_guard<std::mutex> lock(sinkMutex_);
        sink_ = sink;
    }

private:
    static std::wstring FormatRecord(const wchar_t* msg, size_t len) {
        std::wstring record;
        record.reserve(len > 800 ? len + 200 : 1000);
        DateTime now;
        now.SetLocalTime();
        wchar_t stamp[32];
        now.FormatDateTime(stamp, L'/', L':', L' ');
        record += stamp;
        record += L" @ ";
        record += Format(L"%08X", os::GetCurrentThreadId());
        record += L" @ ";
        record.append(msg, len);
        record += L"\r\n";
        return record;
    }

    // The sink is called under the sink mutex with the re-entrancy guard set: an error record dropped
    // by the sink, or a traced lock it takes, does not write back into this log. A sink that writes
    // into the log itself has that record dropped instead of deadlocking on the sink mutex.
    void Deliver(const std::wstring& record) {
        if (t_delivering) return;
        struct Delivering {
            Delivering() noexcept { t_delivering = true; }
            ~Delivering() { t_delivering = false; }
        } delivering;
        LogReentryGuard guard;
        std::lock_guard<std::mutex> lock(sinkMutex_);
        if (sink_ != nullptr) sink_->OnLogRecord(record);
    }

    static thread_local bool t_delivering;

    std::atomic<unsigned> level_{IDebugLog::kDefaultLoggingLevel};
    std::atomic<unsigned> entriesPerMinute_{kDefaultEntriesPerMinute};
    std::mutex countMutex_;  // guards nextMinute_ and recordsThisMinute_
    uint64_t nextMinute_;
    unsigned recordsThisMinute_ = 0;
    LogStreamTable streams_;
    std::mutex sinkMutex_;
    ILogSink* sink_ = nullptr;
};

thread_local bool SimpleDebugLog::t_delivering = false;

}  // namespace

std::shared_ptr<IDebugLog> CreateSimpleDebugLog() {
    return std::make_shared<SimpleDebugLog>();
}
