// Tests of the debug log's files: names, header and trailer, rotation by size, names within one
// millisecond, the single appended file, callbacks, files that cannot be opened and planted links.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/Paths.h"
#include "core/StrUtils.h"
#include "log/CDebugLog.h"
#include "log/LogTestDir.h"
#include "support/FakeClock.h"

namespace {

using logtest::RecordSink;

const char kEndLine[] = "-------------------------<<< END LOG >>>-------------------------";

class LogFilesTest : public logtest::LogTestDir {
protected:
    DebugLogSettings Settings() const {
        DebugLogSettings s;
        s.folderPath = Dir();
        s.logName = L"files.dll";
        s.synchronous = true;
        s.timeLogging = false;
        s.threadIdLogging = false;
        s.entriesPerMinute = 0;
        return s;
    }
};

TEST_F(LogFilesTest, HeaderAndTrailer) {
    auto s = Settings();
    s.loggingLevel = 3;
    s.headerText = [] { return std::wstring(L"extra header"); };
    s.trailerText = [] { return std::wstring(L"extra trailer"); };
    {
        CDebugLog log(s, L"/app/folder");
        log.Write(L"body");
    }
    const auto names = FileNames(dir_);
    ASSERT_EQ(1u, names.size());
    EXPECT_TRUE(
        std::regex_match(names[0], std::regex("files\\.dll-\\d{4}-\\d{2}-\\d{2} \\d{2}_\\d{2}_\\d{2}\\.\\d{3}\\.log")))
        << names[0];
    const auto lines = Lines(Content(dir_ / names[0]));
    ASSERT_EQ(16u, lines.size());
    EXPECT_EQ("------------------------<<< BUILD VER >>>------------------------", lines[0]);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\*\\*UNDEF\\*\\* 1\\.0\\.0 [A-Z][a-z]{2} \\d{2} \\d{4} "
                                                      "\\d{2}:\\d{2}:\\d{2} [a-z]+-[a-z]+")))
        << lines[1];
    const std::vector<std::string> expected = {
        "----------------------<<< LOG PARAMETERS >>>---------------------",
        "App Folder Path : /app/folder",
        "Log Folder Path : " + dir_.string(),
        "Debug Log Name  : files.dll",
        "Logger severity level      : 3",
        "Max days to keep files     : 30",
        "Max total bytes in files   : 31457280",
        "Max bytes per log file     : 1048576",
        "Max log records per minute : 0",
        "------------------------<<< BEGIN LOG >>>------------------------",
        "extra header",
        "body",
        "extra trailer",
        kEndLine,
    };
    EXPECT_EQ(expected, std::vector<std::string>(lines.begin() + 2, lines.end()));
}

TEST_F(LogFilesTest, NameValueLinesAreCutTo511Characters) {
    auto s = Settings();
    CDebugLog log(s, L"/" + std::wstring(600, L'a'));
    log.SetLogSink(nullptr);
    const auto lines = Lines(Content(WideToUtf8(log.GetLogFilePath())));
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(511u, lines[3].size());
    EXPECT_EQ(0u, lines[3].find("App Folder Path : /aaa"));
}

TEST_F(LogFilesTest, FileEndsWithTheRecordThatPassesTheSegmentSize) {
    testsupport::FakeClock clock;  // every file opens in the same millisecond
    auto s = Settings();
    s.segmentSize = 1000;
    const std::string record(99, 'r');  // 101 bytes with "\r\n"
    {
        CDebugLog log(s);
        for (int i = 0; i < 40; ++i) log.Write(Utf8ToWide(record));
    }
    const auto names = FileNames(dir_);
    ASSERT_GE(names.size(), 3u);
    size_t records = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string text = Content(dir_ / names[i]);
        const auto lines = Lines(text);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(kEndLine, lines.back()) << names[i];
        EXPECT_EQ(0u, text.find("------------------------<<< BUILD VER >>>")) << names[i];
        for (const auto& l : lines) records += l == record;
        if (i + 1 < names.size()) {
            // Closed after the record that took it past 1000 bytes: without that record and the
            // trailer it was within the limit.
            const size_t beforeLast = text.size() - (std::strlen(kEndLine) + 2) - (record.size() + 2);
            EXPECT_LE(beforeLast, 1000u) << names[i];
            EXPECT_GT(text.size() - (std::strlen(kEndLine) + 2), 1000u) << names[i];
        }
    }
    // Files opened within one millisecond took distinct names: no record was lost.
    EXPECT_EQ(40u, records);
}

TEST_F(LogFilesTest, SingleFileIsAppendedByEveryOpening) {
    auto s = Settings();
    s.segmentSize = 0;
    for (int run = 0; run < 2; ++run) {
        CDebugLog log(s);
        log.Write(L"run " + std::to_wstring(run));
        EXPECT_EQ(Dir() + fs::GetPathSeparator() + L"files.dll.log", log.GetLogFilePath());
    }
    const auto lines = Lines(Content(dir_ / "files.dll.log"));
    EXPECT_EQ(2, std::count(lines.begin(), lines.end(), kEndLine));
    EXPECT_EQ(
        2, std::count(lines.begin(), lines.end(), "------------------------<<< BEGIN LOG >>>------------------------"));
    EXPECT_LT(std::find(lines.begin(), lines.end(), "run 0"), std::find(lines.begin(), lines.end(), "run 1"));
}

TEST_F(LogFilesTest, CallbacksRunAfterTheHeaderInOrder) {
    auto s = Settings();
    std::vector<int> order;
    CDebugLog* self = nullptr;
    std::string seenHeader;
    s.newFileCallback = [&] {
        order.push_back(1);
        if (self != nullptr) seenHeader = Content(WideToUtf8(self->GetLogFilePath()));
    };
    CDebugLog log(s);
    self = &log;
    log.AddNewFileCallback([&] { order.push_back(2); });
    // A callback that writes into the log reaches the new file.
    log.AddNewFileCallback([&] { log.Write(L"written by a callback"); });
    log.RotateLogFile();
    log.Write(L"after rotation");
    EXPECT_EQ((std::vector<int>{1, 1, 2}), order);
    EXPECT_NE(std::string::npos, seenHeader.find("<<< BEGIN LOG >>>"));
    const auto lines = Lines(Content(WideToUtf8(log.GetLogFilePath())));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "written by a callback"));
}

TEST_F(LogFilesTest, FileThatCannotBeOpenedDropsBytesButFeedsTheSink) {
    auto s = Settings();
    s.folderPath = Dir() + L"/missing";
    CDebugLog log(s);
    RecordSink sink;
    log.SetLogSink(&sink);
    log.Write(L"still delivered");
    log.WriteRaw("nowhere");
    EXPECT_EQ(1u, sink.Count());
    const std::wstring sep(1, fs::GetPathSeparator());
    EXPECT_EQ(0u, log.GetLogFilePath().find(Dir() + sep + L"missing" + sep + L"files.dll-"));  // the path tried
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
    log.SetLogSink(nullptr);
}

TEST_F(LogFilesTest, PlantedLinkOrFolderIsNotFollowed) {
    auto s = Settings();
    s.segmentSize = 0;
    MakeFile(dir_ / "target", "precious");
    std::error_code linkError;
    std::filesystem::create_symlink(dir_ / "target", dir_ / "files.dll.log", linkError);
#if defined(_WIN32)
    // Making a symbolic link needs a privilege (or developer mode) that a test process may lack; the
    // folder below is checked either way.
    const bool linked = !linkError;
#else
    ASSERT_FALSE(linkError) << linkError.message();
    const bool linked = true;
#endif
    if (linked) {
        {
            CDebugLog log(s);
            log.Write(L"must not reach the target");
        }
        EXPECT_EQ("precious", Content(dir_ / "target"));
        std::filesystem::remove(dir_ / "files.dll.log");
    }

    std::filesystem::create_directory(dir_ / "files.dll.log");
    CDebugLog log(s);
    log.Write(L"a folder is no file");
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "files.dll.log"));
}

TEST_F(LogFilesTest, SecondWriterOfTheSameSingleFileIsRefused) {
    auto s = Settings();
    s.segmentSize = 0;
    CDebugLog first(s);
    CDebugLog second(s);
    first.Write(L"first");
    second.Write(L"second");
    const std::string text = Content(dir_ / "files.dll.log");
    EXPECT_NE(std::string::npos, text.find("first\r\n"));
    EXPECT_EQ(std::string::npos, text.find("second\r\n"));
}

}  // namespace
