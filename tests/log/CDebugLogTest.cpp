// Tests of the debug log writer: record format, trailing NULs, the per-minute limit in both modes, the
// sink, raw and second-family writes, draining on destruction, rotation requests and sinks that write
// into a log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/StrUtils.h"
#include "log/CDebugLog.h"
#include "log/LogTestDir.h"
#include "platform/Thread.h"
#include "support/FakeClock.h"

namespace {

using logtest::RecordSink;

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

// A sink that holds the writer thread inside the first record until it is released: a writer stuck in a
// write, with the write's lock held.
class StuckSink : public ILogSink {
public:
    void OnLogRecord(const std::wstring& record) override {
        (void)record;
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
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// At the process's end the records still queued are written once. A writer stuck in a record while the
// other threads run keeps them (the end waits only for its bound) and writes each once when it goes on;
// once the system has ended every other thread, the end writes them all at once, the record the writer
// was in the middle of included.
TEST_F(CDebugLogTest, ProcessEndWritesTheQueuedRecordsOnce) {
    struct Case {
        unsigned waitMs;
        bool othersEnded;
    };
    const Case cases[] = {{200, false}, {0, false}, {0, true}, {200, true}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        const std::filesystem::path folder = dir_ / ("case" + std::to_string(index++));
        std::filesystem::create_directory(folder);
        auto s = Settings(false, true);
        s.folderPath = Utf8ToWide(folder.string());
        s.timeLogging = false;
        s.threadIdLogging = false;
        s.entriesPerMinute = 0;
        // Torn down in this order whatever happens: the sink releases the writer, the log joins it, and
        // only then the sink goes.
        StuckSink sink;
        auto log = std::make_unique<CDebugLog>(s);
        struct Releaser {
            StuckSink& sink;
            ~Releaser() { sink.Release(); }
        } releaser{sink};
        log->SetLogSink(&sink);
        log->Write(L"first");
        ASSERT_TRUE(sink.WaitEntered());
        log->Write(L"second");
        log->Write(L"third");

        log->WriteQueuedAtProcessEnd(c.waitMs, c.othersEnded);
        log->WriteQueuedAtProcessEnd(c.waitMs, c.othersEnded);  // once only
        auto names = FileNames(folder);
        ASSERT_EQ(1u, names.size());
        auto lines = Lines(Content(folder / names[0]));
        const auto written = [&lines] {
            std::vector<std::string> records;
            for (const auto& line : lines)
                if (line == "first" || line == "second" || line == "third") records.push_back(line);
            return records;
        };
        if (c.othersEnded) {
            // The writer counts as ended: what it goes on to write afterwards is not looked at.
            EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), written());
            sink.Release();
            continue;
        }
        EXPECT_TRUE(written().empty());
        sink.Release();
        log.reset();
        names = FileNames(folder);
        ASSERT_EQ(1u, names.size());
        lines = Lines(Content(folder / names[0]));
        EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), written());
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

}  // namespace
