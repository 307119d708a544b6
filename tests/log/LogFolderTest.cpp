// Tests of the log folder's checks: a link at the log folder, a folder others may write and a folder of
// another user are refused (nothing written, listed or deleted there, the lines counted as lost, the cause
// told once on standard error), the log comes back once the folder is acceptable, the folder is made
// readable by its user alone, and the folder held open keeps a swap of its name from redirecting the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/StrUtils.h"
#include "core/TimeUtils.h"
#include "log/CDebugLog.h"
#include "log/LogTestDir.h"
#include "platform/File.h"
#include "platform/LogFile.h"
#include "support/FakeClock.h"
#include "support/FolderPlants.h"

namespace {

namespace stdfs = std::filesystem;
using logtest::RecordSink;

const char kBeginLine[] = "------------------------<<< BEGIN LOG >>>------------------------";

class LogFolderTest : public logtest::LogTestDir {
protected:
    void TearDown() override {
        testsupport::RemoveHostLinks(dir_);
        LogTestDir::TearDown();
    }
    DebugLogSettings Settings(const stdfs::path& folder) const {
        DebugLogSettings s;
        s.folderPath = Utf8ToWide(folder.string());
        s.logName = L"files.dll";
        s.synchronous = true;
        s.timeLogging = false;
        s.threadIdLogging = false;
        s.entriesPerMinute = 0;
        return s;
    }
    // A segment name of the log, dated daysBack days before the (fake) clock's today.
    static std::string OldSegmentName(uint32_t daysBack) {
        DateTime d;
        d.SetLocalTime();
        d.SetDays(d.GetDays() - daysBack);
        char date[16];
        d.FormatDate(date, '-');
        return std::string("files.dll-") + date + " 10_00_00.000.log";
    }
    // Two old segments that age pruning (30 days) would take the older of.
    static std::vector<std::string> PlantOldSegments(const stdfs::path& folder) {
        std::vector<std::string> names{OldSegmentName(60), OldSegmentName(50)};
        for (const auto& name : names) MakeFile(folder / name, "planted " + name);
        return names;
    }
    // The lines after the header's last line in a log file.
    static std::vector<std::string> Body(const stdfs::path& file) {
        const auto lines = Lines(Content(file));
        const auto begin = std::find(lines.begin(), lines.end(), kBeginLine);
        return std::vector<std::string>(begin == lines.end() ? lines.end() : begin + 1, lines.end());
    }
    static size_t Occurrences(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

// A log folder planted before the log starts, holding old segments that retention would prune: the log
// writes nothing there (nor into a link's target), deletes nothing, counts its lines as lost and tells
// the cause once on standard error however often it tries again. Once the planted folder is gone the log
// makes its own, readable by its user alone, and tells there what was lost. The rows that need a host
// without root's rights act as another user (root only) or run as the user the tests run as.
TEST_F(LogFolderTest, PlantedLogFolderIsRefused) {
    enum class Plant {
        Link,
        OthersWrite,
        OthersWriteNotGroup,
        GroupWrite,
        OtherOwner,
        OtherOwnerClosed,
        OwnClosed,
        PlainFile,
        Fifo
    };
    struct Case {
        const char* name;
        Plant plant;
        const char* cause;
    };
    const Case cases[] = {
        {"a link to another folder", Plant::Link, "a symbolic link"},
        {"a folder everybody may write (0777)", Plant::OthersWrite, "writable by others"},
        {"a folder others may write (0757)", Plant::OthersWriteNotGroup, "writable by others"},
        {"a folder its group may write (0770)", Plant::GroupWrite, "writable by others"},
        {"a folder of another user", Plant::OtherOwner, "owned by another user"},
        {"a folder of another user closed to this one (0700)", Plant::OtherOwnerClosed, "owned by another user"},
        {"a folder of this user that it may not open (0000)", Plant::OwnClosed, "not accessible to this user"},
        {"a plain file", Plant::PlainFile, "not a folder"},
        {"a named pipe", Plant::Fifo, "not a folder"},
    };
    constexpr unsigned kOtherUser = 4242;
    // A failed assertion ends its case alone.
    const auto run = [&](const Case& c) {
        const bool closed = c.plant == Plant::OtherOwnerClosed || c.plant == Plant::OwnClosed;
#if defined(_WIN32)
        // Windows decides access by access lists, not by owners and mode bits, and has no named pipes in
        // its file system.
        if (c.plant != Plant::Link && c.plant != Plant::PlainFile) return;
#endif
        if (c.plant == Plant::OtherOwner && !testsupport::CanChangeOwner()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": only root can give a folder to another user\n";
            return;
        }
        if (c.plant == Plant::OtherOwnerClosed && !testsupport::CanChangeOwner()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": only root can act as another user\n";
            return;
        }
        testsupport::FakeClock clock;
        const stdfs::path parent = dir_ / ("planted-" + std::to_string(&c - cases));
        const stdfs::path folder = parent / "files.logs";
        const stdfs::path target = parent / "target";  // where a link points, or the old segments of a non-folder
        const stdfs::path gone = parent / "gone";      // where the plant is moved once it has been refused
        stdfs::create_directory(parent);
        stdfs::path planted = folder;  // the folder that holds the old segments
        if (c.plant == Plant::Link) {
            stdfs::create_directory(target);
            if (!testsupport::MakeFolderLink(target, folder)) {
#if defined(_WIN32)
                // Making a junction needs rights a test process may lack.
                std::cout << "[ SKIPPED  ] " << c.name << ": the system made no junction\n";
                return;
#else
                FAIL() << "no symbolic link could be made";
#endif
            }
            planted = target;
        } else if (c.plant == Plant::PlainFile || c.plant == Plant::Fifo) {
            stdfs::create_directory(target);
            planted = target;
            if (c.plant == Plant::PlainFile) {
                MakeFile(folder, "a plain file");
            } else {
                ASSERT_TRUE(testsupport::MakeFifo(folder));
            }
        } else {
            stdfs::create_directory(folder);
        }
        const auto oldNames = PlantOldSegments(planted);
        // A host without root's rights: the tests' own user, or another one that root acts as. It owns the
        // parent, where it makes its own folder once the plant is gone.
        std::optional<testsupport::ActingAsUser> host;
        const auto actAsHost = [&] {
            if (closed && testsupport::CanChangeOwner()) {
                std::error_code ec;
                stdfs::permissions(dir_, stdfs::perms::others_exec, stdfs::perm_options::add, ec);
                if (!testsupport::ChangeOwner(parent, kOtherUser)) return false;
                if (c.plant == Plant::OwnClosed && !testsupport::ChangeOwner(folder, kOtherUser)) return false;
                host.emplace(kOtherUser);
                return host->acting;
            }
            return true;
        };
        using P = stdfs::perms;
        switch (c.plant) {
            case Plant::OthersWrite:
                stdfs::permissions(folder, P::all);
                break;
            case Plant::OthersWriteNotGroup:
                stdfs::permissions(folder, P::owner_all | P::group_read | P::group_exec | P::others_all);
                break;
            case Plant::GroupWrite:
                stdfs::permissions(folder, P::owner_all | P::group_all);
                break;
            case Plant::OtherOwner:
                for (const auto& name : oldNames) ASSERT_TRUE(testsupport::ChangeOwner(folder / name, kOtherUser));
                ASSERT_TRUE(testsupport::ChangeOwner(folder, kOtherUser));
                break;
            case Plant::OtherOwnerClosed:
                stdfs::permissions(folder, P::owner_all);  // the tests' user's, closed to the host
                break;
            case Plant::OwnClosed:
                stdfs::permissions(folder, P::none);
                break;
            default:
                break;
        }

        const std::string told = "debug log: refusing log folder " + folder.string() + ": " + c.cause;
        std::string stderrText;
        testing::internal::CaptureStderr();
        {
            if (!actAsHost()) {
                host.reset();
                stderrText = testing::internal::GetCapturedStderr();
                FAIL() << "could not act as user " << kOtherUser;
            }
            CDebugLog log(Settings(folder));
            for (int i = 0; i < 3; ++i) log.Write(L"lost-" + std::to_wstring(i));
            CDebugLog::RetentionWorkItem(&log);
            // Tried again a second later, and refused again without being told again.
            clock.AdvanceMs(1000);
            log.Write(L"lost-3");
            clock.AdvanceMs(1000);
            log.Write(L"lost-4");
            CDebugLog::RetentionWorkItem(&log);

            // The plant is moved out of the way; the log makes its own folder and writes there again.
            ASSERT_TRUE(testsupport::MovePlant(folder, gone));
            clock.AdvanceMs(1000);
            log.Write(L"back");
        }
        host.reset();
        stderrText = testing::internal::GetCapturedStderr();
        EXPECT_EQ(1u, Occurrences(stderrText, told)) << stderrText;
        const stdfs::path plantedNow = planted == folder ? gone : planted;
        if (c.plant == Plant::OwnClosed) stdfs::permissions(plantedNow, P::owner_all);
        EXPECT_EQ(oldNames, FileNames(plantedNow)) << "written into or pruned in the planted folder";
        for (const auto& name : oldNames) EXPECT_EQ("planted " + name, Content(plantedNow / name));
        ASSERT_TRUE(stdfs::is_directory(stdfs::symlink_status(folder)));
#if !defined(_WIN32)
        EXPECT_EQ(stdfs::perms::owner_all, stdfs::status(folder).permissions() & stdfs::perms::all);
#endif
        const auto names = FileNames(folder);
        ASSERT_EQ(1u, names.size());
        const auto body = Body(folder / names[0]);
        const std::vector<std::string> expected{"*** 5 log records lost: writing the log file failed ***", "back",
                                                "-------------------------<<< END LOG >>>-------------------------"};
        EXPECT_EQ(expected, body);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// After the log opened its folder, the folder's name is made to stand for another folder through a link.
// Moved away or removed, the folder the log holds is let go at the next segment, which is not written
// through the link put under its name: the folder is taken anew by name, the link refused (told on
// standard error and to the sink) and the lines counted as lost. A moved folder keeps only the file that
// was open in it. Retention prunes nothing through the link.
TEST_F(LogFolderTest, FolderSwappedForALinkWhileTheLogRuns) {
#if defined(_WIN32)
    // Wine moves such a folder as the host system does.
    if (!testsupport::RunningUnderWine())
        GTEST_SKIP() << "on Windows a folder that holds an open file can be neither moved nor removed";
#endif
    struct Case {
        const char* name;
        bool movedAway;  // else removed
    };
    const Case cases[] = {
        {"moved away", true},
        {"removed", false},
    };
    // A failed assertion ends its case alone.
    const auto run = [&](const Case& c) {
#if defined(_WIN32)
        if (!c.movedAway) {
            std::cout << "[ SKIPPED  ] " << c.name << ": a folder that holds an open file cannot be removed here\n";
            return;
        }
#endif
        testsupport::FakeClock clock;
        const stdfs::path parent = dir_ / ("swapped-" + std::to_string(&c - cases));
        const stdfs::path folder = parent / "files.logs";
        const stdfs::path moved = parent / "moved";
        const stdfs::path target = parent / "target";
        stdfs::create_directories(folder);
        stdfs::create_directory(target);
        const auto oldNames = PlantOldSegments(target);

        RecordSink sink;
        std::string stderrText;
        {
            testing::internal::CaptureStderr();
            CDebugLog log(Settings(folder));
            log.SetLogSink(&sink);
            log.Write(L"first");
            std::error_code swapped;
            if (c.movedAway) {
                stdfs::rename(folder, moved, swapped);
            } else {
                stdfs::remove_all(folder, swapped);
            }
            ASSERT_FALSE(swapped) << swapped.message();
            ASSERT_TRUE(testsupport::MakeFolderLink(target, folder));
            // The rotation asked for comes after the next line.
            log.RotateLogFile();
            log.Write(L"second");
            log.Write(L"third");
            CDebugLog::RetentionWorkItem(&log);
            log.SetLogSink(nullptr);
            stderrText = testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(oldNames, FileNames(target)) << "written into or pruned through the link";
        for (const auto& name : oldNames) EXPECT_EQ("planted " + name, Content(target / name));
        const std::string told = "debug log: refusing log folder " + folder.string() + ": a symbolic link";
        EXPECT_EQ(1u, Occurrences(stderrText, told)) << stderrText;
        const auto records = sink.Records();
        EXPECT_EQ(1, std::count_if(records.begin(), records.end(), [&](const std::wstring& r) {
                      return r.find(Utf8ToWide(told)) != std::wstring::npos;
                  }));
        if (c.movedAway) {
            EXPECT_EQ(1u, FileNames(moved).size()) << "more than its open file went into the moved folder";
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// The folder the log holds changes while the log writes, with old segments in it that age pruning would
// take: moved away (a user who collects the logs), made writable by others, or given to another user. The
// file open stays the only one written there, and nothing is pruned there; at the next file the log lets
// the folder go. A moved folder is left to whoever moved it and a new one is made under the name; a folder
// that changed owner or mode is refused and told once, and taken again once it is the user's own again.
TEST_F(LogFolderTest, FolderChangedWhileTheLogWrites) {
#if defined(_WIN32)
    // Wine moves such a folder as the host system does.
    if (!testsupport::RunningUnderWine())
        GTEST_SKIP() << "on Windows a folder that holds an open file can be neither moved nor changed in mode";
#endif
    enum class Change { MovedAway, OthersMayWrite, OtherOwner };
    struct Case {
        const char* name;
        Change change;
        const char* cause;  // told for a refused folder
    };
    const Case cases[] = {
        {"moved away", Change::MovedAway, nullptr},
        {"made writable by others", Change::OthersMayWrite, "writable by others"},
        {"given to another user", Change::OtherOwner, "owned by another user"},
    };
    // A failed assertion ends its case alone.
    const auto run = [&](const Case& c) {
#if defined(_WIN32)
        if (c.change != Change::MovedAway) {
            std::cout << "[ SKIPPED  ] " << c.name << ": Windows folders have access lists, not owners and modes\n";
            return;
        }
#endif
        if (c.change == Change::OtherOwner && !testsupport::CanChangeOwner()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": only root can give a folder to another user\n";
            return;
        }
        testsupport::FakeClock clock;
        const stdfs::path parent = dir_ / ("changed-" + std::to_string(&c - cases));
        const stdfs::path folder = parent / "files.logs";
        const stdfs::path moved = parent / "collected";
        stdfs::create_directories(folder);
        stdfs::permissions(folder, stdfs::perms::owner_all);
        std::string stderrText;
        std::vector<std::string> oldNames;
        testing::internal::CaptureStderr();
        {
            CDebugLog log(Settings(folder));
            log.Write(L"first");
            // The log's own retention, started with its first file, done before the old segments come.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (log.IsRetentionPending() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            ASSERT_FALSE(log.IsRetentionPending());
            oldNames = PlantOldSegments(folder);
            std::error_code changed;
            switch (c.change) {
                case Change::MovedAway:
                    stdfs::rename(folder, moved, changed);
                    break;
                case Change::OthersMayWrite:
                    stdfs::permissions(folder, stdfs::perms::all, changed);
                    break;
                case Change::OtherOwner:
                    if (!testsupport::ChangeOwner(folder, 4242)) changed = std::make_error_code(std::errc::io_error);
                    break;
            }
            ASSERT_FALSE(changed) << changed.message();
            log.Write(L"into the open file");
            CDebugLog::RetentionWorkItem(&log);
            log.RotateLogFile();
            log.Write(L"at the next file");
            log.Write(L"after it");
            CDebugLog::RetentionWorkItem(&log);
            // Nothing pruned there while the folder was changed (once it is the user's own again, the old
            // segments may go).
            const stdfs::path changedFolder = c.change == Change::MovedAway ? moved : folder;
            for (const auto& name : oldNames) EXPECT_EQ("planted " + name, Content(changedFolder / name)) << "pruned";
            if (c.change != Change::MovedAway) {
                // The user's own again: taken again at the next try, which tells what was lost meanwhile.
                stdfs::permissions(folder, stdfs::perms::owner_all);
                if (c.change == Change::OtherOwner) {
                    const auto self = static_cast<unsigned>(std::stoul(testsupport::UserIdText()));
                    ASSERT_TRUE(testsupport::ChangeOwner(folder, self));
                }
                clock.AdvanceMs(1000);
                log.Write(L"back");
            }
        }
        stderrText = testing::internal::GetCapturedStderr();
        if (c.change == Change::MovedAway) {
            for (const auto& name : oldNames) EXPECT_EQ("planted " + name, Content(moved / name)) << "pruned";
            EXPECT_EQ("", stderrText);
            auto names = FileNames(moved);
            ASSERT_EQ(oldNames.size() + 1, names.size()) << "more than its open file went into the moved folder";
            const auto body = Body(moved / names.back());
            ASSERT_GE(body.size(), 2u);
            EXPECT_EQ("into the open file", body[1]);
            ASSERT_TRUE(stdfs::is_directory(stdfs::symlink_status(folder))) << "no folder made under the name";
#if !defined(_WIN32)
            EXPECT_EQ(stdfs::perms::owner_all, stdfs::status(folder).permissions() & stdfs::perms::all);
#endif
            names = FileNames(folder);
            ASSERT_EQ(1u, names.size());
            EXPECT_EQ((std::vector<std::string>{"after it",
                                                "-------------------------<<< END LOG >>>-------------------------"}),
                      Body(folder / names[0]));
            return;
        }
        const std::string told = "debug log: refusing log folder " + folder.string() + ": " + c.cause;
        EXPECT_EQ(1u, Occurrences(stderrText, told)) << stderrText;
        // The old segments that retention may have pruned since are left out.
        auto names = FileNames(folder);
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [&](const std::string& n) {
                                       return std::find(oldNames.begin(), oldNames.end(), n) != oldNames.end();
                                   }),
                    names.end());
        ASSERT_EQ(2u, names.size());
        const auto body = Body(folder / names[0]);
        ASSERT_GE(body.size(), 3u);
        EXPECT_EQ("into the open file", body[1]);
        EXPECT_EQ("at the next file", body[2]) << "the line before the rotation goes into the open file";
        EXPECT_EQ((std::vector<std::string>{"*** 1 log records lost: writing the log file failed ***", "back",
                                            "-------------------------<<< END LOG >>>-------------------------"}),
                  Body(folder / names.back()));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// A held folder moved away while it is held, with another folder made under its name: the held folder's
// files are created, opened, listed and deleted where the folder went, never in the folder now under the
// name, whose file of the same name is left alone. A folder under a file's name is neither opened nor
// deleted.
TEST_F(LogFolderTest, AHeldFolderIsReachedWhereverItWasMoved) {
    const stdfs::path folder = dir_ / "held";
    const stdfs::path moved = dir_ / "moved";
    stdfs::create_directory(folder);
    stdfs::permissions(folder, stdfs::perms::owner_all);
    plat::LogFolder* held = nullptr;
    plat::LogFolderRefusal refusal = plat::LogFolderRefusal::None;
    ASSERT_EQ(0u, plat::LogFolderOpen(folder.string().c_str(), held, refusal));
    struct Closer {
        plat::LogFolder* folder;
        ~Closer() { plat::LogFolderClose(folder); }
    } closer{held};
    const auto write = [&](const char* name, bool createNew, const std::string& text) -> unsigned {
        plat::FileHandle file = plat::kInvalidFile;
        if (const unsigned err = plat::LogFileOpen(held, name, createNew, file)) return err;
        size_t done = 0;
        const unsigned err = plat::FileWrite(file, text.data(), text.size(), done);
        plat::FileClose(file);
        return err;
    };
    ASSERT_EQ(0u, write("old.log", true, "old"));
    // Moving a folder that is held is allowed; one with a file open in it is not, on Windows.
    std::error_code ec;
    stdfs::rename(folder, moved, ec);
    ASSERT_FALSE(ec) << ec.message();
    stdfs::create_directory(folder);
    MakeFile(folder / "old.log", "another's");

    EXPECT_EQ(0u, write("new.log", true, "new"));
    EXPECT_EQ(0u, write("old.log", false, "+more"));
    EXPECT_EQ("new", Content(moved / "new.log"));
    EXPECT_EQ("old+more", Content(moved / "old.log"));
    EXPECT_EQ((std::vector<std::string>{"old.log"}), FileNames(folder)) << "a file went into the folder under the name";
    EXPECT_EQ("another's", Content(folder / "old.log"));

    std::vector<plat::LogFolderFile> listed;
    ASSERT_EQ(0u, plat::LogFolderList(held, listed));
    std::vector<std::string> names;
    for (const auto& f : listed) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"new.log", "old.log"}), names);

    const unsigned deleted = plat::LogFileDelete(held, "old.log");
    if (testsupport::RunningUnderWine()) {
        // Wine carries a deletion out by the name the folder was opened by, and here deletes nothing:
        // what counts is that the file now under that name is left alone.
        stdfs::remove(moved / "old.log");
    } else {
        EXPECT_EQ(0u, deleted);
        EXPECT_FALSE(stdfs::exists(moved / "old.log"));
    }
    EXPECT_EQ("another's", Content(folder / "old.log"));

    // A folder under a file's name is refused, and neither it nor anything else is left behind.
    stdfs::create_directory(moved / "sub.log");
    plat::FileHandle file = plat::kInvalidFile;
    EXPECT_NE(0u, plat::LogFileOpen(held, "sub.log", false, file));
    EXPECT_EQ(plat::kInvalidFile, file);
    EXPECT_NE(0u, plat::LogFileDelete(held, "sub.log"));
    EXPECT_TRUE(stdfs::is_directory(moved / "sub.log"));
    EXPECT_EQ((std::vector<std::string>{"new.log"}), FileNames(moved));
}

}  // namespace
