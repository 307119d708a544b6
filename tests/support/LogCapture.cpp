// EnvLogCapture: the environment log's sink for tests.
#include "support/EnvLogCapture.h"

#include "log/Environment.h"

namespace testsupport {
namespace {
constexpr size_t kPrefixLength = 37;
}

EnvLogCapture::EnvLogCapture(std::optional<unsigned> level) {
    EnvironmentRef env;
    if (IEnvironment* e = env.Get()) log_ = e->GetDebugLog();
    if (!log_) return;
    previousLevel_ = log_->GetLoggingLevel();
    previousEntries_ = log_->GetEntriesPerMinute();
    if (level) log_->SetLoggingLevel(*level);
    log_->SetLogSink(this);
}

EnvLogCapture::~EnvLogCapture() {
    if (!log_) return;
    log_->SetLogSink(nullptr);
    log_->SetLoggingLevel(previousLevel_);
    log_->SetEntriesPerMinute(previousEntries_);
}

void EnvLogCapture::OnLogRecord(const std::wstring& record) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
    }
    changed_.notify_all();
}

std::wstring EnvLogCapture::MessageOf(const std::wstring& record) {
    std::wstring text = record.size() >= kPrefixLength ? record.substr(kPrefixLength) : record;
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, L"\r\n") == 0) text.resize(text.size() - 2);
    return text;
}

std::vector<std::wstring> EnvLogCapture::Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<std::wstring> EnvLogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::wstring> lines;
    lines.reserve(records_.size());
    for (const auto& r : records_) lines.push_back(MessageOf(r));
    return lines;
}

size_t EnvLogCapture::CountLocked(const std::wstring& part) const {
    size_t n = 0;
    for (const auto& r : records_)
        if (MessageOf(r).find(part) != std::wstring::npos) ++n;
    return n;
}

size_t EnvLogCapture::CountContaining(const std::wstring& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(part);
}

std::wstring EnvLogCapture::Dump() const {
    std::wstring all;
    for (const auto& line : Lines()) {
        all += line;
        all += L"\n";
    }
    return all;
}

void EnvLogCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

bool EnvLogCapture::WaitFor(const std::wstring& part, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return CountLocked(part) >= count; });
}

}  // namespace testsupport
