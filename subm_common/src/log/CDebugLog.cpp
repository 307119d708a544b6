// CDebugLog: construction, record formatting, the rate limit, the record queue and its writer thread,
// the synchronous mode, raw records, sink delivery and destruction. Settings, files and retention are in
// DebugLogSettings.cpp, LogFiles.cpp and LogRetention.cpp.
#include "log/CDebugLog.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/Paths.h"
#include "core/StrUtils.h"
#include "core/Threads.h"
#include "core/TimeUtils.h"
#include "core/Utf8.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace {

constexpr size_t kPrefixLength = 37;  // "YYYY/MM/DD hh:mm:ss.mmm @ " and "XXXXXXXX @ "
const wchar_t kSuspendedNotice[] = L"*** Log writing process suspended, too many messages per minute ***";
constexpr auto kWriterWait = std::chrono::milliseconds(1000);
// A crash report's stack trace (128 frame lines of at most 260 bytes) with its record prefix and line end.
constexpr size_t kRawRecordSize = 40 * 1024;
// The writer writes the records it finds queued in pieces of at most this size.
constexpr size_t kWriterBatchSize = 64 * 1024;
// The process's end writes its records in pieces of at most this size.
constexpr size_t kEndWriteSize = 256 * 1024;

// Set while this thread is inside a log's sink. A synchronous log writes on the caller's thread under
// its sink mutex, so a record written from inside a sink is dropped there: into its own log it would wait
// on the sink mutex this thread holds, and two such logs whose sinks write into each other from two
// threads would each wait on the other's. An asynchronous log only queues the record; its writer thread
// delivers it later, outside any sink.
thread_local bool t_inSink = false;

// The most bytes a record of n wide units can take in UTF-8: a unit is at most one code point of four
// bytes (a UTF-16 unit of the basic plane takes at most three, a surrogate pair four).
constexpr size_t MaxUtf8Bytes(size_t n) {
    return n * utf8::kMaxBytes;
}

// Writes the UTF-8 form of the units p..end at out (room for MaxUtf8Bytes(end - p)) as the text
// conversion does (a surrogate pair as one sequence, a lone surrogate as U+FFFD) and returns its length,
// or SIZE_MAX for text that cannot be converted. Plain ASCII, nearly every record, is copied unit by unit.
size_t EncodeUnits(const wchar_t* p, const wchar_t* const end, char* out) noexcept {
    char* o = out;
    while (p < end) {
        const auto unit = static_cast<uint32_t>(*p);
        if (unit < 0x80) {
            *o++ = static_cast<char>(unit);
            ++p;
            continue;
        }
        char32_t cp = 0;
        p += utf8::DecodeWide(p, end, cp);
        if (cp > utf8::kMaxCodePoint) return SIZE_MAX;
        if (utf8::IsSurrogate(cp)) cp = utf8::kReplacementChar;
        o = utf8::Encode(o, cp);
    }
    return static_cast<size_t>(o - out);
}

size_t EncodeRecord(const std::wstring& text, char* out) noexcept {
    return EncodeUnits(text.data(), text.data() + text.size(), out);
}

// Whether every unit of text converts (only 32-bit units can hold a value above U+10FFFF).
bool Convertible(const std::wstring& text) noexcept {
    for (const wchar_t c : text)
        if (static_cast<uint32_t>(c) > utf8::kMaxCodePoint) return false;
    return true;
}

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
    rateWindow_ = (CurrentMinute() + 1) << 32;
    endBuffer_ = std::make_unique<char[]>(kEndWriteSize);
    writerBuffer_ = std::make_unique<char[]>(kWriterBatchSize);
    SetNewLine(L"\r\n" + std::wstring(kPrefixLength, L' '));
}

CDebugLog::~CDebugLog() {
    stopRetention_ = true;
    if (writer_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            stopWriter_ = true;
        }
        queueCondition_.notify_all();
        // The writer drains the queue and closes the file itself. A log released from its own writer
        // thread (by a sink or a callback) cannot wait for that thread, and leaves the records to it.
        if (writer_.get_id() == std::this_thread::get_id()) {
            writer_.detach();
        } else {
            writer_.join();
            FreeRecords();
        }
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
    writerThreadId_.store(plat::CurrentThreadId());
    // Nothing this thread does may log back into the log it serves.
    LogReentryGuard guard;
    if (writeToDisk_) StartRetention();
    for (;;) {
        WriteQueuedRecords();
        {
            std::unique_lock<std::mutex> lock(wakeMutex_);
            // Set before the list is looked at again: a record queued after that look wakes this thread.
            writerIdle_.store(true);
            if (!stopWriter_) {
                queueCondition_.wait_for(lock, kWriterWait, [this] {
                    return stopWriter_ || (!ending_ && !endTook_ && (HasQueued() || rotationRequested_));
                });
            }
            writerIdle_.store(false);
        }
        if (rotationRequested_ && !ending_ && !endTook_) {
            // Rotated outside the wake lock: new-file callbacks may write into the log.
            {
                std::lock_guard<std::mutex> write(writeMutex_);
                if (!endTook_) CheckRotation();
            }
            if (ending_.load()) WriterYields();
        }
        if (stopWriter_ && (endTook_ || !HasQueued())) break;
    }
    {
        std::lock_guard<std::mutex> write(writeMutex_);
        if (writeToDisk_) CloseLogFile();
    }
    stopWriter_ = false;
    writerActive_ = false;
}

void CDebugLog::WriterYields() {
    // Through the wake lock, so that the end either finds the write lock free or is waiting already.
    { std::lock_guard<std::mutex> lock(wakeMutex_); }
    endCondition_.notify_all();
}

bool CDebugLog::HasQueued() const noexcept {
    const Record* newest = newest_.load(std::memory_order_acquire);
    return newest != nullptr && newest != ClosedList() && newest != writtenBottom_;
}

bool CDebugLog::PushRecords(Record* first, Record* last) noexcept {
    Record* newest = newest_.load(std::memory_order_relaxed);
    do {
        if (newest == ClosedList()) return false;
        first->older = newest;
    } while (!newest_.compare_exchange_weak(newest, last, std::memory_order_seq_cst, std::memory_order_relaxed));
    return true;
}

void CDebugLog::WriteQueuedRecords() {
    // One batch per hold of the write lock, and none once the process's end waits for the lock: the end
    // waits for the records being written, never for the rest of the list.
    for (;;) {
        if (ending_.load()) return;
        Record* freed = nullptr;
        {
            std::unique_lock<std::mutex> write(writeMutex_);
            if (ending_.load() || endTook_.load()) {
                write.unlock();
                WriterYields();
                return;
            }
            if (batchNext_ == nullptr) {
                Record* newest = newest_.load(std::memory_order_acquire);
                if (newest == nullptr || newest == ClosedList() || newest == writtenBottom_) return;
                // The records above the bottom, linked from the oldest up. A process's end that takes
                // them meanwhile links them the same way.
                Record* r = newest;
                while (r->older != writtenBottom_) {
                    r->older->newer.store(r, std::memory_order_relaxed);
                    r = r->older;
                }
                batchNext_ = r;
                batchLast_ = newest;
            }
            Record* last = WriteBatch();
            if (last == nullptr) {
                // The process's end took the next record, and with it every newer one.
                batchNext_ = nullptr;
                return;
            }
            // last is the list's new bottom; the records below it were reachable only through it.
            freed = last->older;
            last->older = nullptr;
            writtenBottom_ = last;
        }
        if (ending_.load()) WriterYields();
        while (freed != nullptr) {
            Record* older = freed->older;
            delete freed;
            freed = older;
        }
    }
}

CDebugLog::Record* CDebugLog::WriteBatch() {
    // Each record is claimed (Queued -> Writing) and marked with the file's length where it begins before
    // anything is written, and marked written after the batch's one write and its rotation check: a
    // writer that the system ends in between leaves records whose marks the process's end compares with
    // the file's length. A record that the end took first is the end's to write, and so is every newer
    // one: the batch ends before it (with nothing written when it is the first).
    const plat::FileHandle file = writeToDisk_ ? file_.load() : plat::kInvalidFile;
    char* const buffer = writerBuffer_.get();
    const uint64_t start = bytesInFile_.load();
    size_t used = 0;
    Record* const first = batchNext_;
    Record* last = nullptr;
    for (Record* r = first; r != nullptr;) {
        const size_t room = MaxUtf8Bytes(r->text.size());
        // A batch ends before a record that may not fit, and with a record that takes the file past its
        // segment size, so that the size check still follows that very record.
        if (r != first && used + room > kWriterBatchSize) break;
        // Set before the claim publishes them; the end reads them only from a record the writer claimed.
        r->lengthBefore = start + used;
        r->fileBefore = file;
        int queued = kQueued;
        if (!r->state.compare_exchange_strong(queued, kWriting, std::memory_order_acq_rel)) break;
        DeliverToSink(r->text);
        // A record larger than the buffer is a batch of its own (it came first, see above).
        const bool alone = room > kWriterBatchSize;
        if (file != plat::kInvalidFile) {
            if (alone) {
                WriteToFile(r->text);
            } else {
                const size_t n = EncodeRecord(r->text, buffer + used);
                if (n != SIZE_MAX) used += n;  // a record whose conversion fails writes nothing
            }
        }
        last = r;
        r = r == batchLast_ ? nullptr : r->newer.load(std::memory_order_relaxed);
        batchNext_ = r;
        if (alone || (segmented_ && start + used > segmentSize_)) break;
        // The process's end waits for this batch: it ends here.
        if (ending_.load()) break;
    }
    if (last == nullptr) return nullptr;
    if (used > 0) {
        size_t done = 0;
        (void)plat::FileWrite(file, buffer, used, done);  // write errors are ignored
        bytesInFile_ += done;
    }
    // No new file once the process's end is under way (it may be writing into this one already).
    if (writeToDisk_ && !ending_.load()) CheckRotation();
    for (Record* r = first;; r = r->newer.load(std::memory_order_relaxed)) {
        r->state.store(kWritten, std::memory_order_release);
        if (r == last) break;
    }
    return last;
}

void CDebugLog::WriteQueuedAtProcessEnd(unsigned maxWaitMs, bool othersEnded) noexcept {
    if (synchronous_ || !writeToDisk_ || !InOwnProcess()) return;
    if (endWritten_.exchange(true)) return;
    // Called from the writer's own work (a sink or a callback that ended the process): the record it is
    // writing holds the write lock on this very thread. The system's thread id, not the thread library's,
    // and no thread-local state below: once the system has ended the other threads, a first use of
    // either may allocate, and the allocator's lock may have been left held by an ended thread.
    if (plat::CurrentThreadId() == writerThreadId_.load()) return;
    // Records written from now on are not queued but written at once by their own threads, after the
    // queued ones (see Write).
    NewRecords after = NewRecords::WrittenUnlocked;
    try {
        std::optional<LogReentryGuard> guard;
        if (!othersEnded) guard.emplace();
        // The writer finishes the record it is in and takes no other.
        ending_.store(true);
        bool locked = writeMutex_.try_lock();
        if (!locked && maxWaitMs > 0 && !othersEnded) {
            // The writer says when it lets the lock go (WriterYields). A writer that does not within the
            // bound (a stuck file) keeps the list, and the process's end is not held up.
            std::unique_lock<std::mutex> lock(wakeMutex_);
            locked = endCondition_.wait_for(lock, std::chrono::milliseconds(maxWaitMs),
                                            [this] { return writeMutex_.try_lock(); });
        }
        if (!locked && !othersEnded) {
            {
                std::lock_guard<std::mutex> lock(wakeMutex_);
                ending_.store(false);
            }
            queueCondition_.notify_all();
            return;
        }
        // Without the lock when the system says every other thread has ended: a lock that an ended
        // thread held stays held, and so does the wake lock, which is therefore not waited on either. The
        // system may still be stopping them, though, and the writer may finish the batch it is in: each
        // record is claimed once, by the writer as it writes it or by the end as it takes it, and the end
        // waits for the writer's claims (see below) before it decides which of them were written.
        std::unique_lock<std::mutex> write;
        if (locked) write = std::unique_lock<std::mutex>(writeMutex_, std::adopt_lock);

        // The mode is set before the list closes, so a thread that finds it closed finds the mode too.
        // Without the lock, those threads wait until the list is written.
        after = locked ? NewRecords::WrittenLocked : NewRecords::WrittenUnlocked;
        newRecords_.store(locked ? NewRecords::WrittenLocked : NewRecords::EndWriting);
        Record* newest = newest_.exchange(ClosedList());
        endTook_.store(true);
        endList_ = newest;

        // The records still queued, from the newest down, each taken by a claim, linked from the oldest
        // up. The writer claims in the list's order, from its oldest record up: where a claim fails, that
        // record and every older one are the writer's.
        Record* oldest = nullptr;
        Record* r = newest;
        for (; r != nullptr; r = r->older) {
            int queued = kQueued;
            if (!r->state.compare_exchange_strong(queued, kTaken, std::memory_order_acq_rel)) break;
            r->newer.store(oldest, std::memory_order_relaxed);
            oldest = r;
        }
        // The writer's newest claim (it ends its batch there) and its records written before it. A writer
        // still running finishes the batch quickly: its write lands and it marks the batch written. The
        // end waits for that, at most maxWaitMs, and looks no further down: the writer frees the records
        // below its newest one. Only a writer that the system really ended leaves a claim unfinished;
        // then a record it had claimed counts as written when the file grew since it began (the writer
        // was stopped between its write and its mark), and the end writes the others.
        if (r != nullptr && !BatchSettled(r, maxWaitMs)) {
            for (; r != nullptr; r = r->older) {
                if (r->state.load(std::memory_order_acquire) == kWritten || WrittenBeforeEnd(r)) break;
                r->newer.store(oldest, std::memory_order_relaxed);
                oldest = r;
            }
        }
        if (oldest != nullptr) WriteChainAtEnd(oldest, newest);
    } catch (...) {
        // Out of memory while the process ends: what is left unwritten is lost.
    }
    newRecords_.store(after);
}

bool CDebugLog::WrittenBeforeEnd(const Record* r) const noexcept {
    uint64_t length = 0;
    const plat::FileHandle file = file_.load();
    return file != r->fileBefore ||
           (file != plat::kInvalidFile && plat::FileGetSize(file, length) == 0 && length > r->lengthBefore);
}

bool CDebugLog::BatchSettled(const Record* newestClaim, unsigned maxWaitMs) const noexcept {
    // Polled with sleeps of a millisecond, counted (a clock may be a test's): the loader's lock may be
    // held, and a thread ended inside the wake lock left it held.
    for (unsigned waited = 0;; ++waited) {
        if (newestClaim->state.load(std::memory_order_acquire) == kWritten) return true;
        // Its write in the file settles it too (a writer stopped before its mark never marks it), unless
        // a new file may still follow: the writer checks for one before it marks the batch.
        uint64_t length = 0;
        const plat::FileHandle file = file_.load();
        if (file == newestClaim->fileBefore && file != plat::kInvalidFile && plat::FileGetSize(file, length) == 0 &&
            length > newestClaim->lengthBefore && !rotationRequested_.load() && !(segmented_ && length > segmentSize_))
            return true;
        if (waited >= maxWaitMs) return false;
        plat::SleepMilliseconds(1);
    }
}

void CDebugLog::WriteChainAtEnd(Record* from, Record* to) {
    const plat::FileHandle file = file_.load();
    if (file == plat::kInvalidFile) return;
    char* const buffer = endBuffer_.get();
    size_t used = 0;
    const auto flush = [this, file, buffer, &used] {
        size_t done = 0;
        (void)plat::FileWrite(file, buffer, used, done);  // write errors are ignored
        bytesInFile_ += done;
        used = 0;
    };
    for (Record* r = from; r != nullptr; r = r == to ? nullptr : r->newer.load(std::memory_order_relaxed)) {
        if (MaxUtf8Bytes(r->text.size()) > kEndWriteSize) {
            // Longer than the whole buffer: written by itself, in pieces that each fill the buffer at most
            // and never part a surrogate pair, so that nothing is allocated (another thread may have been
            // ended inside the allocator).
            if (used > 0) flush();
            if (!Convertible(r->text)) continue;  // a record whose conversion fails writes nothing
            const wchar_t* p = r->text.data();
            const wchar_t* const end = p + r->text.size();
            while (p < end) {
                const wchar_t* stop =
                    p + std::min<size_t>(static_cast<size_t>(end - p), kEndWriteSize / utf8::kMaxBytes);
                if (stop < end && utf8::IsHighSurrogate(static_cast<uint32_t>(stop[-1]))) --stop;
                used = EncodeUnits(p, stop, buffer);
                flush();
                p = stop;
            }
            continue;
        }
        if (used + MaxUtf8Bytes(r->text.size()) > kEndWriteSize) flush();
        const size_t n = EncodeRecord(r->text, buffer + used);
        if (n != SIZE_MAX) used += n;  // a record whose conversion fails writes nothing
    }
    if (used > 0) flush();
}

void CDebugLog::FreeRecords() noexcept {
    // The lists may share records (the end's list and the writer's bottom): each is freed once.
    std::vector<Record*> all;
    try {
        for (Record* root : {newest_.load(), endList_, writtenBottom_}) {
            if (root == ClosedList()) continue;
            for (Record* r = root; r != nullptr; r = r->older) all.push_back(r);
        }
    } catch (...) {
        return;  // out of memory: the records stay
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (Record* r : all) delete r;
    newest_ = nullptr;
    endList_ = nullptr;
    writtenBottom_ = nullptr;
    batchNext_ = nullptr;
    batchLast_ = nullptr;
}

unsigned CDebugLog::SetEntriesPerMinute(unsigned n) {
    const unsigned previous = entriesPerMinute_.exchange(n);
    if (n != 0) rateWindow_.store((CurrentMinute() + 1) << 32);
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

bool CDebugLog::AcceptUnderLimit(unsigned limit, bool& reachedLimit) {
    reachedLimit = false;
    const uint64_t minute = CurrentMinute();
    uint64_t window = rateWindow_.load(std::memory_order_relaxed);
    for (;;) {
        uint64_t nextMinute = window >> 32;
        uint64_t count = window & 0xFFFFFFFFu;
        if (minute >= nextMinute) {
            nextMinute = minute + 1;
            count = 0;
        }
        if (count >= limit) return false;
        // The synchronous mode does not count, so the limit never applies there.
        if (!synchronous_) ++count;
        if (rateWindow_.compare_exchange_weak(window, (nextMinute << 32) | count, std::memory_order_relaxed)) {
            reachedLimit = !synchronous_ && count == limit;
            return true;
        }
    }
}

void CDebugLog::Write(const wchar_t* msg, size_t len) {
    if (msg == nullptr || !InOwnProcess()) return;
    while (len > 0 && msg[len - 1] == L'\0') --len;
    if (len == 0) return;
    if (synchronous_ && t_inSink) return;

    const unsigned limit = entriesPerMinute_.load();
    bool reachedLimit = false;  // this record reaches the limit: the suspension notice follows it
    if (limit != 0 && !AcceptUnderLimit(limit, reachedLimit)) return;
    if (synchronous_) {
        const std::wstring record = FormatRecord(msg, len);
        // Written on this thread. The recursive write mutex lets a new-file callback that writes into
        // the log reach the new file instead of deadlocking.
        LogReentryGuard guard;
        std::lock_guard<std::recursive_mutex> writeLock(syncWriteMutex_);
        WriteRecord(record);
        return;
    }

    auto record = std::make_unique<Record>();
    record->text = FormatRecord(msg, len);
    std::unique_ptr<Record> notice;
    if (reachedLimit) {
        notice = std::make_unique<Record>();
        notice->text = FormatRecord(kSuspendedNotice, sizeof(kSuspendedNotice) / sizeof(wchar_t) - 1);
        notice->older = record.get();
    }
    // The record (with its notice) joins the queue in one step.
    if (PushRecords(record.get(), notice ? notice.get() : record.get())) {
        record.release();
        notice.release();
        if (writerIdle_.load() && writerIdle_.exchange(false)) {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            queueCondition_.notify_one();
        }
        return;
    }

    // The process's end has taken the queue: the record goes straight into the file, after the queue's
    // records. The writer's own work (a sink) does not wait for the write lock it may hold itself.
    NewRecords how = newRecords_.load();
    LogReentryGuard guard;
    const bool writerThread = plat::CurrentThreadId() == writerThreadId_.load();
    // Without the lock, the end is writing the queued records: these come after them.
    while (how == NewRecords::EndWriting && !writerThread) {
        plat::SleepMilliseconds(1);
        how = newRecords_.load();
    }
    std::unique_lock<std::mutex> write(writeMutex_, std::defer_lock);
    if (how == NewRecords::WrittenLocked && !writerThread) write.lock();
    WriteToFile(record->text);
    if (notice) WriteToFile(notice->text);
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
    std::string bytes(MaxUtf8Bytes(record.size()), '\0');
    const size_t n = EncodeRecord(record, bytes.data());
    if (n == SIZE_MAX || n == 0) return;
    size_t done = 0;
    (void)plat::FileWrite(file, bytes.data(), n, done);  // write errors are ignored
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
        std::lock_guard<std::mutex> lock(wakeMutex_);
        if (rotationRequested_.exchange(true)) return path;
    }
    queueCondition_.notify_all();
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
