// Captures what the core layer writes through its diagnostic outlet, in a test program that has no log
// layer: while an OutletCapture is alive it is the installed outlet, applies a logging level as a log
// would, and keeps every line it lets through.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/Diagnostics.h"

namespace coretest {

class OutletCapture final : public diag::IDiagnosticOutlet {
public:
    static constexpr const wchar_t* kNewLine = L"\r\n~~~~";

    explicit OutletCapture(int loggingLevel = 2) : loggingLevel_(loggingLevel), previous_(diag::GetOutlet()) {
        diag::SetOutlet(this);
    }
    ~OutletCapture() { diag::SetOutlet(previous_); }
    OutletCapture(const OutletCapture&) = delete;
    OutletCapture& operator=(const OutletCapture&) = delete;

    void WriteLine(int level, const std::function<std::wstring()>& makeLine) override {
        if (level != diag::kAnyLevel && loggingLevel_ < level) return;
        std::wstring line = makeLine();
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::wstring GetNewLine() override { return kNewLine; }

    std::vector<std::wstring> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t CountContaining(const std::wstring& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const std::wstring& line : lines_) n += line.find(part) != std::wstring::npos ? 1 : 0;
        return n;
    }
    bool Contains(const std::wstring& part) const { return CountContaining(part) > 0; }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    std::wstring Dump() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::wstring all;
        for (const std::wstring& line : lines_) all += line + L"\n";
        return all;
    }

private:
    const int loggingLevel_;
    diag::IDiagnosticOutlet* const previous_;
    mutable std::mutex mutex_;
    std::vector<std::wstring> lines_;
};

}  // namespace coretest
