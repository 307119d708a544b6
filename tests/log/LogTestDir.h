// Fixture and helpers for the file-writing debug log's tests: a fresh temporary folder per test, a sink
// that collects records and can be waited on, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/StrUtils.h"
#include "log/DebugLog.h"
#include "support/UniqueTempDir.h"

namespace logtest {

// Collects every record handed to it.
class RecordSink : public ILogSink {
public:
    void OnLogRecord(const std::wstring& record) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(record);
        }
        changed_.notify_all();
    }
    std::vector<std::wstring> Records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_.size();
    }
    // Waits until at least n records arrived; false after a generous timeout.
    bool WaitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::wstring> records_;
};

class LogTestDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::MakeUniqueTempDir("subm-log-");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::wstring Dir() const { return Utf8ToWide(dir_.string()); }
    std::wstring Path(const std::string& name) const { return Utf8ToWide((dir_ / name).string()); }

    static void MakeFile(const std::filesystem::path& path, const std::string& content) {
        std::ofstream out(path, std::ios::binary);
        out << content;
    }
    static std::string Content(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The names of the plain files of a folder, sorted.
    static std::vector<std::string> FileNames(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Text as the content of a JSON string: backslashes (Windows paths) and quotes escaped.
    static std::string JsonString(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        return out;
    }
    // The lines of a text, split at "\r\n" (a last line without it is kept).
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find("\r\n", start);
            if (end == std::string::npos) {
                lines.push_back(text.substr(start));
                break;
            }
            lines.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        return lines;
    }

    std::filesystem::path dir_;
};

}  // namespace logtest
