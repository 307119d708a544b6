// Tests of the debug log writer: record format, trailing NULs, the per-minute limit in both modes, the
// sink, raw and second-family writes, draining on destruction, rotation requests and sinks that write
// into a log, the writer's wake-up and a full disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/StrUtils.h"
#include "core/Threads.h"
#include "log/CDebugLog.h"
#include "log/LogTestDir.h"
#include "platform/ProcessEnd.h"
#include "platform/Thread.h"
#include "support/ChildProcess.h"
#include "support/FakeClock.h"

namespace {

using logtest::RecordSink;

// The bytes of the files in a folder: what the log has put on a disk of its own.
uint64_t FolderBytes(const std::filesystem::path& folder) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const uint64_t size = entry.file_size(ec);
        if (!ec) total += size;
    }
    return total;
}

class CDebugLogTest : public logtest::LogTestDir {
protected:
    DebugLogSettings Settings(bool synchronous, bool toDisk) const {
        DebugLogSettings s;
        s.folderPath = Dir();
        s.logName = L"writer";
        s.synchronous = synchronous;
        s.writeToDisk = toDisk;
        return s;
    }
    // An asynchronous log on disk in a new subfolder of the test folder, with bare records (no time stamp
    // nor thread id) and no rate limit.
    DebugLogSettings BareSettings(const std::string& subfolder) const {
        const std::filesystem::path folder = dir_ / subfolder;
        std::filesystem::create_directory(folder);
        auto s = Settings(false, true);
        s.folderPath = Utf8ToWide(folder.string());
        s.timeLogging = false;
        s.threadIdLogging = false;
        s.entriesPerMinute = 0;
        return s;
    }
    // The lines of the one log file of a folder.
    static std::vector<std::string> OnlyFileLines(const std::filesystem::path& folder) {
        const auto names = FileNames(folder);
        EXPECT_EQ(1u, names.size());
        return names.empty() ? std::vector<std::string>() : Lines(Content(folder / names[0]));
    }
    // The lines after the header of the one log file of a folder.
    static std::vector<std::string> OnlyFileLinesAfterHeader(const std::filesystem::path& folder);
    // The content of the one log file of the test folder.
    std::string OnlyFile() const {
        const auto names = FileNames(dir_);
        EXPECT_EQ(1u, names.size());
        return names.empty() ? std::string() : Content(dir_ / names[0]);
    }
};

TEST_F(CDebugLogTest, RecordPrefixFollowsTheFlags) {
    struct Case {
        bool time;
        bool thread;
        const wchar_t* pattern;
    };
    const Case cases[] = {
        {true, true, L"\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} @ [0-9A-F]{8} @ hello\r\n"},
        {false, true, L"[0-9A-F]{8} @ hello\r\n"},
        {true, false, L"\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} @ hello\r\n"},
        {false, false, L"hello\r\n"},
    };
    for (const auto& c : cases) {
        auto s = Settings(true, false);
        s.timeLogging = c.time;
        s.threadIdLogging = c.thread;
        CDebugLog log(s);
        RecordSink sink;
        log.SetLogSink(&sink);
        log.Write(L"hello");
        ASSERT_EQ(1u, sink.Count());
        EXPECT_TRUE(std::regex_match(sink.Records()[0], std::wregex(c.pattern))) << WideToUtf8(sink.Records()[0]);
    }
    CDebugLog log(Settings(true, false));
    EXPECT_EQ(L"\r\n" + std::wstring(37, L' '), log.GetNewLine());
}

TEST_F(CDebugLogTest, TrailingNulsAreDroppedAndEmptyMessagesWriteNothing) {
    CDebugLog log(Settings(true, false));
    RecordSink sink;
    log.SetLogSink(&sink);
    log.Write(L"abc\0\0", 5);
    log.Write(L"\0\0", 2);
    log.Write(L"");
    log.Write(static_cast<const wchar_t*>(nullptr), 3);
    ASSERT_EQ(1u, sink.Count());
    EXPECT_EQ(L"abc\r\n", sink.Records()[0].substr(37));
}

TEST_F(CDebugLogTest, RateLimitQueuesTheNoticeAndReopensNextMinute) {
    testsupport::FakeClock clock;
    auto s = Settings(false, false);
    s.entriesPerMinute = 3;
    auto log = std::make_unique<CDebugLog>(s);
    RecordSink sink;
    log->SetLogSink(&sink);
    for (int i = 0; i < 5; ++i) log->Write(L"m" + std::to_wstring(i));
    ASSERT_TRUE(sink.WaitForCount(4));
    clock.Advance(std::chrono::seconds(60));
    log->Write(L"next minute");
    ASSERT_TRUE(sink.WaitForCount(5));
    log.reset();  // drains the queue
    std::vector<std::wstring> messages;
    for (const auto& r : sink.Records()) messages.push_back(r.substr(37, r.size() - 39));
    EXPECT_EQ((std::vector<std::wstring>{L"m0", L"m1", L"m2",
                                         L"*** Log writing process suspended, too many messages per minute ***",
                                         L"next minute"}),
              messages);
}

TEST_F(CDebugLogTest, SetEntriesPerMinuteZeroLetsEverythingThrough) {
    testsupport::FakeClock clock;
    auto s = Settings(false, false);
    s.entriesPerMinute = 1;
    auto log = std::make_unique<CDebugLog>(s);
    EXPECT_EQ(1u, log->SetEntriesPerMinute(0));
    RecordSink sink;
    log->SetLogSink(&sink);
    for (int i = 0; i < 50; ++i) log->Write(L"x");
    log.reset();
    EXPECT_EQ(50u, sink.Count());
}

TEST_F(CDebugLogTest, SynchronousModeIsNotRateLimited) {
    testsupport::FakeClock clock;
    auto s = Settings(true, true);
    s.entriesPerMinute = 1;
    s.timeLogging = false;
    s.threadIdLogging = false;
    {
        CDebugLog log(s);
        for (int i = 0; i < 5; ++i) log.Write(L"sync " + std::to_wstring(i));
    }
    const std::string text = OnlyFile();
    for (int i = 0; i < 5; ++i) EXPECT_NE(std::string::npos, text.find("sync " + std::to_string(i) + "\r\n")) << i;
    EXPECT_EQ(std::string::npos, text.find("suspended"));
}

TEST_F(CDebugLogTest, DestructionWritesEveryQueuedRecordThenTheTrailer) {
    auto s = Settings(false, true);
    s.timeLogging = false;
    s.threadIdLogging = false;
    s.entriesPerMinute = 0;
    {
        CDebugLog log(s);
        for (int i = 0; i < 2000; ++i) log.Write(L"queued " + std::to_wstring(i));
    }
    const auto lines = Lines(OnlyFile());
    ASSERT_GE(lines.size(), 2001u);
    EXPECT_EQ("-------------------------<<< END LOG >>>-------------------------", lines.back());
    for (int i = 0; i < 2000; ++i) EXPECT_EQ("queued " + std::to_string(i), lines[lines.size() - 2001 + i]);
}

TEST_F(CDebugLogTest, RawAndAuxiliaryWrites) {
    auto s = Settings(true, true);
    s.threadIdLogging = false;
    {
        CDebugLog log(s);
        RecordSink sink;
        log.SetLogSink(&sink);
        log.WriteRaw("raw \xC3\xA9 bytes", 12);
        log.WriteRaw(nullptr);
        log.WriteAux(L"aux text");
        log.WriteAux(std::string("aux narrow"));
        EXPECT_EQ(0u, sink.Count());  // neither family reaches the sink
        log.SetLogSink(nullptr);
    }
    const std::string text = OnlyFile();
    EXPECT_TRUE(std::regex_search(text, std::regex("\\d{2}\\.\\d{3} @ raw \xC3\xA9 bytes\r\n")));
    EXPECT_EQ(std::string::npos, text.find("aux"));
}

// A raw record larger than the log's reserved record buffer is written whole all the same, with its
// prefix (time stamp and thread id) and line end.
TEST_F(CDebugLogTest, RawRecordLargerThanTheReservedBuffer) {
    const std::string big = "big:" + std::string(100 * 1024, 'b') + ":end";
    {
        CDebugLog log(Settings(true, true));
        log.WriteRaw("small", 5);
        log.WriteRaw(big.data(), big.size());
    }
    const std::string text = OnlyFile();
    char id[16];
    std::snprintf(id, sizeof(id), "%08X @ ", plat::CurrentThreadId());
    EXPECT_TRUE(std::regex_search(text, std::regex("\\d{2}\\.\\d{3} @ " + std::string(id) + "small\r\n"))) << text;
    const size_t at = text.find("big:");
    ASSERT_NE(std::string::npos, at);
    EXPECT_EQ(0, text.compare(at, big.size() + 2, big + "\r\n"));
    ASSERT_GE(at, 37u);
    EXPECT_TRUE(std::regex_match(text.substr(at - 37, 37),
                                 std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} @ " + std::string(id))))
        << text.substr(at - 37, 37);

    CDebugLog noFile(Settings(true, false));
    noFile.WriteRaw("nowhere");  // no file open: nothing, no block
}

TEST_F(CDebugLogTest, FirstCheckReportsGoThroughTheLog) {
    CDebugLog log(Settings(true, false));
    RecordSink sink;
    log.SetLogSink(&sink);
    EXPECT_FALSE(log.SetLogStreamState(L"S", true));
    EXPECT_TRUE(log.IsLogEnabled(L"S"));
    EXPECT_EQ(IDebugLog::On, log.GetLogStreamState(L"S"));
    ASSERT_EQ(1u, sink.Count());
    EXPECT_NE(std::wstring::npos, sink.Records()[0].find(L"IsLogEnabled() check for log-id = \"S\"; logging is ON"));
}

TEST_F(CDebugLogTest, TwoRotationRequestsBeforeTheNextRecordRotateOnce) {
    testsupport::FakeClock clock;
    auto s = Settings(true, true);
    std::atomic<int> files{0};
    s.newFileCallback = [&files] { ++files; };
    CDebugLog log(s);
    EXPECT_EQ(1, files.load());
    const std::wstring first = log.GetLogFilePath();
    EXPECT_EQ(first, log.RotateLogFile());
    EXPECT_EQ(first, log.RotateLogFile());
    log.Write(L"after");
    EXPECT_EQ(2, files.load());
    EXPECT_NE(first, log.GetLogFilePath());
    EXPECT_EQ(2u, FileNames(dir_).size());
}

TEST_F(CDebugLogTest, AsynchronousRotationRequestOpensANewFile) {
    auto s = Settings(false, true);
    std::atomic<int> files{0};
    s.newFileCallback = [&files] { ++files; };
    CDebugLog log(s);
    for (int i = 0; i < 1000 && log.GetLogFilePath().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::wstring first = log.GetLogFilePath();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, log.RotateLogFile());
    for (int i = 0; i < 2000 && files.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(2, files.load());
}

// A sink that holds the writer thread inside the first record (or the first that holds a given text)
// until it is released: a writer stuck in a write, with the write's lock held.
class StuckSink : public ILogSink {
public:
    StuckSink() = default;
    explicit StuckSink(std::wstring at) : at_(std::move(at)) {}
    void OnLogRecord(const std::wstring& record) override {
        if (record.find(at_) == std::wstring::npos) return;
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    const std::wstring at_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// Releases a stuck sink when it goes.
struct SinkReleaser {
    StuckSink& sink;
    ~SinkReleaser() { sink.Release(); }
};

// Sets `released` under the mutex and wakes its waiters as the scope ends, so that a failed check never
// leaves the log's writer held in a test hook that waits for it.
struct ReleaseOnExit {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& released;
    ~ReleaseOnExit() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// A rotation requested right after a line closes the file after that line: every line queued before the
// request is in the file that the rotation closes, and the new file holds none of them, whether the writer
// sleeps when the line comes (and the request is made before it wakes), is in the middle of a long queue
// that ends with the line, or is held in a record before the line.
TEST_F(CDebugLogTest, ARequestedRotationClosesTheFileAfterEveryLineBeforeIt) {
    enum class Writer { Asleep, InTheQueue, HeldBefore };
    struct Case {
        const char* name;
        Writer writer;
    };
    const Case cases[] = {
        {"a short line, the writer asleep", Writer::Asleep},
        {"the last line of a long queue, the writer in the middle of it", Writer::InTheQueue},
        {"a line after a record that holds the writer", Writer::HeldBefore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeClock clock;  // the files' names, one millisecond apart, sort in their order of opening
        const std::filesystem::path folder = dir_ / ("rotate-" + std::to_string(&c - cases));
        auto s = BareSettings(folder.filename().string());
        s.writerWaitMs = 600000;  // asleep means asleep until a line or a request wakes it
        std::mutex mutex;
        std::condition_variable opened;
        int files = 0;
        s.newFileCallback = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            ++files;
            opened.notify_all();
        };
        CDebugLog* self = nullptr;
        bool rotateOnWake = false;  // the next host to wake the writer requests a rotation first
        s.beforeWake = [&] {
            if (!std::exchange(rotateOnWake, false)) return;
            self->RotateLogFile();
        };
        // Lines of 1000 characters: the queue takes several of the writer's batches.
        std::vector<std::wstring> before;
        if (c.writer == Writer::InTheQueue)
            for (int i = 0; i < 300; ++i) before.push_back(Format(L"queued-%d ", i) + std::wstring(1000, L'q'));
        if (c.writer == Writer::HeldBefore) before.push_back(L"held");
        before.push_back(L"line");
        StuckSink stuck(c.writer == Writer::InTheQueue ? L"queued-5 " : L"held");
        {
            CDebugLog log(s);
            SinkReleaser releaser{stuck};
            self = &log;
            log.SetLogSink(&stuck);
            if (c.writer == Writer::Asleep) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!log.WriterIdle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                ASSERT_TRUE(log.WriterIdle());
                rotateOnWake = true;
                log.Write(before.back());
                ASSERT_FALSE(rotateOnWake) << "the line did not wake the writer";
            } else {
                for (size_t i = 0; i + 1 < before.size(); ++i) log.Write(before[i]);
                // The record before the line holds the writer before the line comes.
                if (c.writer == Writer::HeldBefore) {
                    ASSERT_TRUE(stuck.WaitEntered());
                }
                log.Write(before.back());
                ASSERT_TRUE(stuck.WaitEntered());
                log.RotateLogFile();
                stuck.Release();
            }
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(opened.wait_for(lock, std::chrono::seconds(10), [&] { return files >= 2; }));
        }
        const auto names = FileNames(folder);
        ASSERT_EQ(2u, names.size());
        // Compared by their first words, so that a failure stays readable.
        const auto brief = [](const std::string& line) { return line.substr(0, line.find(' ')); };
        std::vector<std::string> whole;
        std::vector<std::string> wanted;
        for (const std::wstring& line : before) {
            whole.push_back(WideToUtf8(line));
            wanted.push_back(brief(whole.back()));
        }
        // The lines from before the request that a file holds, in its order.
        const auto linesBefore = [&](const std::string& name) {
            std::vector<std::string> found;
            for (const std::string& line : Lines(Content(folder / name)))
                if (std::find(whole.begin(), whole.end(), line) != whole.end()) found.push_back(brief(line));
            return found;
        };
        EXPECT_EQ(wanted, linesBefore(names[0]));
        EXPECT_EQ(std::vector<std::string>{}, linesBefore(names[1]));
    }
}

// At the process's end the records still queued are written once. A writer stuck in a record while the
// other threads run keeps them (the end waits only for its bound) and writes each once when it goes on;
// once the system has ended every other thread, the end writes them all at once, the record the writer
// was in the middle of included, unless the writer, still running, finishes that record within the
// bound: then the writer writes it and the end the others. A record written after the end (by a static object's
// destructor) goes into the file at once when the end wrote the queue, and is queued for the writer when it did not.
TEST_F(CDebugLogTest, ProcessEndWritesTheQueuedRecordsOnce) {
    struct Case {
        unsigned waitMs;
        bool othersEnded;
        bool writerHeld;             // the writer stays in the first record until the end has run
        bool releasedInEnd = false;  // the writer goes on while the end waits
    };
    const Case cases[] = {{200, false, true}, {0, false, true},    {0, true, true},
                          {200, true, true},  {200, false, false}, {10000, true, true, true}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        const std::string folder = "case" + std::to_string(index++);
        const DebugLogSettings s = BareSettings(folder);
        // Torn down in this order whatever happens: the sink releases the writer, the log joins it, and
        // only then the sink goes.
        StuckSink sink;
        auto log = std::make_unique<CDebugLog>(s);
        SinkReleaser releaser{sink};
        log->SetLogSink(&sink);
        log->Write(L"first");
        ASSERT_TRUE(sink.WaitEntered());
        log->Write(L"second");
        log->Write(L"third");
        if (!c.writerHeld) sink.Release();

        std::thread releasing;
        if (c.releasedInEnd)
            releasing = std::thread([&sink] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                sink.Release();
            });
        log->WriteQueuedAtProcessEnd(c.waitMs, c.othersEnded);
        log->WriteQueuedAtProcessEnd(c.waitMs, c.othersEnded);  // once only
        if (releasing.joinable()) releasing.join();
        log->Write(L"fourth");
        const std::vector<std::string> all{"first", "second", "third", "fourth"};
        auto lines = OnlyFileLines(dir_ / folder);
        const auto written = [&lines, &all] {
            std::vector<std::string> records;
            for (const auto& line : lines)
                if (std::find(all.begin(), all.end(), line) != all.end()) records.push_back(line);
            return records;
        };
        if (c.othersEnded && !c.releasedInEnd) {
            // The writer counts as ended: what it goes on to write afterwards is not looked at.
            EXPECT_EQ(all, written());
            sink.Release();
            continue;
        }
        EXPECT_EQ(c.writerHeld && !c.releasedInEnd ? std::vector<std::string>{} : all, written());
        sink.Release();
        log.reset();
        lines = OnlyFileLines(dir_ / folder);
        EXPECT_EQ(all, written());
    }
}

// Records reach the file as the text conversion writes them and in their order, whatever their size and
// characters, through the writer (which gathers records into few writes) and through the process's end
// (which takes the queue, here with the writer held in the record before them).
TEST_F(CDebugLogTest, RecordsKeepTheirTextAndOrderWhateverTheirSizeAndPath) {
    const std::vector<std::wstring> texts = {
        L"plain",
        L"caf\u00e9 \u20ac \u4e2d",
        std::wstring(L"pair ") +
            (sizeof(wchar_t) == 2 ? std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)} : std::wstring{wchar_t(0x1F600)}),
        std::wstring(L"lone ") + wchar_t(0xD800),
        std::wstring(20000, L'x'),  // larger than a batch of the writer
        std::wstring(70000, L'y'),  // larger than a piece of the end's writing
        // Larger than a piece of the end's writing too, with a pair across the pieces' border (16-bit
        // units) or characters of four bytes (32-bit units).
        L"pairs: " +
            [] {
                std::wstring pairs;
                for (int i = 0; i < 70000; ++i)
                    pairs += sizeof(wchar_t) == 2 ? std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}
                                                  : std::wstring{wchar_t(0x1F600)};
                return pairs;
            }(),
        L"after",
    };
    std::vector<std::string> expected;
    for (const std::wstring& t : texts) expected.push_back(WideToUtf8(t));
    for (const bool atEnd : {false, true}) {
        SCOPED_TRACE(atEnd);
        const std::string folder = atEnd ? "end" : "writer";
        StuckSink sink;
        auto log = std::make_unique<CDebugLog>(BareSettings(folder));
        SinkReleaser releaser{sink};
        std::vector<std::string> want = expected;
        if (atEnd) {
            log->SetLogSink(&sink);
            log->Write(L"held");
            ASSERT_TRUE(sink.WaitEntered());
            want.insert(want.begin(), "held");
        }
        for (const std::wstring& t : texts) log->Write(t);
        if (atEnd) log->WriteQueuedAtProcessEnd(0, true);
        std::vector<std::string> lines = OnlyFileLines(dir_ / folder);
        if (!atEnd) {
            log.reset();
            lines = OnlyFileLines(dir_ / folder);
        }
        // Compared by a short form (length and beginning), so that a failure stays readable.
        const auto brief = [](const std::string& text) {
            return std::to_string(text.size()) + ":" + text.substr(0, 12);
        };
        std::vector<std::string> records;
        for (const std::string& line : lines)
            if (std::find(want.begin(), want.end(), line) != want.end()) records.push_back(brief(line));
        std::vector<std::string> wanted;
        for (const std::string& text : want) wanted.push_back(brief(text));
        EXPECT_EQ(wanted, records);
        sink.Release();
    }
}

// The characters of UTF-8 text: every byte but a continuation byte begins one.
size_t Characters(const std::string& text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }));
}

// A line too long for the queue is cut to fit and ends with a note of how many characters were cut off;
// a line that just fits is whole. The cut never parts a surrogate pair (16-bit units): what is kept is
// the line's own beginning, and with the count cut it makes up the whole line.
TEST_F(CDebugLogTest, ALineCutToFitSaysHowManyCharactersWereCut) {
    const size_t most = LogRecordStore::MostTextUnits(0);  // bare records: no prefix
    const std::wstring pair =
        sizeof(wchar_t) == 2 ? std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)} : std::wstring{wchar_t(0x1F600)};
    // Each case's text begins with its tag; pairs begin at an even or an odd unit, so that with 16-bit
    // units one of the two has a pair across the place where the line is cut.
    const auto filled = [](const std::wstring& tag, size_t units, wchar_t fill) {
        return tag + std::wstring(units - tag.size(), fill);
    };
    const auto pairs = [&pair, most](const std::wstring& tag) {
        std::wstring text = tag;
        while (text.size() < most + 100) text += pair;
        return text;
    };
    struct Case {
        const char* name;
        std::wstring text;
        bool cut;
    };
    const Case cases[] = {
        {"just fitting", filled(L"c0 ", most, L'j'), false},  // the longest line a record holds
        {"one over", filled(L"c1 ", most + 1, L'o'), true},
        {"far over", filled(L"c2 ", 1000000, L'f'), true},
        {"pairs from an odd unit", pairs(L"c3 "), true},
        {"pairs from an even unit", pairs(L"c4  "), true},  // a tag of four units
    };
    auto s = BareSettings("cut");
    s.segmentSize = 0;
    {
        CDebugLog log(s);
        for (const Case& c : cases) log.Write(c.text);
    }
    const std::vector<std::string> lines = OnlyFileLines(dir_ / "cut");
    const auto check = [&lines, most](const Case& c) {
        const std::string whole = WideToUtf8(c.text);
        const std::string tag = whole.substr(0, 3);
        const auto line = std::find_if(lines.begin(), lines.end(),
                                       [&tag](const std::string& l) { return l.compare(0, tag.size(), tag) == 0; });
        ASSERT_NE(lines.end(), line);
        const std::string noteStart = " [cut: ";
        const std::string noteEnd = " characters]";
        const size_t at = line->rfind(noteStart);
        if (!c.cut) {
            EXPECT_EQ(std::string::npos, at);
            EXPECT_TRUE(*line == whole) << line->size() << " bytes of " << whole.size();
            return;
        }
        ASSERT_NE(std::string::npos, at) << line->substr(line->size() - std::min<size_t>(line->size(), 40));
        ASSERT_GE(line->size(), noteEnd.size());
        ASSERT_EQ(noteEnd, line->substr(line->size() - noteEnd.size()));
        const std::string count =
            line->substr(at + noteStart.size(), line->size() - noteEnd.size() - at - noteStart.size());
        ASSERT_TRUE(!count.empty() && std::all_of(count.begin(), count.end(), [](char d) {
            return d >= '0' && d <= '9';
        })) << count;
        const std::string kept = line->substr(0, at);
        EXPECT_EQ(0, whole.compare(0, kept.size(), kept)) << "the kept text is not the line's beginning";
        EXPECT_EQ(Characters(whole), Characters(kept) + std::stoul(count));
        // The note takes the place of text: the line with it is as long as a record holds, or a little less.
        const size_t units = Utf8ToWide(*line).size();
        EXPECT_LE(units, most);
        EXPECT_GE(units + 24, most);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// A slow writer: the sink holds each record for a while until it is told to go fast.
class SlowSink : public ILogSink {
public:
    void OnLogRecord(const std::wstring& record) override {
        (void)record;
        if (slow_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    void GoFast() { slow_ = false; }

private:
    std::atomic<bool> slow_{true};
};

// The numbers of the records "<caller> <n>" in a file's lines, per caller, in the file's order.
std::map<std::string, std::vector<long>> NumbersByCaller(const std::vector<std::string>& lines) {
    std::map<std::string, std::vector<long>> numbers;
    for (const std::string& line : lines) {
        const size_t blank = line.find(' ');
        if (blank == std::string::npos || line.find_first_not_of("0123456789", blank + 1) != std::string::npos)
            continue;
        numbers[line.substr(0, blank)].push_back(std::stol(line.substr(blank + 1)));
    }
    return numbers;
}

// Writer threads still write while the process ends, and the log's writer is slow: the end waits only
// for the record being written, takes the rest of the queue and writes it, so when it returns the file
// holds every record written before it began, each once and in each thread's order, with the records
// that the other threads write meanwhile after them.
TEST_F(CDebugLogTest, ProcessEndWaitsOnlyForTheRecordBeingWritten) {
    constexpr int kThreads = 3;
    constexpr long kMainRecords = 200;  // 4 s of the slow writer's work, twice the end's bound
    SlowSink sink;
    auto log = std::make_unique<CDebugLog>(BareSettings("slow"));
    log->SetLogSink(&sink);
    std::atomic<bool> stop{false};
    std::atomic<long> written[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (long i = 0; !stop.load(); ++i) {
                log->Write(L"t" + std::to_wstring(t) + L" " + std::to_wstring(i));
                written[t].store(i + 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (long i = 0; i < kMainRecords; ++i) log->Write(L"m " + std::to_wstring(i));
    long before[kThreads];
    for (int t = 0; t < kThreads; ++t) before[t] = written[t].load();

    log->WriteQueuedAtProcessEnd(2000, false);
    stop = true;
    for (auto& thread : threads) thread.join();
    auto numbers = NumbersByCaller(OnlyFileLines(dir_ / "slow"));
    sink.GoFast();
    log.reset();

    std::vector<long> expected(kMainRecords);
    for (long i = 0; i < kMainRecords; ++i) expected[i] = i;
    EXPECT_EQ(expected.size(), numbers["m"].size());
    EXPECT_EQ(expected, numbers["m"]);
    for (int t = 0; t < kThreads; ++t) {
        const std::vector<long>& mine = numbers["t" + std::to_string(t)];
        EXPECT_LE(before[t], static_cast<long>(mine.size())) << t;
        for (size_t i = 0; i < mine.size(); ++i) {
            ASSERT_EQ(static_cast<long>(i), mine[i]) << t;
        }
    }
}

// Once the system has ended the other threads, the end writes the queue without the write lock (the
// writer, stopped in a record, holds it). A thread that the system has not stopped yet and that goes on
// writing keeps its lines in order: a line it writes after the end took the queue waits until the end
// has written the queue.
TEST_F(CDebugLogTest, AThreadStillRunningAtTheEndKeepsItsOrder) {
    constexpr long kQueued = 20000;
    constexpr long kAfter = 100;
    StuckSink sink;
    auto log = std::make_unique<CDebugLog>(BareSettings("running"));
    SinkReleaser releaser{sink};
    log->SetLogSink(&sink);
    log->Write(L"held");
    ASSERT_TRUE(sink.WaitEntered());
    std::atomic<long> written{0};
    std::atomic<bool> stop{false};
    std::thread thread([&] {
        for (long i = 0; !stop.load(); ++i) {
            log->Write(L"t " + std::to_wstring(i));
            written.store(i + 1);
        }
    });
    while (written.load() < kQueued) std::this_thread::yield();
    log->WriteQueuedAtProcessEnd(0, true);
    const long atEnd = written.load();
    while (written.load() < atEnd + kAfter) std::this_thread::yield();
    stop = true;
    thread.join();
    auto numbers = NumbersByCaller(OnlyFileLines(dir_ / "running"));
    sink.Release();

    const std::vector<long>& mine = numbers["t"];
    EXPECT_LE(atEnd + kAfter, static_cast<long>(mine.size()));
    for (size_t i = 0; i < mine.size(); ++i) {
        ASSERT_EQ(static_cast<long>(i), mine[i]);
    }
}

// The log whose queued records the process-end handler of the fork test writes, and the handler's bound,
// far longer than the test gives the child to end.
CDebugLog* g_processEndLog = nullptr;
constexpr unsigned kForkTestEndWaitMs = 60000;

void WriteProcessEndLog(plat::ProcessEnd how) noexcept {
    (void)how;
    if (g_processEndLog != nullptr) g_processEndLog->WriteQueuedAtProcessEnd(kForkTestEndWaitMs, false);
}

// A process made by fork() without exec that calls exit() neither writes the records that its copy of
// the parent's log queue holds (the parent's writer writes each once) nor waits for the writer, which
// stayed in the parent: held in a record there, it would hold the child's end for the handler's bound.
// What the child writes itself does not reach the parent's file either.
TEST_F(CDebugLogTest, AForkedChildThatExitsWritesNothingOfItsParentsLog) {
    if (!testsupport::kCanFork) GTEST_SKIP() << "no fork() on this system";
#if defined(__SANITIZE_ADDRESS__)
    // The leak check at the child's exit stops threads that were not copied into it, and now and then
    // stalls past the wait or reports what the parent's threads were using at the fork.
    GTEST_SKIP() << "the leak check at a forked child's exit is unreliable";
#endif
    constexpr int kLines = 1000;
    for (const bool writerHeld : {true, false}) {
        SCOPED_TRACE(writerHeld);
        const std::string folder = writerHeld ? "held" : "free";
        StuckSink sink;
        auto log = std::make_unique<CDebugLog>(BareSettings(folder));
        SinkReleaser releaser{sink};
        struct EndHandler {
            explicit EndHandler(CDebugLog* log) {
                g_processEndLog = log;
                (void)plat::SetProcessEndHandler(&WriteProcessEndLog);
            }
            ~EndHandler() {
                (void)plat::SetProcessEndHandler(nullptr);
                g_processEndLog = nullptr;
            }
        } endHandler(log.get());
        std::vector<std::string> expected;
        if (writerHeld) {
            log->SetLogSink(&sink);
            log->Write(L"line held");
            ASSERT_TRUE(sink.WaitEntered());
            expected.push_back("line held");
        }
        for (int i = 0; i < kLines; ++i) {
            log->Write(L"line " + std::to_wstring(i));
            expected.push_back("line " + std::to_string(i));
        }
        // The child's own lines go nowhere: the file is its parent's.
        testsupport::ChildProcess child(testsupport::ForkThenExit{3, [&log] {
                                                                      log->Write(L"line of the child");
                                                                      log->WriteRaw("line of the child, raw");
                                                                  }});
        EXPECT_EQ(3, child.Wait(std::chrono::seconds(10)));
        sink.Release();
        log.reset();
        std::vector<std::string> lines = OnlyFileLines(dir_ / folder);
        lines.erase(
            std::remove_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("line ", 0) != 0; }),
            lines.end());
        EXPECT_EQ(expected, lines);
    }
}

// A sink that collects what it receives and writes each message that does not begin with "+" on into a
// log (the one it serves, or another) with a "+" in front.
class EchoSink : public logtest::RecordSink {
public:
    explicit EchoSink(IDebugLog* target) : target_(target) {}
    void OnLogRecord(const std::wstring& record) override {
        RecordSink::OnLogRecord(record);
        const std::wstring message = MessageOf(record);
        if (message[0] != L'+') target_->Write(L"+" + message);
    }
    std::vector<std::wstring> Messages() const {
        std::vector<std::wstring> messages;
        for (const auto& r : Records()) messages.push_back(MessageOf(r));
        return messages;
    }

private:
    static std::wstring MessageOf(const std::wstring& record) { return record.substr(37, record.size() - 39); }

    IDebugLog* target_;
};

TEST_F(CDebugLogTest, SinkWritingBackIntoItsLogIsQueuedAsynchronouslyAndDroppedSynchronously) {
    for (bool synchronous : {true, false}) {
        auto log = std::make_unique<CDebugLog>(Settings(synchronous, true));
        EchoSink sink(log.get());
        log->SetLogSink(&sink);
        log->Write(L"one");
        log->Write(L"two");
        log.reset();  // drains the queue, echoes included

        // Synchronously the echo would wait on the sink it is written from: it is dropped. The writer
        // thread delivers outside the queue's lock, so there the echo is queued like any record.
        // (The writer may deliver "one", and queue its echo, before "two" is queued.)
        const std::vector<std::wstring> expected = synchronous
                                                       ? std::vector<std::wstring>{L"one", L"two"}
                                                       : std::vector<std::wstring>{L"+one", L"+two", L"one", L"two"};
        auto messages = sink.Messages();
        std::sort(messages.begin(), messages.end());
        EXPECT_EQ(expected, messages) << synchronous;
        const std::string text = OnlyFile();
        EXPECT_EQ(!synchronous, text.find(" @ +one\r\n") != std::string::npos) << synchronous;
        EXPECT_EQ(!synchronous, text.find(" @ +two\r\n") != std::string::npos) << synchronous;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
    }
}

TEST_F(CDebugLogTest, SinkWritingIntoAnotherLogIsQueuedThereOnlyWhenThatLogIsAsynchronous) {
    // A synchronous target would take its own sink's lock inside the first sink; two such logs writing
    // into each other from two threads could wait on each other, so the record is dropped.
    for (bool targetSynchronous : {true, false}) {
        auto target = std::make_unique<CDebugLog>(Settings(targetSynchronous, false));
        logtest::RecordSink targetSink;
        target->SetLogSink(&targetSink);
        CDebugLog first(Settings(true, false));
        EchoSink firstSink(target.get());
        first.SetLogSink(&firstSink);
        first.Write(L"abc");
        target->Write(L"direct");
        target.reset();  // drains an asynchronous target's queue
        EXPECT_EQ((std::vector<std::wstring>{L"abc"}), firstSink.Messages());
        std::vector<std::wstring> messages;
        for (const auto& r : targetSink.Records()) messages.push_back(r.substr(37, r.size() - 39));
        const std::vector<std::wstring> expected =
            targetSynchronous ? std::vector<std::wstring>{L"direct"} : std::vector<std::wstring>{L"+abc", L"direct"};
        EXPECT_EQ(expected, messages) << targetSynchronous;
        first.SetLogSink(nullptr);
    }
}

TEST_F(CDebugLogTest, ManyThreadsWriteEveryRecordOnce) {
    auto s = Settings(false, true);
    s.entriesPerMinute = 0;
    s.timeLogging = false;
    s.threadIdLogging = false;
    RecordSink sink;
    {
        CDebugLog log(s);
        log.SetLogSink(&sink);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < 500; ++i) log.Write(Format(L"t%d-%d", t, i));
            });
        for (auto& th : threads) th.join();
    }
    EXPECT_EQ(2000u, sink.Count());
    const std::string text = OnlyFile();
    EXPECT_NE(std::string::npos, text.find("t3-499\r\n"));
}

// The count in the log's notices of records that found its queue full; -1 when there is none.
long DroppedTold(const std::string& text) {
    const std::string tail = " log records dropped: the log queue was full ***\r\n";
    long told = -1;
    for (size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
        const size_t start = text.rfind("*** ", at);
        told = (told < 0 ? 0 : told) + std::stol(text.substr(start + 4, at - start - 4));
    }
    return told;
}

// A flood with the rate limit off while the writer is held in its first record: the queue keeps to its
// bound and the rest is dropped. Each line that finds room after some were dropped tells how many, before
// itself, and every thread's kept lines stand in their order, none twice.
TEST_F(CDebugLogTest, AFloodKeepsTheQueueToItsBoundAndTellsWhatItDropped) {
    struct Case {
        int threads;
        int linesEach;
    };
    const Case cases[] = {{1, 120000}, {4, 30000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threads);
        const std::filesystem::path folder = dir_ / ("flood" + std::to_string(c.threads));
        auto s = BareSettings(folder.filename().string());
        s.segmentSize = 0;
        s.roomWaitMs = 600000;  // the line after the flood waits for the writer to make room
        StuckSink stuck;
        SinkReleaser releaser{stuck};
        {
            CDebugLog log(s);
            log.SetLogSink(&stuck);
            log.Write(L"first");
            ASSERT_TRUE(stuck.WaitEntered());
            const std::wstring padding(200, L'x');
            std::vector<std::thread> threads;
            for (int t = 0; t < c.threads; ++t)
                threads.emplace_back([&log, &padding, t, &c] {
                    os::MarkLibraryThread();  // drops at once, no wait for room
                    for (int i = 0; i < c.linesEach; ++i) log.Write(Format(L"t%d %d ", t, i) + padding);
                });
            for (auto& th : threads) th.join();
            EXPECT_LE(log.QueueBytesHeld(), CDebugLog::kQueueBytes);
            EXPECT_GT(log.QueueBytesHeld(), CDebugLog::kQueueBytes / 2);
            stuck.Release();
            log.Write(L"after");
        }
        const std::vector<std::string> lines = OnlyFileLines(folder);
        std::string text;
        for (const auto& l : lines) text += l + "\r\n";
        std::vector<std::vector<long>> kept(c.threads);
        for (const auto& l : lines) {
            int t = 0;
            long i = 0;
            if (std::sscanf(l.c_str(), "t%d %ld x", &t, &i) == 2) kept[t].push_back(i);
        }
        long keptAll = 0;
        for (int t = 0; t < c.threads; ++t) {
            EXPECT_TRUE(std::is_sorted(kept[t].begin(), kept[t].end()) &&
                        std::adjacent_find(kept[t].begin(), kept[t].end()) == kept[t].end())
                << "thread " << t;
            keptAll += static_cast<long>(kept[t].size());
        }
        const long total = static_cast<long>(c.threads) * c.linesEach;
        EXPECT_LT(keptAll, total);
        EXPECT_EQ(total - keptAll, DroppedTold(text));
        EXPECT_LT(text.find("log records dropped"), text.find("after\r\n"));
    }
}

// A write that fails or writes short (a full disk) loses the records it held; the next write that
// succeeds tells how many, before its own records.
TEST_F(CDebugLogTest, RecordsAFailedWriteLostAreToldOnceWritesSucceed) {
    struct Case {
        const char* name;
        size_t (*reach)(size_t size);
    };
    const Case cases[] = {
        {"nothing written", [](size_t) -> size_t { return 0; }},
        {"half written", [](size_t size) -> size_t { return size / 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = dir_ / ("lost-" + std::to_string(&c - cases));
        auto s = BareSettings(folder.filename().string());
        s.segmentSize = 0;
        std::mutex mutex;
        std::condition_variable seen;
        bool lastTried = false;
        // Writes that carry the records "gone-..." fail; the one with the last of them is noted.
        s.writeLimit = [&](const char* data, size_t size) -> size_t {
            const std::string_view bytes(data, size);
            if (bytes.find("gone-") == std::string_view::npos) return size;
            if (bytes.find("gone-4") != std::string_view::npos) {
                std::lock_guard<std::mutex> lock(mutex);
                lastTried = true;
                seen.notify_all();
            }
            return c.reach(size);
        };
        {
            CDebugLog log(s);
            for (int i = 0; i < 5; ++i) log.Write(Format(L"gone-%d", i));
            {
                std::unique_lock<std::mutex> lock(mutex);
                ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(10), [&] { return lastTried; }));
            }
            log.Write(L"back");
        }
        const std::string text = Content(folder / FileNames(folder).at(0));
        int whole = 0;
        for (int i = 0; i < 5; ++i) whole += text.find("gone-" + std::to_string(i) + "\r\n") != std::string::npos;
        // The records may have gone in more than one write, each failing: every notice tells its own.
        const std::regex notice("\\*\\*\\* (\\d+) log records lost: writing the log file failed \\*\\*\\*\r\n");
        int told = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), notice), end; it != end; ++it) {
            told += std::stoi((*it)[1].str());
            EXPECT_LT(static_cast<size_t>(it->position(0)), text.find("back\r\n"));
        }
        EXPECT_GT(told, 0) << text;
        EXPECT_EQ(5, told + whole) << text;
    }
}

// With the queue full, a host thread waits for room up to its bound, and keeps its line when room comes
// in time; a thread of the library's own does not wait. A line that gets no room is counted with the
// others dropped.
TEST_F(CDebugLogTest, AHostThreadWaitsForRoomForAWhileAndALibraryThreadNever) {
    struct Case {
        const char* name;
        bool library;
        unsigned waitMs;
        bool releaseWhileWaiting;  // the writer goes on while the host waits
        bool kept;
    };
    const Case cases[] = {
        {"host gets room", false, 600000, true, true},
        {"host gives up", false, 30, false, false},
        {"library thread", true, 600000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = dir_ / ("wait-" + std::to_string(&c - cases));
        auto s = BareSettings(folder.filename().string());
        s.roomWaitMs = c.waitMs;
        s.segmentSize = 0;
        StuckSink stuck;
        SinkReleaser releaser{stuck};
        constexpr int kFill = 400;
        {
            CDebugLog log(s);
            log.SetLogSink(&stuck);
            // Fills the queue past its bound, from a thread that does not wait.
            std::thread([&log] {
                os::MarkLibraryThread();
                std::wstring line(100000, L'f');
                for (int i = 0; i < kFill; ++i) log.Write(Format(L"fill %d ", i) + line);
            }).join();
            ASSERT_TRUE(stuck.WaitEntered());
            std::atomic<bool> done{false};
            std::thread probe([&log, &c, &done] {
                if (c.library) os::MarkLibraryThread();
                log.Write(L"probe");
                done = true;
            });
            // A thread that waits where it must not is let go, so that the case fails instead of hanging.
            bool sawWaiting = false;
            while (!done && !(sawWaiting && (c.releaseWhileWaiting || c.library))) {
                sawWaiting = sawWaiting || log.RoomWaiters() != 0;
                std::this_thread::yield();
            }
            if (c.releaseWhileWaiting) {
                EXPECT_TRUE(sawWaiting);
            }
            if (c.library) {
                EXPECT_FALSE(sawWaiting);
            }
            if (sawWaiting) stuck.Release();
            probe.join();
            EXPECT_EQ(0u, log.RoomWaiters());
            stuck.Release();
        }
        const std::string text = Content(folder / FileNames(folder).at(0));
        int filled = 0;
        for (size_t at = text.find("fill "); at != std::string::npos; at = text.find("fill ", at + 1)) ++filled;
        EXPECT_EQ(c.kept, text.find("probe\r\n") != std::string::npos);
        EXPECT_EQ(kFill - filled + (c.kept ? 0 : 1), DroppedTold(text));
    }
}

// A host that queued a line and found the writer asleep is held between that look and its wake. Meanwhile
// the writer is woken by something else, writes the held host's line and falls asleep again; only then
// does the held host go on with its wake. A line queued after that still wakes the writer, which otherwise
// sleeps its whole wait (here longer than the test) with the line in the queue.
TEST_F(CDebugLogTest, ALineQueuedWhileTheWriterSleepsWakesItWhateverTheInterleaving) {
    struct Case {
        const char* name;
        bool wokenByRotation;  // else by another host's line
    };
    const Case cases[] = {{"woken by another line", false}, {"woken by a rotation request", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = BareSettings("wake-" + std::to_string(&c - cases));
        s.writerWaitMs = 600000;
        std::mutex mutex;
        std::condition_variable changed;
        std::thread::id heldThread;
        bool held = false;
        bool released = false;
        s.beforeWake = [&] {
            std::unique_lock<std::mutex> lock(mutex);
            if (std::this_thread::get_id() != heldThread) return;
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        const auto writerFallsAsleep = [](CDebugLog& log) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!log.WriterIdle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            return log.WriterIdle();
        };
        RecordSink sink;
        {
            CDebugLog log(s);
            log.SetLogSink(&sink);
            ASSERT_TRUE(writerFallsAsleep(log));
            std::thread host([&] {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    heldThread = std::this_thread::get_id();
                }
                log.Write(L"held");
            });
            {
                std::unique_lock<std::mutex> lock(mutex);
                EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
            }
            if (c.wokenByRotation) {
                log.RotateLogFile();
            } else {
                log.Write(L"other");
            }
            EXPECT_TRUE(sink.WaitFor(L"held"));
            EXPECT_TRUE(writerFallsAsleep(log));
            {
                std::lock_guard<std::mutex> lock(mutex);
                released = true;
                changed.notify_all();
            }
            host.join();
            log.Write(L"after");
            EXPECT_TRUE(sink.WaitFor(L"after")) << "the writer slept through its wake-up";
            log.SetLogSink(nullptr);
        }
    }
}

// The count in the log's notices of records that failed writes lost; 0 when there is none.
long LostTold(const std::string& text) {
    static const std::regex notice("\\*\\*\\* (\\d+) log records lost: writing the log file failed \\*\\*\\*\r\n");
    long told = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), notice), end; it != end; ++it)
        told += std::stol((*it)[1].str());
    return told;
}

// Writes that fail or write short (a full disk) leave no part of a line in the file for the next write to
// join, and every line that did not reach the file is told, exactly: the lines of a write cut in the middle
// of one, a notice of dropped lines caught in a failed write (it tells of all of them), and a notice of
// lost lines that is itself written short (told again in whole). The store is filled first where the case
// needs dropped lines.
TEST_F(CDebugLogTest, AFullDiskLeavesNoPartialLineAndTellsEveryLineItLost) {
    struct Case {
        const char* name;
        bool flood;  // fills the store so that a notice of dropped lines comes
        // How much of a write reaches the file; `attempt` counts the writes that carried the case's target.
        size_t (*reach)(std::string_view bytes, int attempt);
    };
    const Case cases[] = {
        {"a write cut in the middle of its second line", false,
         [](std::string_view bytes, int) -> size_t {
             if (bytes.find("gone-") == std::string_view::npos) return bytes.size();
             const size_t firstEnd = bytes.find("\r\n");
             return firstEnd + 2 < bytes.size() ? firstEnd + 5 : bytes.size() / 2;
         }},
        {"a notice of dropped lines in a failed write", true,
         [](std::string_view bytes, int) -> size_t {
             return bytes.find("records dropped") == std::string_view::npos &&
                            bytes.find("gone-") == std::string_view::npos
                        ? bytes.size()
                        : 0;
         }},
        {"a notice of dropped lines in a write cut inside it", true,
         [](std::string_view bytes, int) -> size_t {
             const size_t at = bytes.find("records dropped");
             if (at != std::string_view::npos) return at;
             return bytes.find("gone-") == std::string_view::npos ? bytes.size() : 0;
         }},
        {"a notice of lost lines written short once", false,
         [](std::string_view bytes, int attempt) -> size_t {
             if (bytes.find("gone-") != std::string_view::npos) return 0;
             if (bytes.find("records lost") != std::string_view::npos && attempt == 1) return bytes.size() / 2;
             return bytes.size();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = dir_ / ("full-" + std::to_string(&c - cases));
        auto s = BareSettings(folder.filename().string());
        s.segmentSize = 0;
        s.roomWaitMs = 600000;  // the lines after the flood wait for room
        std::mutex mutex;
        std::condition_variable seen;
        bool lastTried = false;  // the write that carried the last line "gone-4"
        int noticeWrites = 0;
        s.writeLimit = [&](const char* data, size_t size) -> size_t {
            const std::string_view bytes(data, size);
            std::lock_guard<std::mutex> lock(mutex);
            if (bytes.find("records lost") != std::string_view::npos) ++noticeWrites;
            if (bytes.find("gone-4") != std::string_view::npos) {
                lastTried = true;
                seen.notify_all();
            }
            return c.reach(bytes, noticeWrites);
        };
        constexpr int kFill = 400;
        StuckSink stuck;
        SinkReleaser releaser{stuck};
        {
            CDebugLog log(s);
            if (c.flood) {
                // The writer is held in the first line while a thread of the library's own (which never
                // waits for room) fills the store and has the rest dropped.
                log.SetLogSink(&stuck);
                std::thread([&log] {
                    os::MarkLibraryThread();
                    const std::wstring line(100000, L'f');
                    for (int i = 0; i < kFill; ++i) log.Write(Format(L"fill %d ", i) + line);
                }).join();
                ASSERT_TRUE(stuck.WaitEntered());
                stuck.Release();
            }
            for (int i = 0; i < 5; ++i) log.Write(Format(L"gone-%d", i));
            {
                std::unique_lock<std::mutex> lock(mutex);
                ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(30), [&] { return lastTried; }));
            }
            log.Write(L"back");
        }
        const std::string text = Content(folder / FileNames(folder).at(0));
        long whole = 0;
        const std::string fillText(100000, 'f');
        static const std::regex wholeLine(
            "gone-\\d|back|\\*\\*\\* \\d+ log records (lost: writing the log file failed|dropped: the log queue was "
            "full) \\*\\*\\*");
        for (const std::string& line : Lines(text)) {
            const bool ours = line.find("fill ") != std::string::npos || line.find("gone-") != std::string::npos ||
                              line.find("***") != std::string::npos || line.find("back") != std::string::npos;
            if (!ours) continue;  // the header and the trailer
            int i = 0;
            int at = 0;
            const bool fill = std::sscanf(line.c_str(), "fill %d %n", &i, &at) == 1 && at > 0 &&
                              line.compare(static_cast<size_t>(at), std::string::npos, fillText) == 0;
            EXPECT_TRUE(fill || (line.size() < 200 && std::regex_match(line, wholeLine)))
                << "a torn line: " << line.substr(0, 200);
            if (fill || (line.size() == 6 && line.rfind("gone-", 0) == 0)) ++whole;
        }
        EXPECT_NE(std::string::npos, text.find("back\r\n"));
        const long written = 5 + (c.flood ? kFill : 0);
        EXPECT_EQ(written, whole + LostTold(text) + std::max(0L, DroppedTold(text))) << "lines lost untold";
        EXPECT_GT(LostTold(text), 0);
    }
}

// The lines of a log file after its header: what the log's own writing put there.
std::vector<std::string> LinesAfterHeader(const std::string& text) {
    std::vector<std::string> lines;
    bool begun = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        const bool ended = end != std::string::npos;
        if (!ended) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!ended) line += "<no line end>";
        if (begun) lines.push_back(std::move(line));
        if (line == "------------------------<<< BEGIN LOG >>>------------------------") begun = true;
        start = ended ? end + 2 : end;
    }
    return lines;
}

// The process's end tells in the file's last line what failed writes and a missing file lost, also when
// no line comes after it: with room back after a full disk, and with no file open (one could not be opened
// and the next try is not due; the end tries at once), with or without lines still waiting for it.
TEST_F(CDebugLogTest, TheProcessEndTellsInItsLastLineWhatWasLost) {
    struct Case {
        const char* name;
        bool noFile;     // the opens fail (else the writes do)
        bool linesWait;  // the writer is held in a line while more wait: the end writes them
    };
    const Case cases[] = {
        {"room back after a full disk", false, false},
        {"room back after a full disk, lines waiting", false, true},
        {"no file open", true, false},
        {"no file open, lines waiting", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeClock clock;  // the writer's own retry of a file never comes due
        const std::filesystem::path folder = dir_ / ("told-" + std::to_string(&c - cases));
        auto s = BareSettings(folder.filename().string());
        s.segmentSize = 0;
        std::mutex mutex;
        std::condition_variable seen;
        bool failing = true;
        bool lastTried = false;
        s.writeLimit = [&](const char* data, size_t size) -> size_t {
            const std::string_view bytes(data, size);
            std::lock_guard<std::mutex> lock(mutex);
            if (bytes.find("gone-4") != std::string_view::npos) {
                lastTried = true;
                seen.notify_all();
            }
            // The writer's lines "gone-" fail, and so do its notices of them, while the disk is full.
            if (!failing || c.noFile) return size;
            if (bytes.find("records lost") != std::string_view::npos) return 0;
            return std::min(size, bytes.find("gone-"));
        };
        s.openError = [&](const std::wstring&) -> unsigned {
            std::lock_guard<std::mutex> lock(mutex);
            return failing && c.noFile ? os::ErrorAccessDenied : 0;
        };
        RecordSink sink;
        StuckSink stuck;
        auto log = std::make_unique<CDebugLog>(s);
        SinkReleaser releaser{stuck};
        log->SetLogSink(&sink);
        if (!c.noFile) log->Write(L"kept");
        for (int i = 0; i < 5; ++i) log->Write(Format(L"gone-%d", i));
        ASSERT_TRUE(sink.WaitFor(L"gone-4"));
        if (!c.noFile) {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(30), [&] { return lastTried; }));
        }
        if (c.linesWait) {
            log->SetLogSink(&stuck);
            log->Write(L"held");
            ASSERT_TRUE(stuck.WaitEntered());
            log->Write(L"waiting-0");
            log->Write(L"waiting-1");
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            failing = false;
        }
        // A writer held in a line keeps the write lock: the end goes on without it, as once the system
        // has ended the other threads, and takes the held line too.
        log->WriteQueuedAtProcessEnd(c.linesWait ? 50 : 10000, c.linesWait);

        const auto names = FileNames(folder);
        ASSERT_EQ(1u, names.size());
        std::vector<std::string> expected;
        if (!c.noFile) expected.push_back("kept");
        if (c.linesWait) expected.insert(expected.end(), {"held", "waiting-0", "waiting-1"});
        expected.push_back("*** 5 log records lost: writing the log file failed ***");
        EXPECT_EQ(expected, LinesAfterHeader(Content(folder / names[0])));
        stuck.Release();
        log->SetLogSink(nullptr);
    }
}

std::vector<std::string> CDebugLogTest::OnlyFileLinesAfterHeader(const std::filesystem::path& folder) {
    const auto names = FileNames(folder);
    EXPECT_EQ(1u, names.size());
    return names.empty() ? std::vector<std::string>() : LinesAfterHeader(Content(folder / names[0]));
}

// The process's end on a full disk writes each line whole or not at all, counts those it could not write,
// and tells them with the lines the writer lost before in the file's last line, taking back the file's last
// lines (its own, then the writer's), newest first, where the disk has no room left for that notice. The
// disk here is a size that the file may not pass; taking lines back gives their room back.
TEST_F(CDebugLogTest, TheProcessEndOnAFullDiskLeavesNoCutLineAndCountsEveryLine) {
    constexpr int kLines = 40;
    const std::string padding(42, 'p');  // each waiting line is 50 bytes and its line end
    constexpr int kKept = 10;            // lines "kept-N" that the writer wrote before, 8 bytes each
    struct Case {
        const char* name;
        // The bytes the disk has room for when the end begins, the lines of the end's ("held" and the
        // waiting ones) that the file keeps whole, and the writer's lines taken back.
        uint64_t room;
        int whole;
        int keptTakenBack;
    };
    const uint64_t held = 6;
    const uint64_t line = 52;
    const Case cases[] = {
        {"the disk fills in the middle of a line", held + 20 * line + 10, 20, 0},
        {"room for every line but the notice", held + kLines * line + 10, kLines, 0},
        {"room for the notice too", held + kLines * line + 200, kLines + 1, 0},
        {"no room: the writer's last lines make room", 0, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = dir_ / ("fullend-" + std::to_string(&c - cases));
        auto s = BareSettings(folder.filename().string());
        s.segmentSize = 0;
        std::mutex mutex;
        std::condition_variable seen;
        bool keptTried = false;
        bool lastTried = false;
        std::atomic<uint64_t> capacity{UINT64_MAX};
        std::filesystem::path path;
        s.writeLimit = [&](const char* data, size_t size) -> size_t {
            const std::string_view bytes(data, size);
            {
                std::lock_guard<std::mutex> lock(mutex);
                keptTried = keptTried || bytes.find("kept-9") != std::string_view::npos;
                lastTried = lastTried || bytes.find("gone-2") != std::string_view::npos;
                seen.notify_all();
                // The writer's lines "gone-" and its notices of them fail.
                if (capacity.load() == UINT64_MAX)
                    return bytes.find("gone-") != std::string_view::npos ||
                                   bytes.find("records lost") != std::string_view::npos
                               ? 0
                               : size;
            }
            std::error_code ec;
            const uint64_t used = std::filesystem::file_size(path, ec);
            return ec || used >= capacity.load() ? 0 : static_cast<size_t>(std::min<uint64_t>(size, capacity - used));
        };
        StuckSink stuck;
        auto log = std::make_unique<CDebugLog>(s);
        SinkReleaser releaser{stuck};
        path = std::filesystem::path(WideToUtf8(log->GetLogFilePath()));
        std::vector<std::string> kept;
        for (int i = 0; i < kKept; ++i) {
            kept.push_back(Format("kept-%d", i));
            log->Write(Utf8ToWide(kept.back()));
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(30), [&] { return keptTried; }));
        }
        for (int i = 0; i < 3; ++i) log->Write(Format(L"gone-%d", i));
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(30), [&] { return lastTried; }));
        }
        log->SetLogSink(&stuck);
        log->Write(L"held");
        ASSERT_TRUE(stuck.WaitEntered());
        std::vector<std::string> lines{"held"};
        for (int i = 0; i < kLines; ++i) {
            lines.push_back(Format("line-%02d ", i) + padding);
            log->Write(Utf8ToWide(lines.back()));
        }
        capacity = std::filesystem::file_size(path) + c.room;
        log->WriteQueuedAtProcessEnd(50, true);

        const auto names = FileNames(folder);
        ASSERT_EQ(1u, names.size());
        std::vector<std::string> expected(kept.begin(), kept.end() - c.keptTakenBack);
        expected.insert(expected.end(), lines.begin(), lines.begin() + c.whole);
        const long lost = 3 + 1 + kLines - c.whole + c.keptTakenBack;
        expected.push_back(Format("*** %ld log records lost: writing the log file failed ***", lost));
        EXPECT_EQ(expected, LinesAfterHeader(Content(folder / names[0])));
        stuck.Release();
    }
}

// A line that the writer had claimed and the system stopped it in the middle of writing (the file holds a
// part of it) is written whole by the process's end, after that part is cut off; lines the file holds
// whole are not written again. The writer is held right after its write, which reaches the file as far
// as the case says.
TEST_F(CDebugLogTest, AClaimedLineTheFileHoldsInPartIsWrittenWholeAtTheEnd) {
    struct Case {
        const char* name;
        size_t (*reach)(std::string_view bytes);
        bool longFirst = false;  // the first line is longer than a batch (written by itself), of 4-byte characters
    };
    const Case cases[] = {
        {"nothing", [](std::string_view) -> size_t { return 0; }},
        {"the middle of the first line", [](std::string_view) -> size_t { return 3; }},
        {"the middle of the second line", [](std::string_view bytes) -> size_t { return bytes.find("\r\n") + 2 + 4; }},
        {"all but the last byte", [](std::string_view bytes) -> size_t { return bytes.size() - 1; }},
        {"all of it", [](std::string_view bytes) -> size_t { return bytes.size(); }},
        {"the middle of a long line, inside a character",
         [](std::string_view bytes) -> size_t { return bytes.size() / 2 + 1; }, true},
        {"all of a long line", [](std::string_view bytes) -> size_t { return bytes.size(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = dir_ / ("claimed-" + std::to_string(&c - cases));
        auto s = BareSettings(folder.filename().string());
        s.segmentSize = 0;
        std::mutex mutex;
        std::condition_variable changed;
        bool cutting = false;  // the write of the batch of "alpha-line" is under way
        bool held = false;
        bool released = false;
        s.writeLimit = [&](const char* data, size_t size) -> size_t {
            const std::string_view bytes(data, size);
            std::lock_guard<std::mutex> lock(mutex);
            cutting = !held && bytes.find("alpha-line") != std::string_view::npos;
            return cutting ? c.reach(bytes) : size;
        };
        s.afterBatchWrite = [&] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!cutting) return;
            cutting = false;
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        StuckSink stuck;
        auto log = std::make_unique<CDebugLog>(s);
        SinkReleaser releaser{stuck};
        ReleaseOnExit release{mutex, changed, released};
        // The writer is held in "before" while the next batch gathers, then writes that batch in one write.
        log->SetLogSink(&stuck);
        log->Write(L"before");
        ASSERT_TRUE(stuck.WaitEntered());
        std::string alpha = "alpha-line";
        if (c.longFirst)
            for (int i = 0; i < 20000; ++i) alpha += "\xF0\x9F\x98\x80";
        const std::vector<std::string> batch{alpha, "beta-line", "gamma-line"};
        for (const auto& text : batch) log->Write(Utf8ToWide(text));
        stuck.Release();
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
        }
        log->WriteQueuedAtProcessEnd(20, true);

        const auto names = FileNames(folder);
        ASSERT_EQ(1u, names.size());
        std::vector<std::string> expected{"before"};
        expected.insert(expected.end(), batch.begin(), batch.end());
        EXPECT_EQ(expected, LinesAfterHeader(Content(folder / names[0])));
    }
}

// The system may stop the writer anywhere in its notice of lost lines (on Windows it ends every other
// thread before the library's end runs). The end then tells each of those lines exactly once: the file
// may hold none of the notice, a part of it (cut off first), or all of it (told already). The writer is
// held right after its write, which reaches the file as far as the case says.
TEST_F(CDebugLogTest, ANoticeTheWriterWasStoppedInIsToldOnceAtTheEnd) {
    struct Case {
        const char* name;
        size_t (*reach)(size_t size);
        bool whole;
    };
    const Case cases[] = {
        {"none of it", [](size_t) -> size_t { return 0; }, false},
        {"the middle of it", [](size_t size) -> size_t { return size / 2; }, false},
        {"all but its line end", [](size_t size) -> size_t { return size - 2; }, false},
        {"all of it", [](size_t size) -> size_t { return size; }, true},
    };
    const std::string notice = "*** 3 log records lost: writing the log file failed ***";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = dir_ / ("notice-" + std::to_string(&c - cases));
        auto s = BareSettings(folder.filename().string());
        s.segmentSize = 0;
        std::mutex mutex;
        std::condition_variable changed;
        bool failing = true;  // the lines "gone-" and the notices of them find the disk full
        bool lastTried = false;
        bool noticeTried = false;
        bool inNotice = false;
        bool held = false;
        bool released = false;
        s.writeLimit = [&](const char* data, size_t size) -> size_t {
            const std::string_view bytes(data, size);
            std::lock_guard<std::mutex> lock(mutex);
            if (bytes.find("gone-2") != std::string_view::npos) {
                lastTried = true;
                changed.notify_all();
            }
            const bool isNotice = bytes.find("records lost") != std::string_view::npos;
            if (failing) return isNotice ? 0 : std::min(size, bytes.find("gone-"));
            // The writer's first notice once the disk has room reaches the file as the case says.
            if (!isNotice || noticeTried) return size;
            noticeTried = inNotice = true;
            return c.reach(size);
        };
        s.afterLineWrite = [&] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!inNotice) return;
            inNotice = false;
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        auto log = std::make_unique<CDebugLog>(s);
        ReleaseOnExit release{mutex, changed, released};
        log->Write(L"kept");
        for (int i = 0; i < 3; ++i) log->Write(Format(L"gone-%d", i));
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return lastTried; }));
            failing = false;
        }
        // The next line's batch begins with the notice of the three, in which the writer is held.
        log->Write(L"next");
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
        }
        log->WriteQueuedAtProcessEnd(20, true);

        const std::vector<std::string> expected = c.whole ? std::vector<std::string>{"kept", notice, "next"}
                                                          : std::vector<std::string>{"kept", "next", notice};
        EXPECT_EQ(expected, OnlyFileLinesAfterHeader(folder));
    }
}

// A disk that fills as files rotate fills at a file's end: the new file has no room even for its header.
// The rotation then keeps the current file, with its last lines, and removes the new one, so the end can
// take those lines back to tell everything the full disk lost; once the disk has room again, the file
// rotates a second later.
TEST_F(CDebugLogTest, ARotationOntoAFullDiskKeepsTheCurrentFile) {
    struct Case {
        const char* name;
        bool roomAgain;
    };
    const Case cases[] = {
        {"the disk stays full until the end", false},
        {"the disk has room again", true},
    };
    const std::string big = "big-" + std::string(1500, 'b');  // takes the file past its size
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeClock clock;
        const std::filesystem::path folder = dir_ / ("rotatefull-" + std::to_string(&c - cases));
        auto s = BareSettings(folder.filename().string());
        s.segmentSize = 2000;
        std::mutex mutex;
        std::condition_variable seen;
        bool lastTried = false;
        uint64_t capacity = UINT64_MAX;  // the bytes the disk holds in all
        s.writeLimit = [&](const char* data, size_t size) -> size_t {
            const std::string_view bytes(data, size);
            std::lock_guard<std::mutex> lock(mutex);
            if (bytes.find("gone-4") != std::string_view::npos) {
                lastTried = true;
                seen.notify_all();
            }
            const uint64_t used = FolderBytes(folder);
            if (capacity == UINT64_MAX) {
                // The big line fills the disk to its last byte.
                if (bytes.find("big-") != std::string_view::npos) capacity = used + size;
                return size;
            }
            return used >= capacity ? 0 : static_cast<size_t>(std::min<uint64_t>(size, capacity - used));
        };
        auto log = std::make_unique<CDebugLog>(s);
        std::vector<std::string> kept;
        for (int i = 0; i < 5; ++i) {
            kept.push_back(Format("kept-%d", i));
            log->Write(Utf8ToWide(kept.back()));
        }
        log->Write(Utf8ToWide(big));
        for (int i = 0; i < 5; ++i) log->Write(Format(L"gone-%d", i));
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(seen.wait_for(lock, std::chrono::seconds(30), [&] { return lastTried; }));
        }
        if (!c.roomAgain) {
            log->WriteQueuedAtProcessEnd(10000, false);
            ASSERT_EQ(1u, FileNames(folder).size()) << "the new file without a header is removed";
            std::vector<std::string> expected(kept);
            expected.push_back("*** 6 log records lost: writing the log file failed ***");
            EXPECT_EQ(expected, OnlyFileLinesAfterHeader(folder));
            continue;
        }
        // The writer done with the lost lines' batch (and its rotation's check) before the disk has room.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!log->WriterIdle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_TRUE(log->WriterIdle());
        {
            std::lock_guard<std::mutex> lock(mutex);
            capacity = UINT64_MAX - 1;
        }
        clock.AdvanceMs(1000);
        log->Write(L"after");  // told with the lost lines in the current file, which then rotates
        while (!log->WriterIdle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        RecordSink sink;
        log->SetLogSink(&sink);
        log->Write(L"in the new file");
        ASSERT_TRUE(sink.WaitFor(L"in the new file"));
        log.reset();
        const auto names = FileNames(folder);
        ASSERT_EQ(2u, names.size());
        std::vector<std::string> first(kept);
        first.insert(first.end(), {big, "*** 5 log records lost: writing the log file failed ***", "after",
                                   "-------------------------<<< END LOG >>>-------------------------"});
        EXPECT_EQ(first, LinesAfterHeader(Content(folder / names[0])));
        EXPECT_EQ((std::vector<std::string>{"in the new file",
                                            "-------------------------<<< END LOG >>>-------------------------"}),
                  LinesAfterHeader(Content(folder / names[1])));
    }
}

// While writes fail on a full disk, every line would take the file past its size: the lines go in
// batches as large as any (not a line per write, each trying a notice and a rotation), whether the disk
// filled just short of the file's size or just past it, where the rotation found no room for a new file
// and kept the current one. The first write that goes through again brings the new file at once, not a
// second later, so the file grows by no more than that batch.
TEST_F(CDebugLogTest, AFullDiskAtAFilesEndTakesWholeBatchesAndRotatesOnceAWriteGoesThrough) {
    struct Case {
        const char* name;
        int pastSize;  // where the disk filled: bytes past the file's size (negative: short of it)
    };
    const Case cases[] = {
        {"just past the file's size: the current file is kept", 10},
        {"just short of the file's size", -10},
    };
    // A failed assertion ends its case alone.
    const auto run = [&](const Case& c) {
        testsupport::FakeClock clock;  // never advanced: a second's wait never ends by itself
        const std::filesystem::path folder = dir_ / ("fullatend-" + std::to_string(&c - cases));
        auto s = BareSettings(folder.filename().string());
        s.segmentSize = 2000;
        std::mutex mutex;
        uint64_t capacity = UINT64_MAX;  // the bytes the disk holds in all
        int writesWithFullLines = 0;     // writes that carried lines written while the disk was full
        s.writeLimit = [&](const char* data, size_t size) -> size_t {
            const std::string_view bytes(data, size);
            std::lock_guard<std::mutex> lock(mutex);
            if (bytes.find("full-") != std::string_view::npos) ++writesWithFullLines;
            const uint64_t used = FolderBytes(folder);
            if (capacity == UINT64_MAX) {
                if (bytes.find("big-") != std::string_view::npos) capacity = used + size;  // the disk is full
                return size;
            }
            return used >= capacity ? 0 : static_cast<size_t>(std::min<uint64_t>(size, capacity - used));
        };
        auto log = std::make_unique<CDebugLog>(s);
        RecordSink sink;
        log->SetLogSink(&sink);
        log->Write(L"kept");
        ASSERT_TRUE(sink.WaitFor(L"kept"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!log->WriterIdle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // A line that ends the file where the disk fills ("big-", its text and the line end).
        const int64_t length =
            static_cast<int64_t>(s.segmentSize) + c.pastSize - static_cast<int64_t>(FolderBytes(folder)) - 4 - 2;
        ASSERT_GT(length, 0);
        log->Write(Utf8ToWide("big-" + std::string(static_cast<size_t>(length), 'b')));
        while (!log->WriterIdle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // The writer held in the sink while 20 lines queue behind the one it holds.
        StuckSink stuck(L"held");
        SinkReleaser releaser{stuck};
        log->SetLogSink(&stuck);
        log->Write(L"held");
        ASSERT_TRUE(stuck.WaitEntered());
        for (int i = 0; i < 20; ++i) log->Write(Format(L"full-%d", i));
        stuck.Release();
        log->SetLogSink(nullptr);
        while (!log->WriterIdle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_TRUE(log->WriterIdle());
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(1, writesWithFullLines) << "the 20 lines queued together are tried in one write";
            capacity = UINT64_MAX - 1;  // room again, within the same second
        }
        log->Write(L"after");
        while (!log->WriterIdle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        RecordSink after;
        log->SetLogSink(&after);
        log->Write(L"in the new file");
        ASSERT_TRUE(after.WaitFor(L"in the new file"));
        log.reset();
        const auto names = FileNames(folder);
        ASSERT_EQ(2u, names.size());
        const std::vector<std::string> first = LinesAfterHeader(Content(folder / names[0]));
        ASSERT_GE(first.size(), 3u);
        EXPECT_EQ("*** 21 log records lost: writing the log file failed ***", first[first.size() - 3]);
        EXPECT_EQ("after", first[first.size() - 2]);
        EXPECT_EQ((std::vector<std::string>{"in the new file",
                                            "-------------------------<<< END LOG >>>-------------------------"}),
                  LinesAfterHeader(Content(folder / names[1])));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// A writer stopped after it counted the lines of its batch that the disk refused, but before it marked the
// batch done (here: held in the rotation that follows the batch), has dealt with each of those lines: the
// end neither writes them again nor counts them twice.
TEST_F(CDebugLogTest, LinesTheWriterCountedAsLostAreNotWrittenAgainAtTheEnd) {
    const std::filesystem::path folder = dir_ / "counted";
    auto s = BareSettings(folder.filename().string());
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;  // the first file opens at once
    bool rotating = false;
    bool released = false;
    s.writeLimit = [&](const char* data, size_t size) -> size_t {
        return std::min(size, std::string_view(data, size).find("gone-"));
    };
    s.openError = [&](const std::wstring&) -> unsigned {
        std::unique_lock<std::mutex> lock(mutex);
        if (!armed) return 0;
        rotating = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return 0;
    };
    StuckSink stuck;
    auto log = std::make_unique<CDebugLog>(s);
    SinkReleaser releaser{stuck};
    ReleaseOnExit release{mutex, changed, released};
    log->SetLogSink(&stuck);
    log->Write(L"held");
    ASSERT_TRUE(stuck.WaitEntered());
    {
        std::lock_guard<std::mutex> lock(mutex);
        armed = true;
    }
    log->Write(L"gone-0");
    log->Write(L"gone-1");
    log->RotateLogFile();  // carried out after the batch of the two lines
    stuck.Release();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return rotating; }));
    }
    log->WriteQueuedAtProcessEnd(20, true);
    EXPECT_EQ((std::vector<std::string>{"held", "*** 2 log records lost: writing the log file failed ***"}),
              OnlyFileLinesAfterHeader(folder));
}

}  // namespace
