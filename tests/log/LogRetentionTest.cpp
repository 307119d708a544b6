// Tests of log retention: size pruning oldest first, the last file kept, age pruning by the date in the
// name, the file-name filter, a missing folder, a second retention beside a running one, and a log
// destroyed while its retention runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/StrUtils.h"
#include "core/TimeUtils.h"
#include "log/CDebugLog.h"
#include "log/LogTestDir.h"

namespace {

class LogRetentionTest : public logtest::LogTestDir {
protected:
    // A log that only holds the retention settings: no thread, no file of its own.
    std::unique_ptr<CDebugLog> MakeLog(const std::wstring& name, uint64_t totalLimit, uint32_t maxDays,
                                       bool filter = true) const {
        DebugLogSettings s;
        s.folderPath = Dir();
        s.logName = name;
        s.totalBytesLimit = totalLimit;
        s.maxDays = maxDays;
        s.useFilesFilter = filter;
        s.synchronous = true;
        s.writeToDisk = false;
        return std::make_unique<CDebugLog>(s);
    }
    // A segment name of the given log, dated `daysBack` days before today, at the given time.
    static std::string SegmentName(const std::string& log, uint32_t daysBack, const char* time = "10_00_00.000") {
        DateTime d;
        d.SetLocalTime();
        d.SetDays(d.GetDays() - daysBack);
        char date[16];
        d.FormatDate(date, '-');
        return log + "-" + date + " " + time + ".log";
    }
    // A file of the given size that takes no room on disk.
    void MakeSized(const std::string& name, uint64_t size) const {
        MakeFile(dir_ / name, "");
        std::filesystem::resize_file(dir_ / name, size);
    }
};

TEST_F(LogRetentionTest, SizePruningDeletesTheOldestUntilWithinTheLimit) {
    const uint64_t fifteenMiB = 15728640;
    const std::string a = SegmentName("app.dll", 0, "01_00_00.000");
    const std::string b = SegmentName("app.dll", 0, "02_00_00.000");
    const std::string c = SegmentName("app.dll", 0, "03_00_00.000");
    for (const auto& n : {a, b, c}) MakeSized(n, fifteenMiB);
    auto log = MakeLog(L"app.dll", 31457280, 0);
    CDebugLog::RetentionWorkItem(log.get());
    EXPECT_EQ((std::vector<std::string>{b, c}), FileNames(dir_));  // exactly at the limit: kept
    EXPECT_FALSE(log->IsRetentionRunning());
}

TEST_F(LogRetentionTest, LastFileIsNeverDeleted) {
    const std::string only = SegmentName("app.dll", 400);
    MakeSized(only, 100);
    auto log = MakeLog(L"app.dll", 10, 30);
    CDebugLog::RetentionWorkItem(log.get());
    EXPECT_EQ((std::vector<std::string>{only}), FileNames(dir_));
}

TEST_F(LogRetentionTest, AgePruningByTheDateInTheName) {
    const std::string old = SegmentName("app.dll", 31);
    const std::string edge = SegmentName("app.dll", 30);
    const std::string today = SegmentName("app.dll", 0);
    for (const auto& n : {old, edge, today}) MakeSized(n, 10);
    auto log = MakeLog(L"app.dll", 0, 30);
    CDebugLog::RetentionWorkItem(log.get());
    EXPECT_EQ((std::vector<std::string>{edge, today}), FileNames(dir_));
}

TEST_F(LogRetentionTest, FilterKeepsForeignFilesOut) {
    const std::string old = SegmentName("app(1).dll", 60);
    const std::string recent = SegmentName("app(1).dll", 0);
    const std::vector<std::string> foreign = {
        "app(1).dll.log",               // the single-mode file
        SegmentName("other.dll", 90),   // another log
        SegmentName("appX1Y.dll", 90),  // the name's characters are literal, not a pattern
        "notes.txt",
    };
    for (const auto& n : foreign) MakeSized(n, 1000);
    MakeSized(old, 10);
    MakeSized(recent, 10);
    auto log = MakeLog(L"app(1).dll", 1, 30);
    CDebugLog::RetentionWorkItem(log.get());
    auto expected = foreign;
    expected.push_back(recent);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, FileNames(dir_));
}

TEST_F(LogRetentionTest, WithoutFilterAForeignFirstFileStopsAgePruningButNotSizePruning) {
    const std::string old = SegmentName("app.dll", 90);
    const std::string recent = SegmentName("app.dll", 0);
    MakeSized("0-first.txt", 10);
    MakeSized(old, 10);
    MakeSized(recent, 10);
    auto ageOnly = MakeLog(L"app.dll", 0, 30, false);
    CDebugLog::RetentionWorkItem(ageOnly.get());
    EXPECT_EQ(3u, FileNames(dir_).size());  // the undated first file ends the age loop

    // Size pruning removes the foreign file; the age loop then reaches the old segment.
    auto withSize = MakeLog(L"app.dll", 25, 30, false);
    CDebugLog::RetentionWorkItem(withSize.get());
    EXPECT_EQ((std::vector<std::string>{recent}), FileNames(dir_));
}

TEST_F(LogRetentionTest, MissingFolderDeletesNothing) {
    DebugLogSettings s;
    s.folderPath = Dir() + L"/missing";
    s.logName = L"app.dll";
    s.synchronous = true;
    s.writeToDisk = false;
    CDebugLog log(s);
    CDebugLog::RetentionWorkItem(&log);
    EXPECT_FALSE(log.IsRetentionRunning());
    EXPECT_EQ(L"^app\\.dll(-[0-9]+)+ ([0-9]{2}_)+[0-9]{2}\\.[0-9]{3}\\.log$", log.RetentionPattern());
}

TEST_F(LogRetentionTest, LogDestroyedWhileItsRetentionRunsWaitsForIt) {
    for (int i = 0; i < 20; ++i) MakeSized(SegmentName("app.dll", 100 + i), 10);
    DebugLogSettings s;
    s.folderPath = Dir();
    s.logName = L"app.dll";
    s.totalBytesLimit = 1;
    s.synchronous = true;  // opens its own file at once; no writer thread
    {
        CDebugLog log(s);
        log.StartRetention();
        // Destroyed at once: the work item may not even have started. Under AddressSanitizer a work
        // item that outlived the log would be reported here.
    }
    const size_t left = FileNames(dir_).size();
    EXPECT_GE(left, 1u);
    EXPECT_LE(left, 21u);
}

TEST_F(LogRetentionTest, RetentionStartedWhileAnotherRunsDoesNothing) {
    // Sixty dated files over the limit: the running item pauses after each deletion, so it prunes for
    // seconds while the second item is started beside it.
    for (int i = 0; i < 60; ++i) MakeSized(SegmentName("app.dll", 100 + i), 10);
    DebugLogSettings s;
    s.folderPath = Dir();
    s.logName = L"app.dll";
    s.totalBytesLimit = 1;
    s.maxDays = 0;
    s.synchronous = true;  // opens its own file at once; no writer thread
    CDebugLog log(s);
    log.StartRetention();
    bool running = false;
    for (int i = 0; i < 10000 && !(running = log.IsRetentionRunning()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(running);

    // The second item returns at once, leaves the files to the first and leaves its flag set.
    CDebugLog::RetentionWorkItem(&log);
    EXPECT_TRUE(log.IsRetentionRunning());
    EXPECT_GT(FileNames(dir_).size(), 10u);
}

}  // namespace
