// Tests of the debug log's settings file: the defaults file written when none exists, the log folder
// rules, values out of range, the stream list, and files that are read but never rewritten.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/OsUtils.h"
#include "core/Paths.h"
#include "core/fsapi.h"
#include "log/CDebugLog.h"
#include "log/LogTestDir.h"
#include "support/FolderPlants.h"

namespace {

class LogSettingsTest : public logtest::LogTestDir {
protected:
    void SetUp() override {
        LogTestDir::SetUp();
        name_ = "settings-" + dir_.filename().string();  // unique among concurrent test processes
    }
    void TearDown() override {
        // Reading the settings makes the default log folder in the temporary folder.
        std::error_code ec;
        std::filesystem::remove_all(WideToUtf8(DefaultLogFolder()), ec);
        LogTestDir::TearDown();
    }

    std::filesystem::path SettingsFile() const { return dir_ / (name_ + ".log_settings.json"); }
    void WriteSettings(const std::string& text) const { MakeFile(SettingsFile(), text); }
    // A log that reads the settings file beside the test folder.
    std::unique_ptr<CDebugLog> MakeLog() const { return std::make_unique<CDebugLog>(Utf8ToWide(name_).c_str(), Dir()); }

    // The default log folder inside the temporary folder: its name carries the user's id where others
    // may write the temporary folder (POSIX).
    std::wstring DefaultLogFolder() const {
        const std::wstring temp = os::GetTempDir();
        return temp + Utf8ToWide(name_) + UserTag(std::filesystem::path(WideToUtf8(temp))) + L".logs";
    }
    static std::wstring UserTag(const std::filesystem::path& parent) {
#if defined(_WIN32)
        (void)parent;
        return std::wstring();
#else
        const auto perms = std::filesystem::status(parent).permissions();
        if ((perms & std::filesystem::perms::others_write) == std::filesystem::perms::none) return std::wstring();
        return L"-" + Utf8ToWide(testsupport::UserIdText());
#endif
    }

    std::string name_;
};

TEST_F(LogSettingsTest, MissingFileIsWrittenWithTheDefaultsAndReadBack) {
    const std::wstring temp = os::GetTempDir();
    const std::wstring expectedFolder = DefaultLogFolder();
    {
        auto log = MakeLog();
        EXPECT_EQ(expectedFolder, log->GetLogFolder());
        EXPECT_TRUE(std::filesystem::is_directory(WideToUtf8(expectedFolder)));
        EXPECT_EQ(1048576u, log->GetSegmentSize());
        EXPECT_EQ(2u, log->GetLoggingLevel());
        EXPECT_EQ(10000u, log->GetEntriesPerMinute());
        ASSERT_EQ(1u, log->GetLogStates().size());
        EXPECT_EQ(L"TestLogStreamId", log->GetLogStates()[0].name);
        EXPECT_FALSE(log->GetLogStates()[0].state);
    }
    std::string escapedTemp;
    for (char c : WideToUtf8(temp)) {
        if (c == '/' || c == '\\') escapedTemp += '\\';
        escapedTemp += c;
    }
    EXPECT_EQ("{\"EntriesPerMinute\":10000,\"LogFolderPath\":\"" + escapedTemp +
                  "\",\"LogSegmentSize\":1048576,\"LogStates\":[{\"TestLogStreamId\":false}],\"LoggingLevel\":2,"
                  "\"MaxDaysKeepAlive\":30,\"ThreadIdLogging\":true,\"TimeLogging\":true,\"TotalBytesLimit\":31457280,"
                  "\"UseFilesFilter\":true,\"WriteToDisk\":true}",
              Content(SettingsFile()));
    std::error_code ec;
    std::filesystem::remove_all(WideToUtf8(expectedFolder), ec);
}

TEST_F(LogSettingsTest, LogsCreatedTogetherAllReadTheWholeDefaultsFile) {
    const std::wstring expectedFolder = DefaultLogFolder();
    std::vector<std::wstring> folders(8);
    {
        std::vector<std::unique_ptr<CDebugLog>> logs(folders.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < folders.size(); ++i)
            threads.emplace_back([&, i] {
                logs[i] = MakeLog();
                folders[i] = logs[i]->GetLogFolder();
            });
        for (auto& t : threads) t.join();
    }
    for (const auto& folder : folders) EXPECT_EQ(expectedFolder, folder);
    EXPECT_EQ((std::vector<std::string>{name_ + ".log_settings.json"}), FileNames(dir_));  // no leftovers
    std::error_code ec;
    std::filesystem::remove_all(WideToUtf8(expectedFolder), ec);
}

// A file held open for writing by another user of it (on Windows, a move that checks whether the
// settings are already in place does that) is still read, not replaced by the built-in defaults.
TEST_F(LogSettingsTest, SettingsHeldOpenForWritingAreStillRead) {
    WriteSettings("{\"LoggingLevel\":5,\"WriteToDisk\":false}");
    fs::FilePtr holder(fs::GetFS()->Open(WideToUtf8(SettingsFile().wstring()).c_str(),
                                         fs::OpenMode::Write | fs::OpenMode::MustExist | fs::OpenMode::ShareReadWrite));
    ASSERT_TRUE(holder);
    auto log = MakeLog();
    EXPECT_EQ(5u, log->GetLoggingLevel());
    EXPECT_EQ(DefaultLogFolder(), log->GetLogFolder());
    holder.Reset();
    std::error_code ec;
    std::filesystem::remove_all(WideToUtf8(log->GetLogFolder()), ec);
}

// Two users of one machine each get a log folder of their own: where others may write the folder the log
// folder is made in (a shared temporary folder), the log folder's name carries the user's id; elsewhere
// it is the log's name alone. The folder is made readable by its user alone. Windows keeps the name.
TEST_F(LogSettingsTest, LogFolderNameCarriesTheUserWhereOthersMayWriteItsParent) {
    using P = std::filesystem::perms;
    struct Case {
        const char* name;
        P perms;
        bool tagged;
    };
    const Case cases[] = {
        {"shared", P::all | P::sticky_bit, true},
        {"private", P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path parent = dir_ / c.name;
        std::filesystem::create_directory(parent);
        std::filesystem::permissions(parent, c.perms);
        WriteSettings("{\"LogFolderPath\":\"" + JsonString(parent.string()) + "\"}");
        auto log = MakeLog();
#if defined(_WIN32)
        const std::wstring tag;
#else
        const std::wstring tag = c.tagged ? L"-" + Utf8ToWide(testsupport::UserIdText()) : std::wstring();
#endif
        const std::wstring expected =
            Utf8ToWide(parent.string()) + fs::GetPathSeparator() + Utf8ToWide(name_) + tag + L".logs";
        EXPECT_EQ(expected, log->GetLogFolder());
        ASSERT_TRUE(std::filesystem::is_directory(WideToUtf8(expected)));
#if !defined(_WIN32)
        EXPECT_EQ(P::owner_all, std::filesystem::status(WideToUtf8(expected)).permissions() & P::all);
#endif
        log.reset();
        std::filesystem::permissions(parent, P::owner_all);
    }
}

#if defined(_WIN32)
std::string ForwardSlashes(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}
#endif

TEST_F(LogSettingsTest, LogFolderRules) {
    std::filesystem::create_directory(dir_ / "logs");
    const std::string abs = (dir_ / "abs").string();
    std::filesystem::create_directory(abs);
    const std::wstring logs = Utf8ToWide(name_) + L".logs";
    const std::wstring sep(1, fs::GetPathSeparator());
    struct Case {
        std::string folder;  // the JSON string's content, unescaped
        std::wstring expected;
        bool created;
    };
    const Case cases[] = {
        {"", Dir() + sep + logs, true},                      // the application folder itself
        {".", Dir() + sep + logs, true},                     //
        {"logs", Dir() + sep + L"logs" + sep + logs, true},  // inside the application folder
        {"missing/deeper", Dir() + sep + L"missing" + sep + L"deeper" + sep + logs, false},  // one level is made
        {abs, Utf8ToWide(abs) + sep + logs, true},                                           // absolute
        {abs + "/./x/../", Utf8ToWide(abs) + sep + logs, true},                              // normalised
#if defined(_WIN32)
        {ForwardSlashes(abs), Utf8ToWide(abs) + sep + logs, true},  // a drive with "/" separators
#endif
    };
    for (const auto& c : cases) {
        WriteSettings("{\"LogFolderPath\":\"" + JsonString(c.folder) + "\",\"WriteToDisk\":false}");
        auto log = MakeLog();
        EXPECT_EQ(c.expected, log->GetLogFolder()) << c.folder;
        EXPECT_EQ(c.created, std::filesystem::is_directory(WideToUtf8(c.expected))) << c.folder;
    }
}

TEST_F(LogSettingsTest, ValuesOfOtherTypesOrOutOfRangeTakeTheirDefaults) {
    WriteSettings("{\"LogFolderPath\":\"" + JsonString(dir_.string()) +
                  "\",\"WriteToDisk\":0,\"LogSegmentSize\":-1,\"TotalBytesLimit\":\"big\",\"MaxDaysKeepAlive\":-1,"
                  "\"LoggingLevel\":-1,\"TimeLogging\":0,\"ThreadIdLogging\":null,\"UseFilesFilter\":2.5,"
                  "\"EntriesPerMinute\":4294967296,\"StackDumpInDebug\":1}");
    auto log = MakeLog();
    EXPECT_FALSE(log->IsWriteToDisk());
    EXPECT_EQ(UINT64_MAX, log->GetSegmentSize());  // never rotated by size
    EXPECT_TRUE(log->IsSegmented());
    EXPECT_EQ(31457280u, log->GetTotalBytesLimit());
    EXPECT_EQ(30u, log->GetMaxDays());
    EXPECT_EQ(0xFFFFFFFFu, log->GetLoggingLevel());
    EXPECT_FALSE(log->IsTimeLogging());
    EXPECT_FALSE(log->IsThreadIdLogging());
    EXPECT_TRUE(log->IsFilesFilter());
    EXPECT_EQ(10000u, log->GetEntriesPerMinute());
    EXPECT_TRUE(log->IsStackDumpInDebug());

    // Level -1 drops every LogWrite line, level 0 included; direct writes still pass.
    std::shared_ptr<IDebugLog> shared = std::move(log);
    logtest::RecordSink sink;
    shared->SetLogSink(&sink);
    LogWrite(shared, 0, L"dropped");
    shared->Write(L"direct");
    ASSERT_TRUE(sink.WaitForCount(1));
    shared->SetLogSink(nullptr);
    shared.reset();
    ASSERT_EQ(1u, sink.Count());
    EXPECT_EQ(L"direct\r\n", sink.Records()[0]);
}

TEST_F(LogSettingsTest, SegmentSizeZeroMeansOneFile) {
    WriteSettings("{\"WriteToDisk\":false,\"LogSegmentSize\":0}");
    EXPECT_FALSE(MakeLog()->IsSegmented());
}

TEST_F(LogSettingsTest, StreamListElements) {
    WriteSettings(
        "{\"WriteToDisk\":false,\"LogStates\":[{\"NetManager\":true},{\"a\":1,\"b\":2},5,{\"\":true},"
        "{\"X\":false},{\"X\":1},{\"Y\":\"on\"},{\"Z\":null}]}");
    auto log = MakeLog();
    const auto states = log->GetLogStates();
    std::map<std::wstring, bool> table;
    for (const auto& s : states) table[s.name] = s.state;
    EXPECT_EQ((std::map<std::wstring, bool>{
                  {L"NetManager", true}, {L"TestLogStreamId", false}, {L"X", true}, {L"Y", false}, {L"Z", false}}),
              table);
    EXPECT_TRUE(log->IsLogEnabled(L"NetManager"));
    EXPECT_EQ(IDebugLog::Off, log->GetLogStreamState(L"TestLogStreamId"));
}

TEST_F(LogSettingsTest, ExistingFilesAreNeverRewritten) {
    const std::string cases[] = {
        "\xEF\xBB\xBF{\"WriteToDisk\":false,\"LoggingLevel\":4}",  // byte-order mark
        "{\"WriteToDisk\":false,\"LoggingLevel\":4,",              // syntax error
        "{\"LoggingLevel\":4}",                                    // keys missing
        "[1,2,3]",                                                 // not an object
    };
    const unsigned expectedLevel[] = {4, 2, 4, 2};
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Log files of the keys-missing case go to the test folder rather than the temporary folder.
        std::string text = cases[i];
        WriteSettings(text);
        {
            auto log = MakeLog();
            EXPECT_EQ(expectedLevel[i], log->GetLoggingLevel()) << i;
            EXPECT_EQ(30u, log->GetMaxDays()) << i;
        }
        EXPECT_EQ(text, Content(SettingsFile())) << i;
        std::error_code ec;
        std::filesystem::remove_all(WideToUtf8(DefaultLogFolder()), ec);
    }
}

TEST_F(LogSettingsTest, MakeLogFolderAbsolute) {
    DebugLogSettings settings;
    settings.writeToDisk = false;
    settings.synchronous = true;
    const struct {
        std::wstring folder;
        std::wstring expected;
    } cases[] = {
        {L"", Dir()},
        {L".", Dir()},
        {L"./", Dir()},
#if defined(_WIN32)
        {L"sub/", Dir() + L"\\sub"},
        {L"a/../b", Dir() + L"\\b"},
        {L"x", Dir() + L"\\x"},
        {L"/var/x/", L"\\var\\x"},                       // rooted on the current drive
        {L"D:/x", L"D:\\x"},                             // a drive letter, "/" separators
        {L"d:", L"d:"},                                  //
        {L"\\\\srv\\share\\x\\", L"\\\\srv\\share\\x"},  // UNC
#else
        {L"sub/", Dir() + L"/sub"},
        {L"a/../b", Dir() + L"/b"},
        {L"/var/x/", L"/var/x"},
#endif
    };
    for (const auto& c : cases) {
        settings.folderPath = c.folder;
        CDebugLog log(settings, Dir());
        EXPECT_EQ(c.expected, log.GetLogFolder()) << WideToUtf8(c.folder);
#if defined(_WIN32)
        EXPECT_EQ(L"sdk-kestrune-468d.dll", log.GetLogName());
#else
        EXPECT_EQ(L"libsdk-kestrune-468d.so", log.GetLogName());
#endif
    }
}

}  // namespace
