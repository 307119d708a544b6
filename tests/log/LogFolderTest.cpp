// Tests of the log folder's checks: a link at the log folder, a folder others may write and a folder of
// another user are refused (nothing written, listed or deleted there, the lines counted as lost, the cause
// told once on standard error), the log comes back once the folder is acceptable, the folder is made
// readable by its user alone, and the folder held open keeps a swap of its name from redirecting the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/StrUtils.h"
#include "core/TimeUtils.h"
#include "log/CDebugLog.h"
#include "log/LogTestDir.h"
#include "support/FakeClock.h"
#include "support/FolderPlants.h"

namespace {

namespace stdfs = std::filesystem;
using logtest::RecordSink;

const char kBeginLine[] = "------------------------<<< BEGIN LOG >>>------------------------";

class LogFolderTest : public logtest::LogTestDir {
protected:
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
// makes its own, readable by its user alone, and tells there what was lost.
TEST_F(LogFolderTest, PlantedLogFolderIsRefused) {
    enum class Plant { Link, OthersWrite, OthersWriteNotGroup, GroupWrite, OtherOwner };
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
    };
    // A failed assertion ends its case alone.
    const auto run = [&](const Case& c) {
#if defined(_WIN32)
        // Windows decides access by access lists, not by owners and mode bits: only links are refused.
        if (c.plant != Plant::Link) return;
#endif
        if (c.plant == Plant::OtherOwner && !testsupport::CanChangeOwner()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": only root can give a folder to another user\n";
            return;
        }
        testsupport::FakeClock clock;
        const stdfs::path parent = dir_ / ("planted-" + std::to_string(&c - cases));
        const stdfs::path folder = parent / "files.logs";
        const stdfs::path target = parent / "target";  // where a link points
        stdfs::create_directory(parent);
        stdfs::path planted = folder;  // the folder that holds the old segments
        if (c.plant == Plant::Link) {
            stdfs::create_directory(target);
            if (!testsupport::MakeFolderLink(target, folder)) {
#if defined(_WIN32)
                // Wine makes no junctions (the request is not supported there).
                std::cout << "[ SKIPPED  ] " << c.name << ": the system made no junction\n";
                return;
#else
                FAIL() << "no symbolic link could be made";
#endif
            }
            planted = target;
        } else {
            stdfs::create_directory(folder);
        }
        const auto oldNames = PlantOldSegments(planted);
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
                for (const auto& name : oldNames) ASSERT_TRUE(testsupport::ChangeOwner(folder / name, 4242));
                ASSERT_TRUE(testsupport::ChangeOwner(folder, 4242));
                break;
            default:
                break;
        }

        const std::string told = "debug log: refusing log folder " + folder.string() + ": " + c.cause;
        std::string stderrText;
        {
            testing::internal::CaptureStderr();
            CDebugLog log(Settings(folder));
            for (int i = 0; i < 3; ++i) log.Write(L"lost-" + std::to_wstring(i));
            CDebugLog::RetentionWorkItem(&log);
            // Tried again a second later, and refused again without being told again.
            clock.AdvanceMs(1000);
            log.Write(L"lost-3");
            clock.AdvanceMs(1000);
            log.Write(L"lost-4");
            CDebugLog::RetentionWorkItem(&log);
            stderrText = testing::internal::GetCapturedStderr();
            EXPECT_EQ(1u, Occurrences(stderrText, told)) << stderrText;
            EXPECT_EQ(oldNames, FileNames(planted)) << "written into or pruned in the planted folder";
            for (const auto& name : oldNames) EXPECT_EQ("planted " + name, Content(planted / name));

            // The planted folder goes; the log makes its own and writes there again.
            std::error_code removed;
            if (c.plant == Plant::Link) {
                stdfs::remove(folder, removed);
            } else {
                stdfs::remove_all(folder, removed);
            }
            ASSERT_FALSE(removed) << removed.message();
            clock.AdvanceMs(1000);
            log.Write(L"back");
        }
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
        if (c.plant == Plant::Link) {
            EXPECT_EQ(oldNames, FileNames(target));
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// After the log opened its folder, the folder's name is made to stand for another folder through a link.
// Moved away, the folder the log holds still takes the next segment, and the link's target gets nothing;
// removed, the folder is taken anew by name, the link refused (told on standard error and to the sink) and
// the lines counted as lost. Retention, which opens the folder by name, prunes nothing through the link.
TEST_F(LogFolderTest, FolderSwappedForALinkWhileTheLogRuns) {
#if defined(_WIN32)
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
        if (c.movedAway) {
            EXPECT_EQ(0u, Occurrences(stderrText, told)) << stderrText;
            const auto names = FileNames(moved);
            ASSERT_EQ(2u, names.size());
            const auto body = Body(moved / names[1]);
            ASSERT_FALSE(body.empty());
            EXPECT_EQ("third", body[0]);
        } else {
            EXPECT_EQ(1u, Occurrences(stderrText, told)) << stderrText;
            const auto records = sink.Records();
            EXPECT_EQ(1, std::count_if(records.begin(), records.end(), [&](const std::wstring& r) {
                          return r.find(Utf8ToWide(told)) != std::wstring::npos;
                      }));
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

}  // namespace
