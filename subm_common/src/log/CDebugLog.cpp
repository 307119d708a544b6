// CDebugLog: construction, record formatting, the rate limit, the record queue and its writer thread,
// the synchronous mode, raw records, sink delivery and destruction. The records' memory is the record
// store (LogRecordStore.cpp); settings, files, retention and the process's end are in DebugLogSettings.cpp,
// LogFiles.cpp, LogRetention.cpp and LogProcessEnd.cpp.
#include "log/CDebugLog.h"

#include <chrono>
#include <cstdint>
#include <cstring>

#include "core/Paths.h"
#include "core/StrUtils.h"
#include "core/Threads.h"
#include "core/TimeUtils.h"
#include "log/LogRecordText.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

using logtext::EncodeRecord;
using logtext::FormatCountNotice;
using logtext::kDroppedNotice;
using logtext::kLostNotice;
using logtext::MaxUtf8Bytes;

namespace {

constexpr size_t kPrefixLength = 37;  // "YYYY/MM/DD hh:mm:ss.mmm @ " and "XXXXXXXX @ "
const wchar_t kSuspendedNotice[] = L"*** Log writing process suspended, too many messages per minute ***";
// A crash report's stack trace (128 frame lines of at most 260 bytes) with its record prefix and line end.
constexpr size_t kRawRecordSize = 40 * 1024;
// The writer writes the records it finds queued in pieces of at most this size.
constexpr size_t kWriterBatchSize = 64 * 1024;

// Set while this thread is inside a log's sink. A synchronous log writes on the caller's thread under
// its sink mutex, so a record written from inside a sink is dropped there: into its own log it would wait
// on the sink mutex this thread holds, and two such logs whose sinks write into each other from two
// threads would each wait on the other's. An asynchronous log only queues the record; its writer thread
// delivers it later, outside any sink.
thread_local bool t_inSink = false;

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

CDebugLog::CDebugLog(const DebugLogSettings& settings, std::wstring appFolder) : store_(settings.roomWaitMs) {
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
    writeLimit_ = settings.writeLimit;
    writerWait_ = std::chrono::milliseconds(std::max(1u, settings.writerWaitMs));
    beforeWake_ = settings.beforeWake;
    openError_ = settings.openError;
    afterBatchWrite_ = settings.afterBatchWrite;
    afterLineWrite_ = settings.afterLineWrite;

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
    os::MarkLibraryThread();
    // Nothing this thread does may log back into the log it serves.
    LogReentryGuard guard;
    if (writeToDisk_) StartRetention();
    for (;;) {
        WriteQueuedRecords();
        const std::chrono::milliseconds wait = TellLostWhenDue();
        {
            std::unique_lock<std::mutex> lock(wakeMutex_);
            // Set before the list is looked at again: a record queued after that look finds it set and
            // wakes this thread. A host that cleared it wakes this thread too, even when the record it
            // woke for was written meanwhile: the host may have read the flag before this thread last
            // woke, and a host that reads it cleared wakes nobody. So the writer never sleeps with the
            // flag cleared, and every record queued while it sleeps is one whose host finds the flag set.
            writerIdle_.store(true);
            if (!stopWriter_) {
                queueCondition_.wait_for(lock, wait, [this] {
                    return stopWriter_ || !writerIdle_.load() ||
                           (!ending_ && !endTook_ && (HasQueued() || RotationAsked()));
                });
            }
            writerIdle_.store(false);
        }
        // A rotation's request is taken by the next look at the list (WriteQueuedRecords), outside the
        // wake lock: new-file callbacks may write into the log.
        if (stopWriter_ && (endTook_ || (!HasQueued() && !RotationAsked()))) break;
    }
    {
        std::lock_guard<std::mutex> write(writeMutex_);
        if (writeToDisk_) {
            // Records that found the queue full and no record after them to tell it.
            const uint64_t dropped = endTook_ ? 0 : droppedRecords_.exchange(0);
            if (dropped != 0) {
                wchar_t text[96];
                WriteToFile(FormatRecord(text, FormatCountNotice(text, dropped, kDroppedNotice)), dropped);
            }
            CloseLogFile();
        }
    }
    stopWriter_ = false;
    writerActive_ = false;
}

std::chrono::milliseconds CDebugLog::TellLostWhenDue() {
    if (!writeToDisk_ || UntoldLost() == 0 || file_.load() != plat::kInvalidFile) return writerWait_;
    // Records were lost for want of a file and nothing has told them yet: the writer tries a file again
    // without waiting for another record, once a second at most.
    if (plat::MonotonicTicks() >= nextOpenTicks_.load() && !ending_.load()) {
        {
            std::lock_guard<std::mutex> write(writeMutex_);
            if (!endTook_.load()) {
                ReopenWhenDue();
                const plat::FileHandle file = file_.load();
                if (file != plat::kInvalidFile) (void)WriteNoticeOfLost(file, true);
            }
        }
        if (ending_.load()) WriterYields();
        if (file_.load() != plat::kInvalidFile) return writerWait_;
    }
    const uint64_t now = plat::MonotonicTicks();
    const uint64_t next = nextOpenTicks_.load();
    if (ending_.load() || endTook_.load() || next <= now) return writerWait_;
    const auto untilNext = std::chrono::milliseconds((next - now) / (plat::kMonotonicFrequency / 1000) + 1);
    return std::min(untilNext, writerWait_);
}

void CDebugLog::ReopenWhenDue() {
    if (!writeToDisk_ || rotating_ || file_.load() != plat::kInvalidFile) return;
    if (plat::MonotonicTicks() < nextOpenTicks_.load()) return;
    // As a rotation: a new-file callback that writes into the log does not come back here.
    rotating_ = true;
    OpenLogFile();
    if (file_.load() != plat::kInvalidFile) StartRetention();
    rotating_ = false;
}

void CDebugLog::WakeWriter() {
    if (beforeWake_) beforeWake_();
    // The host that clears the flag wakes the writer, under the wake lock, so that the writer is either
    // asleep already or has still to look at the flag.
    if (writerIdle_.exchange(false)) {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        queueCondition_.notify_one();
    }
}

void CDebugLog::WriterYields() {
    // Through the wake lock, so that the end either finds the write lock free or is waiting already.
    { std::lock_guard<std::mutex> lock(wakeMutex_); }
    endCondition_.notify_all();
}

bool CDebugLog::HasQueued() const noexcept {
    // In one order with the hosts' push and their look at writerIdle_ (see WriterLoop).
    const Record* newest = newest_.load(std::memory_order_seq_cst);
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
                // A rotation requested before this look closes the file once the records it finds are
                // written (CheckBatchRotation), or at once when it finds none: each record queued before
                // the request goes into the file that the rotation closes.
                TakeRotationRequest();
                Record* newest = newest_.load(std::memory_order_acquire);
                if (newest == nullptr || newest == ClosedList() || newest == writtenBottom_) {
                    if (newest == ClosedList() || !RotationTaken() || ending_.load()) return;
                    if (writeToDisk_ && !RotateWhenDue(true)) return;
                    rotationRequested_.fetch_and(~kRotationTaken);
                    write.unlock();
                    if (ending_.load()) WriterYields();
                    return;
                }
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
        store_.Release(freed);
    }
}

void CDebugLog::CountBatchLost(uint64_t n) noexcept {
    // Before the end took the list the writer alone adds to the lost total, so the total that includes
    // these records is known before they are added.
    batchCounted_.store(lostRecords_.load() + n);
    lostRecords_.fetch_add(n);
}

CDebugLog::Record* CDebugLog::WriteBatch() {
    // Each record is claimed (Queued -> Writing) and marked with the file's length where it begins before
    // anything is written, and marked written after the batch's one write and its rotation check: a
    // writer that the system ends in between leaves records whose marks the process's end compares with
    // the file's length. A record that the end took first is the end's to write, and so is every newer
    // one: the batch ends before it (with nothing written when it is the first).
    // With no file open (one that could not be opened), one is tried again first, once a second at most.
    if (writeToDisk_ && file_.load() == plat::kInvalidFile) ReopenWhenDue();
    const plat::FileHandle file = writeToDisk_ ? file_.load() : plat::kInvalidFile;
    char* const buffer = writerBuffer_.get();
    if (file != plat::kInvalidFile && UntoldLost() != 0) WriteNoticeOfLost(file, true);
    // The batch's marks say where its records begin: a line end still owed to a cut line goes first, and
    // while it cannot, nothing of the batch is written.
    unsigned owedError = 0;
    const bool writable = file != plat::kInvalidFile && EndCutLine(file, owedError);
    const uint64_t start = bytesInFile_.load();
    batchCounted_.store(0);
    size_t used = 0;
    uint64_t unfiled = 0;  // records that had no file to go to
    // A batch ends at the file's size so that the rotation follows the record that passed it. While
    // writes fail (a full disk) or a kept file waits for a new one, every record would pass the size: the
    // batch is as large as any, not one record per write that fails.
    const bool endsAtSize = segmented_ && !(file != plat::kInvalidFile && (writesFailing_ || RotationPutOff()));
    Record* const first = batchNext_;
    Record* last = nullptr;
    for (Record* r = first; r != nullptr;) {
        const size_t room = MaxUtf8Bytes(r->length);
        // A batch ends before a record that may not fit, and with a record that takes the file past its
        // segment size, so that the size check still follows that very record.
        if (r != first && used + room > kWriterBatchSize) break;
        // Set before the claim publishes them; the end reads them only from a record the writer claimed.
        r->lengthBefore = start + used;
        r->fileBefore = file;
        int queued = kQueued;
        if (!r->state.compare_exchange_strong(queued, kWriting, std::memory_order_acq_rel)) break;
        sinkText_.assign(r->Text(), r->length);
        DeliverToSink(sinkText_);
        // A record larger than the buffer is a batch of its own (it came first, see above).
        const bool alone = room > kWriterBatchSize;
        if (file != plat::kInvalidFile) {
            if (alone) {
                // Straight after its mark, with no notice before it: the process's end finds it where the
                // mark says.
                writesFailing_ = !writable || !WriteWholeLine(file, r->Text(), r->length, true);
                if (writesFailing_) {
                    CountBatchLost(r->standsFor);
                } else if (bytesInFile_.load() > start) {
                    NoteWholeLine(start, bytesInFile_.load(), r->standsFor);
                }
            } else {
                const size_t n = EncodeRecord(r->Text(), r->length, buffer + used);
                if (n != SIZE_MAX) used += n;  // a record whose conversion fails writes nothing
            }
        } else if (writeToDisk_) {
            unfiled += r->standsFor;
        }
        last = r;
        r = r == batchLast_ ? nullptr : r->newer.load(std::memory_order_relaxed);
        batchNext_ = r;
        if (alone || (endsAtSize && start + used > segmentSize_)) break;
        // The process's end waits for this batch: it ends here.
        if (ending_.load()) break;
    }
    if (last == nullptr) return nullptr;
    if (unfiled != 0) CountBatchLost(unfiled);
    if (used > 0) {
        size_t done = 0;
        if (writable) (void)WriteFileBytes(file, buffer, used, done);
        bytesInFile_ += done;
        writesFailing_ = done < used;
        if (afterBatchWrite_) afterBatchWrite_();
        // Each record wholly written is noted among the file's recent lines. After a failed or short write
        // (a full disk) each record not wholly written is lost, and counted (a notice of dropped records
        // as the records it tells of); the file keeps the whole ones.
        uint64_t lost = 0;
        uint64_t wholeEnd = start;
        for (Record* r = first;; r = r->newer.load(std::memory_order_relaxed)) {
            const uint64_t end = r == last ? start + used : r->newer.load(std::memory_order_relaxed)->lengthBefore;
            if (end > r->lengthBefore) {
                if (end > start + done) {
                    lost += r->standsFor;
                } else {
                    wholeEnd = end;
                    NoteWholeLine(r->lengthBefore, end, r->standsFor);
                }
            }
            if (r == last) break;
        }
        if (done < used) {
            TakeBackPartialLine(file, done, static_cast<size_t>(wholeEnd - start));
            CountBatchLost(lost);
        }
    }
    // No new file once the process's end is under way (it may be writing into this one already).
    if (writeToDisk_ && !ending_.load()) CheckBatchRotation();
    for (Record* r = first;; r = r->newer.load(std::memory_order_relaxed)) {
        r->state.store(kWritten, std::memory_order_release);
        if (r == last) break;
    }
    return last;
}

void CDebugLog::FreeRecords() noexcept {
    store_.FreeAll();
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

size_t CDebugLog::FormatPrefix(wchar_t* out, bool lastOffset) const noexcept {
    wchar_t* p = out;
    if (timeLogging_) {
        DateTime now;
        if (lastOffset) {
            now.SetLocalTimeByLastOffset();
        } else {
            now.SetLocalTime();
        }
        p = now.FormatDateTime(p, L'/', L':', L' ');
        for (const wchar_t* s = L" @ "; *s != L'\0'; ++s) *p++ = *s;
    }
    if (threadIdLogging_) {
        const unsigned id = os::GetCurrentThreadId();
        wchar_t digits[8];
        size_t n = 0;
        for (unsigned v = id; v != 0 || n < 8; v >>= 4) digits[n++] = L"0123456789ABCDEF"[v & 0xF];
        while (n > 0) *p++ = digits[--n];
        for (const wchar_t* s = L" @ "; *s != L'\0'; ++s) *p++ = *s;
    }
    return static_cast<size_t>(p - out);
}

std::wstring CDebugLog::FormatRecord(const wchar_t* msg, size_t len) const {
    wchar_t prefix[kMaxPrefix];
    const size_t prefixLen = FormatPrefix(prefix);
    std::wstring record;
    record.reserve(prefixLen + len + 2);
    record.append(prefix, prefixLen);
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

    wchar_t prefix[kMaxPrefix];
    const size_t prefixLen = FormatPrefix(prefix);
    Record* record = store_.Place(prefix, prefixLen, msg, len, true);
    // Up to three records joining the queue at once, oldest first: a notice of records dropped before
    // this one, the record, and the suspension notice.
    Record* chain[3] = {nullptr, nullptr, nullptr};
    if (record != nullptr) {
        chain[1] = record;
        if (droppedRecords_.load(std::memory_order_relaxed) != 0) {
            const uint64_t dropped = droppedRecords_.exchange(0);
            if (dropped != 0) {
                wchar_t text[96];
                const size_t n = FormatCountNotice(text, dropped, kDroppedNotice);
                chain[0] = store_.Place(prefix, prefixLen, text, n, false);
                if (chain[0] == nullptr) {
                    droppedRecords_.fetch_add(dropped);
                } else {
                    chain[0]->standsFor = dropped;
                }
            }
        }
        if (reachedLimit) {
            chain[2] = store_.Place(prefix, prefixLen, kSuspendedNotice, sizeof(kSuspendedNotice) / sizeof(wchar_t) - 1,
                                    false);
            if (chain[2] == nullptr) droppedRecords_.fetch_add(1);
        }
        Record* first = chain[0] != nullptr ? chain[0] : record;
        Record* last = chain[2] != nullptr ? chain[2] : record;
        if (chain[2] != nullptr) chain[2]->older = record;
        if (chain[0] != nullptr) record->older = chain[0];
        // The records join the queue in one step.
        if (PushRecords(first, last)) {
            if (writerIdle_.load()) WakeWriter();
            return;
        }
    } else if (newRecords_.load() == NewRecords::Queued) {
        // No room: counted, and told by the next record that finds room.
        droppedRecords_.fetch_add(reachedLimit ? 2 : 1);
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
    if (record == nullptr) {
        // The store is full and nobody frees it any more.
        const uint64_t dropped = droppedRecords_.exchange(0);
        if (dropped != 0) {
            wchar_t text[96];
            WriteToFile(FormatRecord(text, FormatCountNotice(text, dropped, kDroppedNotice)), dropped);
        }
        WriteToFile(FormatRecord(msg, len));
        if (reachedLimit) WriteToFile(FormatRecord(kSuspendedNotice, sizeof(kSuspendedNotice) / sizeof(wchar_t) - 1));
        return;
    }
    for (Record* r : chain) {
        if (r == nullptr) continue;
        WriteToFile(r->Text(), r->length, r->standsFor);
        store_.ReleaseRecords(r->chunk, 1);
    }
}

void CDebugLog::WriteRecord(const std::wstring& record) {
    DeliverToSink(record);
    if (!writeToDisk_) return;
    if (!rotateAfterWrite_) CheckRotation();
    ReopenWhenDue();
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

void CDebugLog::WriteToFile(const wchar_t* text, size_t len, uint64_t standsFor) {
    const plat::FileHandle file = file_.load();
    if (file == plat::kInvalidFile) {
        // No file could be opened: told in the next file that opens.
        if (writeToDisk_) lostRecords_.fetch_add(standsFor);
        return;
    }
    if (UntoldLost() != 0) WriteNoticeOfLost(file);
    if (!WriteWholeLine(file, text, len)) lostRecords_.fetch_add(standsFor);
}

bool CDebugLog::WriteWholeLine(plat::FileHandle file, const wchar_t* text, size_t len, bool batch) {
    std::string bytes(MaxUtf8Bytes(len), '\0');
    const size_t n = EncodeRecord(text, len, bytes.data());
    if (n == SIZE_MAX || n == 0) return true;
    size_t done = 0;
    if (batch) {
        // A batch's record: its claim tells the process's end where it begins.
        (void)WriteFileBytes(file, bytes.data(), n, done);
        bytesInFile_ += done;
        if (afterBatchWrite_) afterBatchWrite_();
        if (done == n) return true;
        TakeBackPartialLine(file, done, 0);
        return false;
    }
    unsigned err = 0;
    if (!EndCutLine(file, err)) return false;
    const uint64_t at = bytesInFile_.load();
    bool published = false;
    if (!BeginLine(LineInFlight{file, at, at + n, 0, 0}, published)) return false;
    (void)WriteFileBytes(file, bytes.data(), n, done);
    bytesInFile_ += done;
    if (afterLineWrite_) afterLineWrite_();
    const bool whole = done == n;
    if (!whole) TakeBackPartialLine(file, done, 0);
    if (published) EndLine();
    return whole;
}

bool CDebugLog::BeginLine(const LineInFlight& line, bool& published) noexcept {
    // The threads that write their own lines once the end took the list are not the end's concern. The
    // log's own writer is: the end may be looking at the file without the write lock (the system ending
    // the other threads), so once the end is under way the writer starts no line, published or not, and
    // what the line was to tell stays counted for the end.
    published = false;
    if (endTook_.load()) return plat::CurrentThreadId() != writerThreadId_.load();
    published = true;
    inFlight_ = line;
    lineInFlight_.store(true);
    // In one order with the end, which sets ending_ before it looks at lineInFlight_: either the end
    // finds this line published and waits for it, or this thread finds the end under way and starts no
    // line, leaving what it was to tell counted for the end to tell.
    if (!ending_.load()) return true;
    lineInFlight_.store(false);
    published = false;
    return false;
}

void CDebugLog::EndLine() noexcept {
    lineInFlight_.store(false, std::memory_order_release);
}

void CDebugLog::AdvanceTold(uint64_t told) noexcept {
    uint64_t current = toldLost_.load();
    while (current < told && !toldLost_.compare_exchange_weak(current, told)) {
    }
}

void CDebugLog::TakeBackPartialLine(plat::FileHandle file, size_t done, size_t keep) {
    if (done <= keep) return;
    // The file is cut back to where the whole lines end: the write ended at the current position.
    const uint64_t extra = done - keep;
    uint64_t end = 0;
    uint64_t at = 0;
    if (plat::FileSeek(file, 0, plat::kSeekCurrent, end) == 0 && end >= extra &&
        plat::FileSeek(file, static_cast<int64_t>(end - extra), plat::kSeekBegin, at) == 0) {
        if (plat::FileSetEnd(file) == 0) {
            bytesInFile_ -= extra;
            return;
        }
        (void)plat::FileSeek(file, 0, plat::kSeekEnd, at);
    }
    // Not cut: the next write first ends the cut line.
    lineEndOwed_ = 2;
}

bool CDebugLog::WriteNoticeOfLost(plat::FileHandle file, bool note) {
    // Before the end took the list one thread at a time writes notices (under the write lock, or the
    // synchronous mode's): it tells what is untold now, and the records it tells count as told once the
    // file holds the whole notice. Afterwards the threads that write their own lines may write notices at
    // once: each claims what it tells first, and gives it back when the notice does not reach the file.
    const bool claim = endTook_.load();
    uint64_t told = toldLost_.load();
    uint64_t lost = lostRecords_.load() - told;
    while (claim && lost != 0 && !toldLost_.compare_exchange_weak(told, told + lost)) lost = lostRecords_.load() - told;
    if (lost == 0) return true;
    wchar_t text[kMaxPrefix + 96];
    size_t len = FormatPrefix(text);
    len += FormatCountNotice(text + len, lost, kLostNotice);
    text[len++] = L'\r';
    text[len++] = L'\n';
    char bytes[MaxUtf8Bytes(kMaxPrefix + 96)];
    const size_t n = EncodeRecord(text, len, bytes);
    size_t done = 0;
    unsigned err = 0;
    uint64_t at = 0;
    bool published = false;
    bool begun = EndCutLine(file, err);
    if (begun) {
        at = bytesInFile_.load();
        begun = BeginLine(LineInFlight{file, at, at + n, lost, told + lost}, published);
    }
    if (begun) {
        (void)WriteFileBytes(file, bytes, n, done);
        bytesInFile_ += done;
        if (afterLineWrite_) afterLineWrite_();
        if (done == n) {
            if (note) NoteWholeLine(at, at + n, lost);
            if (!claim) AdvanceTold(told + lost);
            if (published) EndLine();
            return true;
        }
        TakeBackPartialLine(file, done, 0);
        if (published) EndLine();
    }
    if (claim) lostRecords_.fetch_add(lost);  // still to be told, by the next write that succeeds
    return false;
}

void CDebugLog::NoteWholeLine(uint64_t at, uint64_t end, uint64_t standsFor) noexcept {
    if (recentCount_ != 0 && at != recentEnd_) recentCount_ = 0;
    recentLines_[recentNext_] = RecentLine{at, standsFor};
    recentNext_ = (recentNext_ + 1) % kRecentLines;
    if (recentCount_ < kRecentLines) ++recentCount_;
    recentEnd_ = end;
}

bool CDebugLog::TakeBackRecentLine(plat::FileHandle file, uint64_t& standsFor) noexcept {
    if (recentCount_ == 0) return false;
    const size_t newest = (recentNext_ + kRecentLines - 1) % kRecentLines;
    const RecentLine line = recentLines_[newest];
    uint64_t at = 0;
    if (plat::FileSeek(file, static_cast<int64_t>(line.at), plat::kSeekBegin, at) != 0 || plat::FileSetEnd(file) != 0) {
        (void)plat::FileSeek(file, 0, plat::kSeekEnd, at);
        return false;
    }
    recentNext_ = newest;
    --recentCount_;
    recentEnd_ = line.at;
    bytesInFile_ = line.at;
    standsFor = line.standsFor;
    return true;
}

unsigned CDebugLog::WriteFileBytes(plat::FileHandle file, const char* data, size_t size, size_t& done) {
    done = 0;
    // A line that a short write cut, and that could not be taken back, is ended before anything follows
    // it; until it is, nothing is written.
    unsigned err = 0;
    if (!EndCutLine(file, err)) return err;
    return WriteBytes(file, data, size, done);
}

unsigned CDebugLog::WriteBytes(plat::FileHandle file, const char* data, size_t size, size_t& done) {
    done = 0;
    if (writeLimit_) {
        const size_t allowed = writeLimit_(data, size);
        if (allowed < size) {
            if (allowed > 0) (void)plat::FileWrite(file, data, allowed, done);
            return 1;
        }
    }
    return plat::FileWrite(file, data, size, done);
}

bool CDebugLog::EndCutLine(plat::FileHandle file, unsigned& err) {
    if (lineEndOwed_ == 0) return true;
    size_t ended = 0;
    err = plat::FileWrite(file, "\r\n" + (2 - lineEndOwed_), lineEndOwed_, ended);
    bytesInFile_ += ended;
    lineEndOwed_ -= ended;
    if (lineEndOwed_ == 0) return true;
    if (err == 0) err = 1;
    return false;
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
        // A request the writer has not taken yet serves this one too.
        if ((rotationRequested_.fetch_or(kRotationAsked) & kRotationAsked) != 0) return path;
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
