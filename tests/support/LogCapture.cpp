// The capturing log sink of the tests (see LogCapture.h), and the small debug log it can own.
#include "support/LogCapture.h"

#include <atomic>

#include "log/Environment.h"

namespace testsupport {
namespace {
// MessageOf cuts this many characters off the front of a record, so it must match the prefix
// length of the log being captured.
constexpr size_t kPrefixLength = 37;

// Removes one closing "\r\n" at most, so a message that itself ends in a line break keeps its own;
// a lone "\n" stays.
std::wstring WithoutLineEnd(std::wstring text) {
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, L"\r\n") == 0) text.resize(text.size() - 2);
    return text;
}
}  // namespace

// A debug log that hands every line to its capture (without a prefix) and to a sink set on it, and
// keeps aux and raw writes beside. It outlives its capture safely: the capture detaches it first.
class LogCapture::CaptureDebugLog : public DebugLogBase {
public:
    CaptureDebugLog(LogCapture* owner, unsigned level) : owner_(owner), level_(level) {}

    // Waits for a line being handed on, because the writers hold the same mutex. After it returns,
    // no writer touches the capture, even if someone still holds the log through Log().
    void Detach() {
        std::lock_guard<std::mutex> lock(mutex_);
        owner_ = nullptr;
    }

    // The exchange sets the new level and returns the old one in a single step.
    unsigned SetLoggingLevel(unsigned level) override { return level_.exchange(level); }
    unsigned GetLoggingLevel() override { return level_.load(); }
    unsigned SetEntriesPerMinute(unsigned n) override { return entriesPerMinute_.exchange(n); }  // never limits
    unsigned GetEntriesPerMinute() override { return entriesPerMinute_.load(); }
    bool IsLogEnabled(const std::wstring& logId) override {
        std::wstring report;
        const bool on = streams_.IsLogEnabled(logId, report);
        // A report from the stream table is captured like an ordinary line. Write locks mutex_, so
        // it must not be held here.
        if (!report.empty()) Write(report);
        return on;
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
    // A null msg becomes an empty line. The capture gets the record before the sink, both with
    // mutex_ held, so neither may write to this log or call SetLogSink from OnLogRecord.
    void Write(const wchar_t* msg, size_t len) override {
        const std::wstring record = (msg != nullptr ? std::wstring(msg, len) : std::wstring()) + L"\r\n";
        std::lock_guard<std::mutex> lock(mutex_);
        if (owner_ != nullptr) owner_->OnLogRecord(record);
        if (sink_ != nullptr) sink_->OnLogRecord(record);
    }
    void WriteAux(const wchar_t* msg, size_t len) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (owner_ == nullptr) return;
        // The lock order is the log's mutex, then the capture's. LogCapture must therefore not
        // call into its own log while it holds its mutex_.
        std::lock_guard<std::mutex> ownerLock(owner_->mutex_);
        owner_->aux_.emplace_back(msg != nullptr ? std::wstring(msg, len) : std::wstring());
    }
    void WriteRaw(const char* text, size_t len) override {
        // A null text is dropped here, whereas WriteAux stores an empty entry for it.
        if (text == nullptr) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (owner_ == nullptr) return;
        std::lock_guard<std::mutex> ownerLock(owner_->mutex_);
        owner_->raw_.emplace_back(text, len);
    }
    void SetLogSink(ILogSink* sink) override {
        // Once this returns, the former sink is no longer in use by Write and may be destroyed.
        std::lock_guard<std::mutex> lock(mutex_);
        sink_ = sink;
    }

    void SetStreams(const std::vector<IDebugLog::LogStatesData>& states) { streams_.Assign(states); }
    void SetLineBreak(std::wstring newLine) { SetNewLine(std::move(newLine)); }

private:
    std::mutex mutex_;  // guards owner_ and sink_; held while a line is handed on
    // Null after Detach; from then on aux and raw writes are dropped, and lines go only to sink_.
    LogCapture* owner_;
    ILogSink* sink_ = nullptr;
    std::atomic<unsigned> level_;
    std::atomic<unsigned> entriesPerMinute_{0};
    LogStreamTable streams_;
};

LogCapture::LogCapture(std::optional<unsigned> level) {
    EnvironmentRef env;
    if (IEnvironment* e = env.Get()) log_ = e->GetDebugLog();
    // With no environment or no log, the capture stays unattached: Log() is null and the
    // destructor has nothing to restore.
    if (!log_) return;
    // Read before the new level is set, since the destructor puts these values back.
    previousLevel_ = log_->GetLoggingLevel();
    previousEntries_ = log_->GetEntriesPerMinute();
    if (level) log_->SetLoggingLevel(*level);
    log_->SetLogSink(this);
    attached_ = true;
}

// The log only stores the pointer at this point: mutex_ and records_ are declared after own_ and
// do not exist yet. attached_ stays false, so the destructor detaches this log instead of
// restoring settings.
LogCapture::LogCapture(OwnLog own) : own_(std::make_shared<CaptureDebugLog>(this, own.level)), prefixed_(false) {
    log_ = own_;
}

// prefixed_ stays true, so Lines() expects records with a prefix.
LogCapture::LogCapture(Detached) {}

LogCapture::~LogCapture() {
    // Must come before the members are destroyed, as another thread may be writing to the own log.
    if (own_) own_->Detach();
    if (!attached_) return;
    log_->SetLogSink(nullptr);
    log_->SetLoggingLevel(previousLevel_);
    // The constructor doesn't change this limit, but a test can do so through Log().
    log_->SetEntriesPerMinute(previousEntries_);
}

void LogCapture::OnLogRecord(const std::wstring& record) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
    }
    // Notified after the lock is released, so that a woken waiter can take the mutex at once.
    changed_.notify_all();
}

// A record of 37 prefix characters and "ok\r\n" gives "ok". One shorter than the prefix is kept
// whole except for its line end.
std::wstring LogCapture::MessageOf(const std::wstring& record) {
    return WithoutLineEnd(record.size() >= kPrefixLength ? record.substr(kPrefixLength) : record);
}

std::wstring LogCapture::MessageLocked(const std::wstring& record) const {
    return prefixed_ ? MessageOf(record) : WithoutLineEnd(record);
}

std::vector<std::wstring> LogCapture::Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

size_t LogCapture::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

std::vector<std::wstring> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::wstring> lines;
    lines.reserve(records_.size());
    for (const auto& r : records_) lines.push_back(MessageLocked(r));
    return lines;
}

// The caller holds mutex_. Each message counts once, however often it contains part; an empty part
// matches every message.
size_t LogCapture::CountLocked(const std::wstring& part) const {
    size_t n = 0;
    for (const auto& r : records_)
        if (MessageLocked(r).find(part) != std::wstring::npos) ++n;
    return n;
}

size_t LogCapture::CountContaining(const std::wstring& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(part);
}

// Works on a copy of the messages. For "a", "skip b", "c", the place of "c" is 2, or 1 with "skip"
// uncounted. The match is tested first, so a message that begins with uncounted can still be the
// one found.
size_t LogCapture::PlaceOf(const std::wstring& part, const std::wstring& uncounted) const {
    size_t place = 0;
    for (const std::wstring& line : Lines()) {
        if (line.find(part) != std::wstring::npos) break;
        if (uncounted.empty() || line.compare(0, uncounted.size(), uncounted) != 0) ++place;
    }
    return place;
}

std::wstring LogCapture::Dump() const {
    std::wstring all;
    for (const auto& line : Lines()) {
        all += line;
        all += L"\n";
    }
    return all;
}

// Later counts and waits start again from zero.
void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    aux_.clear();
    raw_.clear();
}

bool LogCapture::WaitFor(const std::wstring& part, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so messages already captured count. The wait
    // releases mutex_, which lets OnLogRecord add records, and the messages are counted anew at
    // each wake-up.
    return changed_.wait_for(lock, timeout, [&] { return CountLocked(part) >= count; });
}

bool LogCapture::WaitForCount(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
}

std::vector<std::wstring> LogCapture::AuxLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aux_;
}

std::vector<std::string> LogCapture::RawLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
}

void LogCapture::SetStreams(const std::vector<IDebugLog::LogStatesData>& states) {
    // Does nothing for an attached or detached capture.
    if (own_) own_->SetStreams(states);
}

void LogCapture::SetLineBreak(std::wstring newLine) {
    if (own_) own_->SetLineBreak(std::move(newLine));
}

}  // namespace testsupport
