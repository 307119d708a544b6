// Tests of the debug log's files: names, header and trailer, rotation by size, names within one
// millisecond, the single appended file, callbacks, files that cannot be opened, a log folder that is
// missing, planted links, and the compression of closed files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Paths.h"
#include "core/StrUtils.h"
#include "log/CDebugLog.h"
#include "log/LogTestDir.h"
#include "platform/LogFile.h"
#include "platform/SysError.h"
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
    s.folderPath = Dir() + L"/missing/logs";
    CDebugLog log(s);
    RecordSink sink;
    log.SetLogSink(&sink);
    log.Write(L"still delivered");
    log.WriteRaw("nowhere");
    EXPECT_EQ(1u, sink.Count());
    const std::wstring sep(1, fs::GetPathSeparator());
    // The path tried.
    EXPECT_EQ(0u, log.GetLogFilePath().find(Dir() + sep + L"missing" + sep + L"logs" + sep + L"files.dll-"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
    log.SetLogSink(nullptr);
}

// A log folder that is not there when a file is opened, never made or removed while the log runs, is made
// by that open, one level only, and the file opened at once: the first file, a rotation's and a file tried
// again alike. The lines meanwhile are told in the file that opens. Nothing is made above the log folder
// nor through a link that stands in its place; the log tries again once a second until it can make it.
TEST_F(LogFilesTest, AMissingLogFolderIsMadeWhenAFileOpens) {
    enum class Gone { AtStart, AtRotation, WhileTriedAgain, WithItsParent, ForALink };
    struct Case {
        const char* name;
        Gone gone;
        bool synchronous;
    };
    const Case cases[] = {
        {"missing at the start", Gone::AtStart, false},
        {"missing at the start, synchronous", Gone::AtStart, true},
        // As a rotation opens the next file, with the current one still open in the folder: Windows
        // cannot remove a folder that holds an open file, so there the case cannot arise.
        {"removed as a rotation opens the next file", Gone::AtRotation, false},
        {"removed while a file is tried again", Gone::WhileTriedAgain, false},
        {"missing with its parent", Gone::WithItsParent, false},
        {"a link to a missing folder in its place", Gone::ForALink, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(_WIN32)
        if (c.gone == Gone::AtRotation) continue;
#endif
        testsupport::FakeClock clock;
        const std::filesystem::path parent = dir_ / ("gone-" + std::to_string(&c - cases));
        const std::filesystem::path folder = parent / "logs";
        const std::filesystem::path linkTarget = parent / "elsewhere";
        if (c.gone != Gone::WithItsParent) std::filesystem::create_directory(parent);
        if (c.gone == Gone::AtRotation || c.gone == Gone::WhileTriedAgain) std::filesystem::create_directory(folder);
        if (c.gone == Gone::ForALink) {
            std::error_code linkError;
            std::filesystem::create_directory_symlink(linkTarget, folder, linkError);
#if defined(_WIN32)
            // Making a symbolic link needs a privilege (or developer mode) that a test process may lack.
            if (linkError) continue;
#else
            ASSERT_FALSE(linkError) << linkError.message();
#endif
        }
        auto s = Settings();
        s.folderPath = Utf8ToWide(folder.string());
        s.synchronous = c.synchronous;
        std::mutex mutex;
        std::condition_variable tried;
        int attempts = 0;
        bool fail = false;          // the open is refused
        bool removeFolder = false;  // the folder goes just before the next open
        s.openError = [&](const std::wstring&) -> unsigned {
            std::lock_guard<std::mutex> lock(mutex);
            ++attempts;
            tried.notify_all();
            if (removeFolder) {
                removeFolder = false;
                std::error_code removed;
                std::filesystem::remove_all(folder, removed);
                EXPECT_FALSE(removed) << removed.message();
            }
            return fail ? os::ErrorAccessDenied : 0;
        };
        const auto setFlag = [&](bool& flag, bool value) {
            std::lock_guard<std::mutex> lock(mutex);
            flag = value;
        };
        const auto attemptsSoFar = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return attempts;
        };
        const auto waitForAttempts = [&](int n) {
            std::unique_lock<std::mutex> lock(mutex);
            return tried.wait_for(lock, std::chrono::seconds(10), [&] { return attempts >= n; });
        };
        // The writer asleep, done with what it was asked, and no retention listing the folder: a folder
        // that is being listed cannot be removed on every system.
        const auto quiet = [](CDebugLog& log) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!(log.WriterIdle() && !log.IsRetentionPending()) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            return log.WriterIdle() && !log.IsRetentionPending();
        };
        RecordSink sink;
        int lost = 0;  // lines written while no file could be opened
        {
            CDebugLog log(s);
            log.SetLogSink(&sink);
            if (c.gone == Gone::AtRotation) {
                ASSERT_TRUE(quiet(log));
                setFlag(removeFolder, true);
                log.RotateLogFile();
                ASSERT_TRUE(waitForAttempts(2));
            } else if (c.gone == Gone::WhileTriedAgain) {
                setFlag(fail, true);
                log.RotateLogFile();
                ASSERT_TRUE(waitForAttempts(2));
                ASSERT_TRUE(quiet(log));
                std::error_code removed;
                std::filesystem::remove_all(folder, removed);
                ASSERT_FALSE(removed) << removed.message();
                setFlag(fail, false);
            }
            if (c.gone == Gone::WhileTriedAgain || c.gone == Gone::WithItsParent || c.gone == Gone::ForALink) {
                const int failed = attemptsSoFar();
                for (int i = 0; i < 5; ++i) log.Write(L"lost-" + std::to_wstring(i));
                ASSERT_TRUE(sink.WaitFor(L"lost-4"));
                EXPECT_EQ(failed, attemptsSoFar()) << "tried again within the second";
                lost = 5;
            }
            if (c.gone == Gone::WithItsParent || c.gone == Gone::ForALink) {
                // A second later the log tries again, and again makes nothing.
                clock.AdvanceMs(1000);
                log.Write(L"lost-5");
                ASSERT_TRUE(sink.WaitFor(L"lost-5"));
                ASSERT_TRUE(waitForAttempts(2));
                lost = 6;
                if (c.gone == Gone::WithItsParent) {
                    EXPECT_FALSE(std::filesystem::exists(parent)) << "made above the log folder";
                    std::filesystem::create_directory(parent);
                } else {
                    EXPECT_FALSE(std::filesystem::exists(linkTarget)) << "made through the link";
                    std::filesystem::remove(folder);
                }
            }
            clock.AdvanceMs(1000);
            log.Write(L"line");
            EXPECT_TRUE(sink.WaitFor(L"line"));
            log.SetLogSink(nullptr);
        }
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder)));
        const auto names = FileNames(folder);
        if (names.size() != 1u) {
            ADD_FAILURE() << names.size() << " files in the log folder";
            continue;
        }
        const auto lines = Lines(Content(folder / names[0]));
        const auto begin =
            std::find(lines.begin(), lines.end(), "------------------------<<< BEGIN LOG >>>------------------------");
        std::vector<std::string> body(begin == lines.end() ? lines.end() : begin + 1, lines.end());
        std::vector<std::string> expected;
        if (lost != 0)
            expected.push_back("*** " + std::to_string(lost) + " log records lost: writing the log file failed ***");
        expected.push_back("line");
        expected.push_back(kEndLine);
        EXPECT_EQ(expected, body);
    }
}

// A log file that cannot be opened, the first one or one that a rotation starts, is tried again at most
// once a second while lines wait to be told; the lines dropped meanwhile still reach the sink, and the file
// that opens tells how many, after its header. Where no later line comes, the writer tries on its own.
TEST_F(LogFilesTest, AFileThatCannotBeOpenedIsTriedAgainAndToldWhatWasLost) {
    enum class Fails { FirstFile, RotationBySize, RequestedRotation };
    struct Case {
        const char* name;
        Fails fails;
        bool plainFileAsFolder;  // the system refuses the open (else the test's open hook does)
        bool synchronous;
        bool laterLine;  // a line comes once the file can be opened
    };
    const Case cases[] = {
        {"first file, a plain file where the folder should be", Fails::FirstFile, true, false, true},
        {"first file, no line after", Fails::FirstFile, false, false, false},
        {"first file, synchronous", Fails::FirstFile, false, true, true},
        {"rotation by size", Fails::RotationBySize, false, false, true},
        {"requested rotation", Fails::RequestedRotation, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeClock clock;
        const std::filesystem::path folder = dir_ / ("reopen-" + std::to_string(&c - cases));
        if (c.plainFileAsFolder) {
            MakeFile(folder, "not a folder");
        } else {
            std::filesystem::create_directory(folder);
        }
        auto s = Settings();
        s.folderPath = Utf8ToWide(folder.string());
        s.synchronous = c.synchronous;
        s.segmentSize = 2000;
        std::mutex mutex;
        std::condition_variable tried;
        int attempts = 0;
        bool fail = c.fails == Fails::FirstFile && !c.plainFileAsFolder;
        s.openError = [&](const std::wstring&) -> unsigned {
            std::lock_guard<std::mutex> lock(mutex);
            ++attempts;
            tried.notify_all();
            return fail ? os::ErrorAccessDenied : 0;
        };
        const auto attemptsSoFar = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return attempts;
        };
        const auto waitForAttempts = [&](int n) {
            std::unique_lock<std::mutex> lock(mutex);
            return tried.wait_for(lock, std::chrono::seconds(10), [&] { return attempts >= n; });
        };
        RecordSink sink;
        {
            CDebugLog log(s);
            log.SetLogSink(&sink);
            if (c.fails != Fails::FirstFile) {
                log.Write(L"kept");
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    fail = true;
                }
                if (c.fails == Fails::RotationBySize) {
                    log.Write(std::wstring(2500, L'k'));  // takes the file past its size
                } else {
                    log.RotateLogFile();
                }
                ASSERT_TRUE(waitForAttempts(2));
            }
            const int failed = attemptsSoFar();
            for (int i = 0; i < 5; ++i) log.Write(L"lost-" + std::to_wstring(i));
            ASSERT_TRUE(sink.WaitFor(L"lost-4"));
            EXPECT_EQ(failed, attemptsSoFar()) << "tried again within the second";

            {
                std::lock_guard<std::mutex> lock(mutex);
                fail = false;
            }
            if (c.plainFileAsFolder) {
                std::filesystem::remove(folder);
                std::filesystem::create_directory(folder);
            }
            clock.AdvanceMs(1000);
            if (c.laterLine) {
                log.Write(L"back");
                EXPECT_TRUE(sink.WaitFor(L"back"));
            }
            EXPECT_TRUE(waitForAttempts(failed + 1));
            log.SetLogSink(nullptr);
        }
        const auto names = FileNames(folder);
        if (names.empty()) {
            ADD_FAILURE() << "no file was opened again";
            continue;
        }
        const auto lines = Lines(Content(folder / names.back()));
        const auto begin =
            std::find(lines.begin(), lines.end(), "------------------------<<< BEGIN LOG >>>------------------------");
        ASSERT_LT(begin + 2, lines.end());
        EXPECT_EQ("*** 5 log records lost: writing the log file failed ***", begin[1]);
        EXPECT_EQ(c.laterLine ? "back" : kEndLine, begin[2]);
        EXPECT_EQ(c.fails == Fails::FirstFile ? 1u : 2u, names.size());
    }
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

// Each compression request with whether the file had its trailer (and so was closed) when it came.
struct CompressionRecorder {
    struct Call {
        std::string name;
        bool on;
        bool closed;
    };
    std::vector<Call> calls;
    unsigned result = 0;

    std::function<unsigned(const std::wstring&, bool)> Hook() {
        return [this](const std::wstring& path, bool on) {
            std::ifstream in(WideToUtf8(path), std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            const std::string end = std::string(kEndLine) + "\r\n";
            const bool closed =
                text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
            calls.push_back({std::filesystem::path(WideToUtf8(path)).filename().string(), on, closed});
            return result;
        };
    }
};

TEST_F(LogFilesTest, EachClosedSegmentIsCompressedOnce) {
    testsupport::FakeClock clock;
    CompressionRecorder recorder;
    auto s = Settings();
    s.segmentSize = 1000;
    s.maxDays = 0;
    s.totalBytesLimit = 0;
    s.setCompression = recorder.Hook();
    {
        CDebugLog log(s);
        for (int i = 0; i < 20; ++i) log.Write(std::wstring(99, L'r'));
    }
    const auto names = FileNames(dir_);
    ASSERT_GE(names.size(), 2u);
    ASSERT_EQ(names.size(), recorder.calls.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], recorder.calls[i].name);
        EXPECT_TRUE(recorder.calls[i].on) << names[i];
        EXPECT_TRUE(recorder.calls[i].closed) << names[i];
    }
}

TEST_F(LogFilesTest, SingleFileIsUncompressedForEveryOpening) {
    CompressionRecorder recorder;
    auto s = Settings();
    s.segmentSize = 0;
    s.setCompression = recorder.Hook();
    {
        CDebugLog log(s);
        log.Write(L"before");
        log.RotateLogFile();
        log.Write(L"after");  // the requested rotation runs before this record
    }
    ASSERT_EQ(4u, recorder.calls.size());
    const bool expectedOn[] = {false, true, false, true};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ("files.dll.log", recorder.calls[i].name) << i;
        EXPECT_EQ(expectedOn[i], recorder.calls[i].on) << i;
    }
    EXPECT_FALSE(recorder.calls[0].closed);  // no file yet: the request fails and is ignored
    EXPECT_TRUE(recorder.calls[1].closed);
    EXPECT_TRUE(recorder.calls[3].closed);
    const auto lines = Lines(Content(dir_ / "files.dll.log"));
    EXPECT_EQ(2, std::count(lines.begin(), lines.end(), kEndLine));
}

TEST_F(LogFilesTest, FileWhoseCompressionFailsIsClosedAndPruned) {
    testsupport::FakeClock clock;
    CompressionRecorder recorder;
    recorder.result = os::ErrorNotSupported;
    auto s = Settings();
    s.segmentSize = 1000;
    s.maxDays = 0;
    s.totalBytesLimit = 2500;
    s.setCompression = recorder.Hook();
    std::vector<std::string> opened;
    s.newFileCallback = [&] { opened.push_back(FileNames(dir_).back()); };
    {
        CDebugLog log(s);
        for (int i = 0; i < 60; ++i) log.Write(std::wstring(99, L'r'));
    }
    ASSERT_GE(opened.size(), 5u);
    EXPECT_EQ(opened.size(), recorder.calls.size());
    for (const auto& call : recorder.calls) EXPECT_TRUE(call.closed) << call.name;
    // Pruning deletes closed files (a file still open could not be deleted on every system) down to the
    // limit.
    DebugLogSettings prune = s;
    prune.writeToDisk = false;
    prune.setCompression = nullptr;
    prune.newFileCallback = nullptr;
    CDebugLog retention(prune);
    CDebugLog::RetentionWorkItem(&retention);
    const auto left = FileNames(dir_);
    EXPECT_LT(left.size(), opened.size());
    EXPECT_EQ(opened.back(), left.back());
    uint64_t total = 0;
    for (const auto& name : left) total += std::filesystem::file_size(dir_ / name);
    EXPECT_LE(total, 2500u);
}

TEST_F(LogFilesTest, FileSystemCompressionRequest) {
    const std::string path = (dir_ / "c.log").string();
    EXPECT_TRUE(os::IsErrorNotFound(plat::LogFileSetCompression(path.c_str(), true)));

    plat::FileHandle file = plat::kInvalidFile;
    ASSERT_EQ(0u, plat::LogFileOpen(path.c_str(), true, file));
    size_t done = 0;
    EXPECT_EQ(0u, plat::FileWrite(file, "content", 7, done));
#if defined(_WIN32)
    // The request needs the file to itself: the writer's open shares nothing with it.
    EXPECT_TRUE(os::IsErrorSharingViolation(plat::LogFileSetCompression(path.c_str(), true)));
#endif
    EXPECT_EQ(0u, plat::FileClose(file));

    // Switching on marks the file where the file system keeps its compression, switching off clears the
    // mark again; a file system that does not compress single files refuses both ways and leaves the
    // file unmarked. The content is untouched either way.
    bool marked = false;
    const unsigned on = plat::LogFileSetCompression(path.c_str(), true);
    const unsigned readOn = plat::LogFileGetCompression(path.c_str(), marked);
    if (on == 0) {
        ASSERT_EQ(0u, readOn);
        EXPECT_TRUE(marked);
    } else if (readOn == 0) {
        EXPECT_FALSE(marked) << on;
    }
    EXPECT_EQ("content", Content(dir_ / "c.log"));
    const unsigned off = plat::LogFileSetCompression(path.c_str(), false);
    EXPECT_EQ(on, off);
    marked = true;
    if (plat::LogFileGetCompression(path.c_str(), marked) == 0) {
        EXPECT_FALSE(marked) << off;
    }
    EXPECT_EQ("content", Content(dir_ / "c.log"));
    if (on != 0)
        GTEST_SKIP() << "the file system of " << dir_.string() << " does not compress single files (error " << on
                     << "), so switching compression on and off cannot be shown here";
}

#if defined(__linux__)
// The type of the file system that holds `path`, from the kernel's table of this process's mounts: the
// last mounted of the longest mount points that contain the path. Empty when the table cannot be read.
std::string FileSystemTypeOf(const std::filesystem::path& path) {
    std::error_code ec;
    const std::string target = std::filesystem::canonical(path, ec).string();
    std::ifstream table("/proc/self/mountinfo");
    std::string line, bestPoint, bestType;
    while (std::getline(table, line)) {
        // id parent major:minor root mount-point options [optional fields] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, root, point, word, type;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> word && word != "-") {
        }
        fields >> type;
        const bool contains = point == "/" || target == point || target.rfind(point + "/", 0) == 0;
        if (contains && point.size() >= bestPoint.size()) {
            bestPoint = point;
            bestType = type;
        }
    }
    return bestType;
}

TEST_F(LogFilesTest, OnlyAFileSystemThatCompressesAcceptsCompression) {
    // ext2/3/4 keep a file's compression flag but store its data as it is: compression is not supported
    // there and the flag stays clear. btrfs compresses what the flag marks. Others are not known here.
    const std::string type = FileSystemTypeOf(dir_);
    const bool compresses = type == "btrfs";
    if (!compresses && type != "ext2" && type != "ext3" && type != "ext4")
        GTEST_SKIP() << dir_.string() << " is on a file system of type '" << type
                     << "', not known here to compress or not; run with TMPDIR on ext4 or btrfs";
    const std::string path = (dir_ / "c.log").string();
    std::ofstream(path) << "content";
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        const unsigned rc = plat::LogFileSetCompression(path.c_str(), on);
        bool marked = !on;
        ASSERT_EQ(0u, plat::LogFileGetCompression(path.c_str(), marked));
        if (compresses) {
            EXPECT_EQ(0u, rc);
            EXPECT_EQ(on, marked);
        } else {
            EXPECT_EQ(os::ErrorNotSupported, rc) << type;
            EXPECT_FALSE(marked) << type;
        }
    }
    EXPECT_EQ("content", Content(dir_ / "c.log"));
}
#endif

}  // namespace
