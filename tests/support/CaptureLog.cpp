// The capturing test log: every write is stored under a mutex and announced on a condition variable.
#include "support/CaptureLog.h"

namespace testsupport {

// Keeps three separate in-memory records (lines, aux texts and raw texts), with one mutex guarding
// them and the sink pointer. Write feeds the line record, wakes WaitFor and passes the line on to
// the sink, while the query methods return copies taken under the lock. Level and entries limit
// are atomics outside that mutex, and neither filters what is stored.
CaptureLog::CaptureLog(unsigned level) : level_(level) {}

unsigned CaptureLog::SetLoggingLevel(unsigned level) {
    return level_.exchange(level);
}
unsigned CaptureLog::GetLoggingLevel() {
    return level_.load();
}
unsigned CaptureLog::SetEntriesPerMinute(unsigned n) {
    return entriesPerMinute_.exchange(n);
}
unsigned CaptureLog::GetEntriesPerMinute() {
    return entriesPerMinute_.load();
}

// A report filled in by the stream table goes through Write, so a mere query can add a line and
// change the counts. Write locks mutex_, so this must not be called with it held.
bool CaptureLog::IsLogEnabled(const std::wstring& logId) {
    std::wstring report;
    const bool on = streams_.IsLogEnabled(logId, report);
    if (!report.empty()) Write(report);
    return on;
}

unsigned CaptureLog::GetLogStreamState(const std::wstring& logId) {
    std::wstring report;
    const unsigned state = streams_.GetLogStreamState(logId, report);
    if (!report.empty()) Write(report);
    return state;
}

bool CaptureLog::SetLogStreamState(const std::wstring& logId, bool on) {
    return streams_.SetLogStreamState(logId, on);
}

// A null msg still stores an empty line. The sink pointer is copied under the lock but called
// after its release, so a sink may call Lines() or Write without deadlocking on the non-recursive
// mutex.
void CaptureLog::Write(const wchar_t* msg, size_t len) {
    std::wstring line = msg != nullptr ? std::wstring(msg, len) : std::wstring();
    ILogSink* sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        sink = sink_;
    }
    changed_.notify_all();
    // The sink's copy ends in CRLF whatever line break is set; the stored line has no ending.
    if (sink != nullptr) sink->OnLogRecord(line + L"\r\n");
}

// Does not notify changed_, and WaitFor looks only at lines_, so aux texts cannot be waited for.
void CaptureLog::WriteAux(const wchar_t* msg, size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    aux_.emplace_back(msg != nullptr ? std::wstring(msg, len) : std::wstring());
}

void CaptureLog::WriteRaw(const char* text, size_t len) {
    // Unlike Write and WriteAux, a null text leaves no entry.
    if (text == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    raw_.emplace_back(text, len);
}

void CaptureLog::SetLogSink(ILogSink* sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = sink;
}

std::vector<std::wstring> CaptureLog::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::wstring> CaptureLog::AuxLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aux_;
}

std::vector<std::string> CaptureLog::RawLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
}

size_t CaptureLog::LineCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

// The caller must hold mutex_. A line counts once however often it contains part, and an empty
// part matches every line.
size_t CaptureLog::CountLocked(const std::wstring& part) const {
    size_t n = 0;
    for (const auto& line : lines_) {
        if (line.find(part) != std::wstring::npos) ++n;
    }
    return n;
}

size_t CaptureLog::CountContaining(const std::wstring& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(part);
}

std::wstring CaptureLog::Dump() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::wstring all;
    for (const auto& line : lines_) {
        all += line;
        all += L"\n";
    }
    return all;
}

// Level, stream states and sink stay as they were; later counts start again from zero.
void CaptureLog::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    aux_.clear();
    raw_.clear();
}

bool CaptureLog::WaitFor(const std::wstring& part, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs before the first sleep, so lines already stored count and a write made
    // before the call is not missed.
    return changed_.wait_for(lock, timeout, [&] { return CountLocked(part) >= count; });
}

}  // namespace testsupport
