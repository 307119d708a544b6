// CDebugLog: construction, record formatting, the rate limit, the record queue and its writer thread,
// the synchronous mode, raw records, sink delivery and destruction. Settings, files and retention are in
// DebugLogSettings.cpp, LogFiles.cpp and LogRetention.cpp.
#include "log/CDebugLog.h"

#include <chrono>
#include <cstring>
#include <iterator>

#include "core/Paths.h"
#include "core/StrUtils.h"
#include "core/Threads.h"
#include "core/TimeUtils.h"
#include "platform/Thread.h"

namespace {

constexpr size_t kPrefixLength = 37;  // "YYYY/MM/DD hh:mm:ss.mmm @ " and "XXXXXXXX @ "
const wchar_t kSuspendedNotice[] = L"*** Log writing process suspended, too many messages per minute ***";
constexpr auto kWriterWait = std::chrono::milliseconds(1000);
// A crash report's stack trace (128 frame lines of at most 260 bytes) with its record prefix and line end.
constexpr size_t kRawRecordSize = 40 * 1024;

// Set while this thread is inside a log's sink. A synchronous log writes on the caller's thread under
// its sink mutex, so a record written from inside a sink is dropped there: into its own log it would wait
// on the sink mutex this thread holds, and two such logs whose sinks write into each other from two
// threads would each wait on the other's. An asynchronous log only queues the record; its writer thread
// delivers it later, outside any sink.
thread_local bool t_inSink = false;

// Marks a change of the record queue's content for the time it takes (under the queue mutex): at the
// process's end, when every other thread is gone, a queue mutex left held by an ended thread guards a
// whole queue unless that thread was inside such a change.
class QueueChange {
public:
    explicit QueueChange(std::atomic<int>& changing) noexcept : changing_(changing) { ++changing_; }
    ~QueueChange() { --changing_; }
    QueueChange(const QueueChange&) = delete;
    QueueChange& operator=(const QueueChange&) = delete;

private:
    std::atomic<int>& changing_;
};

uint64_t CurrentMinute() {
    TimeSpec now;
    GetCurrentTimeSpec(now);
    return static_cast<uint64_t>(now.sec < 0 ? 0 : now.sec) / 60;
}

}  // namespace

CDebugLog::CDebugLog(const wchar_t* logName, std::wstring appFolder) {
    InitCommon(std::move(appFolder));
    logName_ = logName != nullptr && *logName != L'\0' ? logName : logsettings::DefaultLogName();
    ReadSettings();
    StartWriter();
}

CDebugLog::CDebugLog(const DebugLogSettings& settings, std::wstring appFolder) {
    InitCommon(std::move(appFolder));
    logFolder_ = settings.folderPath;
    logName_ = settings.logName.empty() ? logsettings::DefaultLogName() : settings.logName;
    segmentSize_ = settings.segmentSize;
    segmented_ = segmentSize_ != 0;
    totalBytesLimit_ = settings.totalBytesLimit;
    maxDays_ = settings.maxDays;
    loggingLevel_ = settings.loggingLevel;
    timeLogging_ = settings.timeLogging;
    threadIdLogging_ = settings.threadIdLogging;
    filesFilter_ = settings.useFilesFilter;
    entriesPerMinute_ = settings.entriesPerMinute;
    writeToDisk_ = settings.writeToDisk;
    stackDump_ = settings.stackDumpInDebug;
    synchronous_ = settings.synchronous;
    rotateAfterWrite_ = synchronous_ ? settings.rotateAfterWrite : true;
    if (settings.newFileCallback) newFileCallbacks_.push_back(settings.newFileCallback);
    headerText_ = settings.headerText;
    trailerText_ = settings.trailerText;
    setCompression_ = settings.setCompression;

    MakeLogFolderAbsolute();
    fs::AddTrailingSeparator(logFolder_);
    fs::NormalizePath(logFolder_);
    fs::RemoveTrailingSeparator(logFolder_);

    if (synchronous_) {
        LogReentryGuard guard;
        if (writeToDisk_) OpenLogFile();
    } else {
        StartWriter();
    }
}

void CDebugLog::InitCommon(std::wstring appFolder) {
    rawRecord_ = std::make_unique<char[]>(kRawRecordSize);
    appFolder_ = appFolder.empty() ? logsettings::ApplicationFolder() : std::move(appFolder);
    if (appFolder_.size() > 1) fs::RemoveTrailingSeparator(appFolder_);
    nextMinute_ = CurrentMinute() + 1;
    SetNewLine(L"\r\n" + std::wstring(kPrefixLength, L' '));
}

CDebugLog::~CDebugLog() {
    stopRetention_ = true;
    if (writer_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            stopWriter_ = true;
        }
        queueCondition_.notify_all();
        // The writer drains the queue and closes the file itself. A log released from its own writer
        // thread (by a sink or a callback) cannot wait for that thread.
        if (writer_.get_id() == std::this_thread::get_id())
            writer_.detach();
        else
            writer_.join();
    } else if (writeToDisk_) {
        // Synchronous mode (or a writer that never started): the trailer is written here.
        LogReentryGuard guard;
        std::lock_guard<std::recursive_mutex> lock(syncWriteMutex_);
        CloseLogFile();
    }
    // A queued or running retention item still holds this object: wait until it is done with it. The
    // item looks at the stop flag before each deletion, so this is short.
    while (retentionItems_.load() != 0) os::Sleep(10);
}

void CDebugLog::StartWriter() {
    // The first file is opened here, on the creating thread, not by the writer thread: a record queued
    // at any time then has a file to go to, also when the process ends before the new thread has run
    // (on Windows the system ends the writer thread before the queued records are written at the end).
    if (writeToDisk_) {
        LogReentryGuard guard;
        std::lock_guard<std::mutex> write(writeMutex_);
        OpenLogFile();
    }
    writerActive_ = true;
    try {
        writer_ = std::thread(&CDebugLog::WriterLoop, this);
    } catch (...) {
        // No thread: the log goes on in synchronous mode so that records are not left in a queue that
        // nobody drains.
        writerActive_ = false;
        synchronous_ = true;
        rotateAfterWrite_ = true;
    }
}

void CDebugLog::WriterLoop() {
    // Nothing this thread does may log back into the log it serves.
    LogReentryGuard guard;
    if (writeToDisk_) StartRetention();
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (;;) {
        while (!queue_.empty()) {
            lock.unlock();
            WriteNextQueued();
            lock.lock();
        }
        if (!stopWriter_) {
            queueCondition_.wait_for(lock, kWriterWait,
                                     [this] { return !queue_.empty() || stopWriter_ || rotationRequested_; });
        }
        if (rotationRequested_) {
            // Rotated outside the queue mutex: new-file callbacks may write into the log.
            lock.unlock();
            {
                std::lock_guard<std::mutex> write(writeMutex_);
                CheckRotation();
            }
            lock.lock();
        }
        if (stopWriter_ && queue_.empty()) break;
    }
    lock.unlock();
    {
        std::lock_guard<std::mutex> write(writeMutex_);
        if (writeToDisk_) CloseLogFile();
    }
    stopWriter_ = false;
    writerActive_ = false;
}

bool CDebugLog::WriteNextQueued() {
    // The record stays at the front of the queue while the write lock's holder writes it, and leaves the
    // queue once written: a record is queued until it is in the file, so the process's end finds every
    // record not yet written, even when the system has ended this thread in the middle of one, and
    // writes each once, in the order of the queue. Other threads only append to the queue, which moves
    // no element, so the front record is read outside the queue mutex.
    std::lock_guard<std::mutex> write(writeMutex_);
    const std::wstring* record = nullptr;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (queue_.empty()) return false;
        record = &queue_.front();
    }
    WriteRecord(*record);
    frontWritten_ = true;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // The record leaves and the mark is cleared within one change, so that the process's end never
        // sees the mark of a record that is gone.
        QueueChange change(queueChanging_);
        queue_.pop_front();
        frontWritten_ = false;
    }
    return true;
}

void CDebugLog::WriteQueuedAtProcessEnd(unsigned maxWaitMs, bool othersEnded) noexcept {
    if (synchronous_ || !writeToDisk_ || !InOwnProcess()) return;
    if (endWritten_.exchange(true)) return;
    // Called from the writer's own work (a sink or a callback that ended the process): the record it is
    // writing holds the write lock on this very thread.
    if (writer_.get_id() == std::this_thread::get_id()) return;
    try {
        LogReentryGuard guard;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxWaitMs);
        const auto timeLeft = [&] { return maxWaitMs > 0 && std::chrono::steady_clock::now() < deadline; };

        // Tries for a lock until the time is up, looking again each millisecond.
        const auto tryLock = [&timeLeft](std::mutex& mutex) {
            bool locked = mutex.try_lock();
            while (!locked && timeLeft()) {
                os::Sleep(1);
                locked = mutex.try_lock();
            }
            return locked;
        };

        // The record the writer is writing now is finished first, so the file keeps the queue's order.
        // A writer that does not finish within the bound (a stuck file) keeps the rest: the process's end
        // is not held up. Once every other thread is gone, a lock the writer left held guards nothing.
        const bool haveWrite = tryLock(writeMutex_);
        if (!haveWrite && !othersEnded) return;
        std::unique_lock<std::mutex> write;
        if (haveWrite) write = std::unique_lock<std::mutex>(writeMutex_, std::adopt_lock);

        // The queue mutex is held only for moments. Once every other thread is gone, a thread may have
        // been ended while it held it: the queue is whole unless that thread was changing it then.
        const bool haveQueue = tryLock(queueMutex_);
        if (!haveQueue && !(othersEnded && queueChanging_.load() == 0)) return;
        std::deque<std::wstring> records;
        {
            QueueChange change(queueChanging_);
            // Records written after this are not queued but written at once by their own threads, after
            // the queue's records: those wait for the write lock that this thread holds (without the
            // lock, every other thread is gone).
            newRecords_ = haveWrite ? NewRecords::WrittenLocked : NewRecords::WrittenUnlocked;
            if (haveWrite || queue_.empty()) {
                records.swap(queue_);
            } else {
                // The writer holds the front record (and may have been ended in the middle of it): it
                // stays where the writer reads it, copied unless the writer had finished it already.
                if (!frontWritten_.load()) records.push_back(queue_.front());
                records.insert(records.end(), std::make_move_iterator(queue_.begin() + 1),
                               std::make_move_iterator(queue_.end()));
                queue_.erase(queue_.begin() + 1, queue_.end());
            }
        }
        if (haveQueue) queueMutex_.unlock();

        for (const std::wstring& record : records) WriteToFile(record);
    } catch (...) {
        // Out of memory while the process ends: what is left unwritten is lost.
    }
}

unsigned CDebugLog::SetEntriesPerMinute(unsigned n) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    const unsigned previous = entriesPerMinute_.exchange(n);
    if (n != 0) {
        recordsThisMinute_ = 0;
        nextMinute_ = CurrentMinute() + 1;
    }
    return previous;
}

bool CDebugLog::IsLogEnabled(const std::wstring& logId) {
    std::wstring report;
    const bool enabled = streams_.IsLogEnabled(logId, report);
    if (!report.empty()) Write(report);
    return enabled;
}

unsigned CDebugLog::GetLogStreamState(const std::wstring& logId) {
    std::wstring report;
    const unsigned state = streams_.GetLogStreamState(logId, report);
    if (!report.empty()) Write(report);
    return state;
}

bool CDebugLog::SetLogStreamState(const std::wstring& logId, bool on) {
    return streams_.SetLogStreamState(logId, on);
}

std::wstring CDebugLog::FormatRecord(const wchar_t* msg, size_t len) const {
    std::wstring record;
    record.reserve(len > 800 ? len + 200 : 1000);
    if (timeLogging_) {
        DateTime now;
        now.SetLocalTime();
        wchar_t stamp[32];
        now.FormatDateTime(stamp, L'/', L':', L' ');
        record += stamp;
        record += L" @ ";
    }
    if (threadIdLogging_) {
        record += Format(L"%08X", os::GetCurrentThreadId());
        record += L" @ ";
    }
    record.append(msg, len);
    record += L"\r\n";
    return record;
}

size_t CDebugLog::FormatRawPrefix(char* out) const noexcept {
    char* p = out;
    if (timeLogging_) {
        // The zone offset of the last record's stamp: a crashing thread must not look up the time zone.
        DateTime now;
        now.SetLocalTimeByLastOffset();
        p = now.FormatDateTime(p, '/', ':', ' ');
        for (const char* s = " @ "; *s != '\0'; ++s) *p++ = *s;
    }
    if (threadIdLogging_) {
        const unsigned id = plat::CurrentThreadId();
        char digits[8];
        size_t n = 0;
        for (unsigned v = id; v != 0 || n < 8; v >>= 4) digits[n++] = "0123456789ABCDEF"[v & 0xF];
        while (n > 0) *p++ = digits[--n];
        for (const char* s = " @ "; *s != '\0'; ++s) *p++ = *s;
    }
    return static_cast<size_t>(p - out);
}

void CDebugLog::Write(const wchar_t* msg, size_t len) {
    if (msg == nullptr || !InOwnProcess()) return;
    while (len > 0 && msg[len - 1] == L'\0') --len;
    if (len == 0) return;
    if (synchronous_ && t_inSink) return;
    std::wstring record = FormatRecord(msg, len);

    std::unique_lock<std::mutex> lock(queueMutex_);
    const unsigned limit = entriesPerMinute_.load();
    std::wstring notice;  // the suspension notice, after the record that reaches the limit
    if (limit != 0) {
        const uint64_t minute = CurrentMinute();
        if (minute >= nextMinute_) {
            nextMinute_ = minute + 1;
            recordsThisMinute_ = 0;
        }
        if (recordsThisMinute_ >= limit) return;
        // The synchronous mode does not count, so the limit never applies there.
        if (!synchronous_ && ++recordsThisMinute_ == limit)
            notice = FormatRecord(kSuspendedNotice, sizeof(kSuspendedNotice) / sizeof(wchar_t) - 1);
    }
    if (synchronous_) {
        lock.unlock();
        // Written on this thread. The recursive write mutex lets a new-file callback that writes into
        // the log reach the new file instead of deadlocking.
        LogReentryGuard guard;
        std::lock_guard<std::recursive_mutex> writeLock(syncWriteMutex_);
        WriteRecord(record);
        return;
    }
    // After the process's end has written the queue, a record goes straight into the file; but not
    // from the writer's own work (a new-file callback), which holds the write lock: the writer still
    // writes what it queues.
    NewRecords how = newRecords_.load();
    if (how != NewRecords::Queued && writer_.get_id() == std::this_thread::get_id()) how = NewRecords::Queued;
    if (how == NewRecords::Queued) {
        QueueChange change(queueChanging_);
        queue_.push_back(std::move(record));
        if (!notice.empty()) queue_.push_back(std::move(notice));
        queueCondition_.notify_one();
        return;
    }
    lock.unlock();
    LogReentryGuard guard;
    std::unique_lock<std::mutex> write(writeMutex_, std::defer_lock);
    if (how == NewRecords::WrittenLocked) write.lock();
    WriteToFile(record);
    if (!notice.empty()) WriteToFile(notice);
}

void CDebugLog::WriteRecord(const std::wstring& record) {
    DeliverToSink(record);
    if (!writeToDisk_) return;
    if (!rotateAfterWrite_) CheckRotation();
    WriteToFile(record);
    if (rotateAfterWrite_) CheckRotation();
}

void CDebugLog::DeliverToSink(const std::wstring& record) {
    struct InSink {
        bool outer = t_inSink;
        InSink() noexcept { t_inSink = true; }
        ~InSink() { t_inSink = outer; }
    } inSink;
    LogReentryGuard guard;
    std::lock_guard<std::mutex> lock(sinkMutex_);
    if (sink_ != nullptr) sink_->OnLogRecord(record);
}

void CDebugLog::WriteToFile(const std::wstring& record) {
    const plat::FileHandle file = file_.load();
    if (file == plat::kInvalidFile) return;
    const std::string bytes = WideToUtf8(record);
    if (bytes.empty()) return;
    size_t done = 0;
    (void)plat::FileWrite(file, bytes.data(), bytes.size(), done);  // write errors are ignored
    bytesInFile_ += done;
}

// Safe on a crashing thread, inside a fault's delivery: no allocation, no lock, no time-zone lookup. The
// record goes out in one write from the reserved buffer; when another thread holds that buffer, or the
// record does not fit, it goes out in three writes (prefix, text, line end).
void CDebugLog::WriteRaw(const char* text, size_t len) {
    if (text == nullptr || !InOwnProcess()) return;
    const plat::FileHandle file = file_.load();
    if (file == plat::kInvalidFile) return;
    char prefix[kRawPrefixSize];
    const size_t prefixLen = FormatRawPrefix(prefix);
    size_t done = 0;
    const size_t total = prefixLen + len + 2;
    if (rawRecord_ && total <= kRawRecordSize && !rawRecordBusy_.exchange(true, std::memory_order_acquire)) {
        char* record = rawRecord_.get();
        std::memcpy(record, prefix, prefixLen);
        std::memcpy(record + prefixLen, text, len);
        record[prefixLen + len] = '\r';
        record[prefixLen + len + 1] = '\n';
        (void)plat::FileWrite(file, record, total, done);  // write errors are ignored
        rawRecordBusy_.store(false, std::memory_order_release);
        bytesInFile_ += done;
        return;
    }
    (void)plat::FileWrite(file, prefix, prefixLen, done);
    bytesInFile_ += done;
    (void)plat::FileWrite(file, text, len, done);
    bytesInFile_ += done;
    (void)plat::FileWrite(file, "\r\n", 2, done);
    bytesInFile_ += done;
}

void CDebugLog::SetLogSink(ILogSink* sink) {
    std::lock_guard<std::mutex> lock(sinkMutex_);
    sink_ = sink;
}

void CDebugLog::AddNewFileCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    newFileCallbacks_.push_back(std::move(callback));
}

std::wstring CDebugLog::RotateLogFile() {
    const std::wstring path = GetLogFilePath();
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (rotationRequested_.exchange(true)) return path;
    }
    queueCondition_.notify_one();
    return path;
}

std::wstring CDebugLog::GetLogFilePath() {
    std::lock_guard<std::mutex> lock(pathMutex_);
    return currentPath_;
}

bool CDebugLog::InOwnProcess() const noexcept {
    return plat::CurrentProcessId() == ownerProcess_;
}

std::shared_ptr<IDebugLog> CreateDebugLog(const wchar_t* logName) {
    return std::make_shared<CDebugLog>(logName);
}

std::shared_ptr<IDebugLog> CreateDebugLog(const DebugLogSettings& settings) {
    return std::make_shared<CDebugLog>(settings);
}
