// CDebugLog: construction, record formatting, the rate limit, the record queue and its writer thread,
// the synchronous mode, raw records, sink delivery and destruction. Settings, files and retention are in
// DebugLogSettings.cpp, LogFiles.cpp and LogRetention.cpp.
#include "log/CDebugLog.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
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
// A crash report's stack trace (128 frame lines of at most 260 bytes) with its record prefix and line end.
constexpr size_t kRawRecordSize = 40 * 1024;
// The writer writes the records it finds queued in pieces of at most this size.
constexpr size_t kWriterBatchSize = 64 * 1024;
// The process's end writes its records in pieces of at most this size.
constexpr size_t kEndWriteSize = 256 * 1024;
const wchar_t kDroppedNotice[] = L" log records dropped: the log queue was full ***";
const wchar_t kLostNotice[] = L" log records lost: writing the log file failed ***";

// The record store's chunk state (see CDebugLog::Chunk).
constexpr uint64_t kCountMask = (uint64_t(1) << 18) - 1;
constexpr unsigned kUsedShift = 18;
constexpr uint64_t kUsedMask = (uint64_t(1) << 21) - 1;
constexpr uint64_t kSealed = uint64_t(1) << 39;
constexpr unsigned kGenShift = 40;
constexpr uint64_t kGenMask = (uint64_t(1) << 24) - 1;
// The current chunk's index in currentChunk_ when there is none.
constexpr uint64_t kNoChunk = 0xFF;
// Records are placed at multiples of this.
constexpr size_t kRecordAlign = 16;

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

// "*** <count><rest>" at out (room for 32 + the rest); its length.
size_t FormatCountNotice(wchar_t* out, uint64_t count, const wchar_t* rest) noexcept {
    wchar_t* p = out;
    for (const wchar_t* s = L"*** "; *s != L'\0'; ++s) *p++ = *s;
    wchar_t digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<wchar_t>(L'0' + count % 10);
        count /= 10;
    } while (count != 0);
    while (n > 0) *p++ = digits[--n];
    for (const wchar_t* s = rest; *s != L'\0'; ++s) *p++ = *s;
    return static_cast<size_t>(p - out);
}

// The UTF-8 form of a record's text of len units at out (room for MaxUtf8Bytes(len)), as EncodeUnits.
size_t EncodeRecord(const wchar_t* text, size_t len, char* out) noexcept {
    return EncodeUnits(text, text + len, out);
}

// Whether every unit of text converts (only 32-bit units can hold a value above U+10FFFF).
bool Convertible(const wchar_t* text, size_t len) noexcept {
    for (size_t i = 0; i < len; ++i)
        if (static_cast<uint32_t>(text[i]) > utf8::kMaxCodePoint) return false;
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
    roomWaitMs_ = settings.roomWaitMs;
    writeLimit_ = settings.writeLimit;
    writerWait_ = std::chrono::milliseconds(std::max(1u, settings.writerWaitMs));
    beforeWake_ = settings.beforeWake;
    openError_ = settings.openError;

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
    static_assert(kChunkCount <= 64 && kChunkCount < kNoChunk, "one bit for each chunk in the free set");
    static_assert(kChunkData <= kUsedMask && offsetof(Chunk, data) + kChunkData <= kChunkBytes, "chunk layout");
    rawRecord_ = std::make_unique<char[]>(kRawRecordSize);
    appFolder_ = appFolder.empty() ? logsettings::ApplicationFolder() : std::move(appFolder);
    if (appFolder_.size() > 1) fs::RemoveTrailingSeparator(appFolder_);
    rateWindow_ = (CurrentMinute() + 1) << 32;
    endBuffer_ = std::make_unique<char[]>(kEndWriteSize);
    writerBuffer_ = std::make_unique<char[]>(kWriterBatchSize);
    currentChunk_.store(kNoChunk);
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
                           (!ending_ && !endTook_ && (HasQueued() || rotationRequested_));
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
    if (!writeToDisk_ || lostRecords_.load() == 0 || file_.load() != plat::kInvalidFile) return writerWait_;
    // Records were lost for want of a file and nothing has told them yet: the writer tries a file again
    // without waiting for another record, once a second at most.
    if (plat::MonotonicTicks() >= nextOpenTicks_.load() && !ending_.load()) {
        {
            std::lock_guard<std::mutex> write(writeMutex_);
            if (!endTook_.load()) {
                ReopenWhenDue();
                const plat::FileHandle file = file_.load();
                if (file != plat::kInvalidFile) (void)WriteNoticeOfLost(file);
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
        ReleaseChain(freed);
    }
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
    if (file != plat::kInvalidFile && lostRecords_.load() != 0) WriteNoticeOfLost(file);
    const uint64_t start = bytesInFile_.load();
    size_t used = 0;
    uint64_t unfiled = 0;  // records that had no file to go to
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
                WriteToFile(r->Text(), r->length, r->standsFor);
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
        if (alone || (segmented_ && start + used > segmentSize_)) break;
        // The process's end waits for this batch: it ends here.
        if (ending_.load()) break;
    }
    if (last == nullptr) return nullptr;
    if (unfiled != 0) lostRecords_.fetch_add(unfiled);
    if (used > 0) {
        size_t done = 0;
        (void)WriteFileBytes(file, buffer, used, done);
        bytesInFile_ += done;
        if (done < used) {
            // A failed or short write (a full disk): each record not wholly written is lost, and counted
            // (a notice of dropped records as the records it tells of); the file keeps the whole ones.
            uint64_t lost = 0;
            uint64_t wholeEnd = start;
            for (Record* r = first;; r = r->newer.load(std::memory_order_relaxed)) {
                const uint64_t end = r == last ? start + used : r->newer.load(std::memory_order_relaxed)->lengthBefore;
                if (end > r->lengthBefore) {
                    if (end > start + done) {
                        lost += r->standsFor;
                    } else {
                        wholeEnd = end;
                    }
                }
                if (r == last) break;
            }
            TakeBackPartialLine(file, done, static_cast<size_t>(wholeEnd - start));
            lostRecords_.fetch_add(lost);
        }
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
        WriteDroppedAtEnd();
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
        if (MaxUtf8Bytes(r->length) > kEndWriteSize) {
            // Longer than the whole buffer: written by itself, in pieces that each fill the buffer at most
            // and never part a surrogate pair, so that nothing is allocated (another thread may have been
            // ended inside the allocator).
            if (used > 0) flush();
            if (!Convertible(r->Text(), r->length)) continue;  // a record whose conversion fails writes nothing
            const wchar_t* p = r->Text();
            const wchar_t* const end = p + r->length;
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
        if (used + MaxUtf8Bytes(r->length) > kEndWriteSize) flush();
        const size_t n = EncodeRecord(r->Text(), r->length, buffer + used);
        if (n != SIZE_MAX) used += n;  // a record whose conversion fails writes nothing
    }
    if (used > 0) flush();
}

void CDebugLog::WriteDroppedAtEnd() noexcept {
    const plat::FileHandle file = file_.load();
    if (file == plat::kInvalidFile || droppedRecords_.load() == 0) return;
    // No time-zone lookup: the other threads may have been ended inside one.
    wchar_t text[kMaxPrefix + 96];
    size_t len = FormatPrefix(text, true);
    len += FormatCountNotice(text + len, droppedRecords_.exchange(0), kDroppedNotice);
    text[len++] = L'\r';
    text[len++] = L'\n';
    const size_t n = EncodeRecord(text, len, endBuffer_.get());
    size_t done = 0;
    (void)plat::FileWrite(file, endBuffer_.get(), n, done);
    bytesInFile_ += done;
}

void CDebugLog::FreeRecords() noexcept {
    // Every record lives in a chunk of the store: freeing the chunks frees them all.
    for (auto& slot : chunks_) {
        Chunk* chunk = slot.exchange(nullptr);
        if (chunk == nullptr) continue;
        chunk->~Chunk();
        ::operator delete(chunk);
    }
    chunksMade_ = 0;
    freeChunks_ = 0;
    currentChunk_ = kNoChunk;
    newest_ = nullptr;
    endList_ = nullptr;
    writtenBottom_ = nullptr;
    batchNext_ = nullptr;
    batchLast_ = nullptr;
}

size_t CDebugLog::QueueBytesHeld() const noexcept {
    size_t held = 0;
    for (const auto& slot : chunks_) {
        if (slot.load() != nullptr) held += kChunkBytes;
    }
    return held;
}

CDebugLog::Record* CDebugLog::PlaceRecord(size_t bytes) noexcept {
    for (;;) {
        uint64_t current = currentChunk_.load(std::memory_order_acquire);
        const auto index = static_cast<uint32_t>(current & 0xFF);
        if (index != kNoChunk) {
            Chunk* chunk = chunks_[index].load(std::memory_order_acquire);
            const uint64_t gen = current >> 8;
            uint64_t state = chunk->state.load(std::memory_order_acquire);
            // A chunk reused since current was read has another generation: the look is stale.
            while ((state >> kGenShift) == gen && (state & kSealed) == 0) {
                const size_t used = static_cast<size_t>((state >> kUsedShift) & kUsedMask);
                if (used + bytes <= kChunkData) {
                    if (chunk->state.compare_exchange_weak(state, state + (uint64_t(bytes) << kUsedShift) + 1,
                                                           std::memory_order_acq_rel, std::memory_order_acquire)) {
                        Record* record = new (chunk->data + used) Record;
                        record->chunk = index;
                        return record;
                    }
                } else if (chunk->state.compare_exchange_weak(state, state | kSealed, std::memory_order_acq_rel,
                                                              std::memory_order_acquire)) {
                    // Full: sealed, and free at once when every record in it is written already.
                    if ((state & kCountMask) == 0) FreeChunk(index);
                    break;
                }
            }
        }
        // No room in the current chunk: a free chunk becomes the current one.
        const int fresh = TakeChunk();
        if (fresh < 0) {
            if (currentChunk_.load(std::memory_order_acquire) != current) continue;  // another thread switched
            return nullptr;
        }
        Chunk* chunk = chunks_[fresh].load(std::memory_order_acquire);
        const uint64_t gen = ((chunk->state.load(std::memory_order_relaxed) >> kGenShift) + 1) & kGenMask;
        chunk->state.store(gen << kGenShift, std::memory_order_release);
        if (!currentChunk_.compare_exchange_strong(current, (gen << 8) | static_cast<uint64_t>(fresh),
                                                   std::memory_order_acq_rel)) {
            // Another thread switched first: this one goes back, never having been current.
            chunk->state.store((gen << kGenShift) | kSealed, std::memory_order_release);
            FreeChunk(static_cast<uint32_t>(fresh));
        }
    }
}

int CDebugLog::TakeChunk() noexcept {
    uint64_t free = freeChunks_.load(std::memory_order_acquire);
    while (free != 0) {
        const int index = __builtin_ctzll(free);
        if (freeChunks_.compare_exchange_weak(free, free & ~(uint64_t(1) << index), std::memory_order_acq_rel,
                                              std::memory_order_acquire))
            return index;
    }
    uint32_t made = chunksMade_.load();
    while (made < kChunkCount) {
        if (chunksMade_.compare_exchange_weak(made, made + 1)) {
            void* memory = ::operator new(kChunkBytes, std::nothrow);
            if (memory == nullptr) return -1;  // the slot stays empty
            Chunk* chunk = new (memory) Chunk;
            chunk->state.store(kSealed, std::memory_order_relaxed);
            chunks_[made].store(chunk, std::memory_order_release);
            return static_cast<int>(made);
        }
    }
    return -1;
}

void CDebugLog::FreeChunk(uint32_t index) noexcept {
    freeChunks_.fetch_or(uint64_t(1) << index);
    if (roomWaiters_.load() != 0) {
        // Through the room lock, so that a host either sees the chunk free or is waiting already.
        { std::lock_guard<std::mutex> lock(roomMutex_); }
        roomCondition_.notify_all();
    }
}

void CDebugLog::ReleaseRecords(uint32_t chunk, uint64_t count) noexcept {
    const uint64_t state = chunks_[chunk].load(std::memory_order_acquire)->state.fetch_sub(count) - count;
    if ((state & kSealed) != 0 && (state & kCountMask) == 0) FreeChunk(chunk);
}

void CDebugLog::ReleaseChain(Record* r) noexcept {
    // Records of one chunk mostly follow each other: one release for each run of them.
    while (r != nullptr) {
        const uint32_t chunk = r->chunk;
        uint64_t count = 0;
        while (r != nullptr && r->chunk == chunk) {
            ++count;
            r = r->older;
        }
        ReleaseRecords(chunk, count);
    }
}

CDebugLog::Record* CDebugLog::NewRecord(const wchar_t* prefix, size_t prefixLen, const wchar_t* msg, size_t len,
                                        bool mayWait) noexcept {
    // A text longer than a chunk holds is cut to fit.
    const size_t most = (kChunkData - sizeof(Record)) / sizeof(wchar_t) - prefixLen - 2;
    if (len > most) len = most;
    const size_t units = prefixLen + len + 2;
    const size_t bytes = (sizeof(Record) + units * sizeof(wchar_t) + kRecordAlign - 1) / kRecordAlign * kRecordAlign;
    Record* record = PlaceRecord(bytes);
    if (record == nullptr && mayWait && roomWaitMs_ > 0 && !endTook_.load() && !os::IsLibraryThread()) {
        // A host thread waits a while for the writer to free a chunk; the library's own threads never do.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(roomWaitMs_);
        ++roomWaiters_;
        for (;;) {
            record = PlaceRecord(bytes);
            if (record != nullptr || endTook_.load()) break;
            std::unique_lock<std::mutex> lock(roomMutex_);
            if (freeChunks_.load() != 0) continue;
            if (roomCondition_.wait_until(lock, deadline) == std::cv_status::timeout) {
                lock.unlock();
                record = PlaceRecord(bytes);
                break;
            }
        }
        --roomWaiters_;
    }
    if (record == nullptr) return nullptr;
    wchar_t* text = record->Text();
    std::memcpy(text, prefix, prefixLen * sizeof(wchar_t));
    std::memcpy(text + prefixLen, msg, len * sizeof(wchar_t));
    text[prefixLen + len] = L'\r';
    text[prefixLen + len + 1] = L'\n';
    record->length = units;
    return record;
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
    Record* record = NewRecord(prefix, prefixLen, msg, len, true);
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
                chain[0] = NewRecord(prefix, prefixLen, text, n, false);
                if (chain[0] == nullptr) {
                    droppedRecords_.fetch_add(dropped);
                } else {
                    chain[0]->standsFor = dropped;
                }
            }
        }
        if (reachedLimit) {
            chain[2] =
                NewRecord(prefix, prefixLen, kSuspendedNotice, sizeof(kSuspendedNotice) / sizeof(wchar_t) - 1, false);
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
        ReleaseRecords(r->chunk, 1);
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
    if (lostRecords_.load() != 0) WriteNoticeOfLost(file);
    if (!WriteWholeLine(file, text, len)) lostRecords_.fetch_add(standsFor);
}

bool CDebugLog::WriteWholeLine(plat::FileHandle file, const wchar_t* text, size_t len) {
    std::string bytes(MaxUtf8Bytes(len), '\0');
    const size_t n = EncodeRecord(text, len, bytes.data());
    if (n == SIZE_MAX || n == 0) return true;
    size_t done = 0;
    (void)WriteFileBytes(file, bytes.data(), n, done);
    bytesInFile_ += done;
    if (done == n) return true;
    TakeBackPartialLine(file, done, 0);
    return false;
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

bool CDebugLog::WriteNoticeOfLost(plat::FileHandle file) {
    const uint64_t lost = lostRecords_.exchange(0);
    if (lost == 0) return true;
    wchar_t text[kMaxPrefix + 96];
    size_t len = FormatPrefix(text);
    len += FormatCountNotice(text + len, lost, kLostNotice);
    text[len++] = L'\r';
    text[len++] = L'\n';
    char bytes[MaxUtf8Bytes(kMaxPrefix + 96)];
    const size_t n = EncodeRecord(text, len, bytes);
    size_t done = 0;
    (void)WriteFileBytes(file, bytes, n, done);
    bytesInFile_ += done;
    if (done == n) return true;
    TakeBackPartialLine(file, done, 0);
    lostRecords_.fetch_add(lost);  // told again by the next write that succeeds
    return false;
}

unsigned CDebugLog::WriteFileBytes(plat::FileHandle file, const char* data, size_t size, size_t& done) {
    done = 0;
    if (lineEndOwed_ != 0) {
        // A line that a short write cut, and that could not be taken back, is ended before anything
        // follows it; until it is, nothing is written.
        size_t ended = 0;
        const unsigned err = plat::FileWrite(file, "\r\n" + (2 - lineEndOwed_), lineEndOwed_, ended);
        bytesInFile_ += ended;
        lineEndOwed_ -= ended;
        if (lineEndOwed_ != 0) return err != 0 ? err : 1;
    }
    if (writeLimit_) {
        const size_t allowed = writeLimit_(data, size);
        if (allowed < size) {
            if (allowed > 0) (void)plat::FileWrite(file, data, allowed, done);
            return 1;
        }
    }
    return plat::FileWrite(file, data, size, done);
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
