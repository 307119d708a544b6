// Shared parts of the debug log interface: the converting and forwarding write overloads, the stream
// table with its first-check reports, the re-entrancy guard and the channel writer.
#include "log/DebugLog.h"

#include <cstring>

#include "core/StrUtils.h"

// ---------------------------------------------------------------------------------------------------
// DebugLogBase
// ---------------------------------------------------------------------------------------------------

namespace {

// UTF-8 text of at most len bytes, ending earlier at a NUL byte.
std::wstring Utf8Prefix(const char* msg, size_t len) {
    // A null pointer yields empty text and not a skipped call, so the write overloads built on
    // this still produce a record. The test must stay ahead of memchr, which may not be given
    // null.
    if (msg == nullptr) return std::wstring();
    // The search is bounded by len, so a buffer without a terminator is never read past its end:
    // "ab\0cd" with len 5 gives "ab", and "abcd" with len 3 gives "abc".
    const void* nul = std::memchr(msg, 0, len);
    const size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - msg) : len;
    return Utf8ToWide(std::string(msg, n));
}

const wchar_t* OrEmpty(const wchar_t* s) {
    return s != nullptr ? s : L"";
}

}  // namespace

void DebugLogBase::Write(const wchar_t* id, const wchar_t* subId, const wchar_t* msg) {
    Write(Format(L"ID=%ls SUB_ID=%ls MSG=%ls", OrEmpty(id), OrEmpty(subId), OrEmpty(msg)));
}
void DebugLogBase::Write(const std::string& msg) {
    Write(Utf8ToWide(msg));
}
void DebugLogBase::Write(const char* msg, size_t len) {
    Write(Utf8Prefix(msg, len));
}
void DebugLogBase::Write(const char* msg) {
    Write(Utf8ToWide(msg));
}
// Passes the stored size on, so a NUL inside the string does not shorten what the core overload
// receives.
void DebugLogBase::Write(const std::wstring& msg) {
    Write(msg.data(), msg.size());
}
void DebugLogBase::Write(const wchar_t* msg) {
    if (msg == nullptr) msg = L"";
    Write(msg, std::wcslen(msg));
}
void DebugLogBase::WriteAux(const std::string& msg) {
    WriteAux(Utf8ToWide(msg));
}
void DebugLogBase::WriteAux(const char* msg, size_t len) {
    WriteAux(Utf8Prefix(msg, len));
}
void DebugLogBase::WriteAux(const char* msg) {
    WriteAux(Utf8ToWide(msg));
}
void DebugLogBase::WriteAux(const std::wstring& msg) {
    WriteAux(msg.data(), msg.size());
}
void DebugLogBase::WriteAux(const wchar_t* msg) {
    if (msg == nullptr) msg = L"";
    WriteAux(msg, std::wcslen(msg));
}
void DebugLogBase::WriteRaw(const char* text) {
    // Null writes no record here, whereas Write and WriteAux turn a null wide string into an empty
    // one.
    if (text == nullptr) return;
    WriteRaw(text, std::strlen(text));
}

// ---------------------------------------------------------------------------------------------------
// LogStreamTable
// ---------------------------------------------------------------------------------------------------

void LogStreamTable::Assign(const std::vector<IDebugLog::LogStatesData>& states) {
    // Built before the lock is taken, and declared before it too, so after the swap the old
    // entries are freed once the mutex has been released. The set of reported ids is left alone:
    // an id already reported stays silent under the new list.
    std::map<std::wstring, bool> table;
    for (const auto& s : states) table[s.name] = s.state;
    std::lock_guard<std::mutex> lock(tableMutex_);
    states_.swap(table);
}

std::vector<IDebugLog::LogStatesData> LogStreamTable::GetAll() const {
    std::vector<IDebugLog::LogStatesData> all;
    std::lock_guard<std::mutex> lock(tableMutex_);
    all.reserve(states_.size());
    for (const auto& [name, state] : states_) all.emplace_back(name, state);
    return all;
}

bool LogStreamTable::FirstCheck(const std::wstring& logId) {
    std::lock_guard<std::mutex> lock(reportMutex_);
    return reported_.insert(logId).second;
}

bool LogStreamTable::IsLogEnabled(const std::wstring& logId, std::wstring& report) {
    report.clear();
    bool enabled = false;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        // Uses find because operator[] would list the unknown id as false, and GetLogStreamState
        // would then answer Off instead of NotSet.
        const auto it = states_.find(logId);
        enabled = it != states_.end() && it->second;
    }
    // The table lock has ended by now, so the two mutexes are never held together and need no
    // locking order.
    if (FirstCheck(logId)) {
        report = L"IsLogEnabled() check for log-id = \"" + logId + L"\"; logging is " + (enabled ? L"ON" : L"OFF");
    }
    return enabled;
}

unsigned LogStreamTable::GetLogStreamState(const std::wstring& logId, std::wstring& report) {
    report.clear();
    unsigned state = LogStreamState::NotSet;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        const auto it = states_.find(logId);
        if (it != states_.end()) state = it->second ? LogStreamState::On : LogStreamState::Off;
    }
    // Shares its memory of ids with IsLogEnabled: if that was asked about this id first, report
    // stays empty here, though the state is still returned.
    if (FirstCheck(logId)) {
        report = L"GetLogStreamState() check for log-id = \"" + logId + L"\"; ";
        if (state == LogStreamState::NotSet) {
            report += L"not found in log_settings; logging is not set";
        } else {
            report += L"found in log_settings; logging is ";
            report += state == LogStreamState::On ? L"ON" : L"OFF";
        }
    }
    return state;
}

bool LogStreamTable::SetLogStreamState(const std::wstring& logId, bool on) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    // try_emplace leaves an existing entry untouched, so the old state can still be read below.
    // For an unlisted id, a call with true returns false, and a following call with false returns
    // true.
    const auto [it, added] = states_.try_emplace(logId, on);
    if (added) return false;
    const bool previous = it->second;
    it->second = on;
    return previous;
}

// ---------------------------------------------------------------------------------------------------
// LogReentryGuard
// ---------------------------------------------------------------------------------------------------

namespace {
// A depth and not a flag, so that when an inner guard ends (2 to 1) the outer section still counts
// as active. Being per thread, it needs no lock.
thread_local unsigned t_reentryDepth = 0;
}

LogReentryGuard::LogReentryGuard() noexcept {
    ++t_reentryDepth;
}
// Must run on the thread that constructed the guard, since it lowers the calling thread's own
// count.
LogReentryGuard::~LogReentryGuard() {
    --t_reentryDepth;
}
bool LogReentryGuard::IsActive() noexcept {
    return t_reentryDepth != 0;
}

// ---------------------------------------------------------------------------------------------------
// DebugLogChannel
// ---------------------------------------------------------------------------------------------------

DebugLogChannel::DebugLogChannel(std::shared_ptr<IDebugLog> log, const wchar_t* id, const wchar_t* subId)
    : log_(std::move(log)), id_(id != nullptr ? id : L""), subId_(subId != nullptr ? subId : L"") {}

void DebugLogChannel::Write(const wchar_t* msg) {
    // After Reset, or with a null log from the start, the message is dropped silently.
    if (log_) log_->Write(id_.c_str(), subId_.c_str(), msg);
}
void DebugLogChannel::Write(const std::wstring& msg) {
    // Goes through a C string, so the text ends at its first NUL.
    Write(msg.c_str());
}
// Replaces the stored sub-id for this one record. A null subId is passed on as it is and does not
// fall back to subId_.
void DebugLogChannel::Write(const wchar_t* subId, const wchar_t* msg) {
    if (log_) log_->Write(id_.c_str(), subId, msg);
}
void DebugLogChannel::Write(const wchar_t* subId, const std::wstring& msg) {
    Write(subId, msg.c_str());
}
