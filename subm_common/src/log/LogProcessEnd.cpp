// CDebugLog at the process's end: takes the records still queued, waits a bounded while for the writer's
// batch in progress, and writes what is left straight into the open file, without allocating and, once
// every other thread has ended, without waiting for any lock. Called by the process environment.
#include <algorithm>
#include <chrono>
#include <optional>

#include "core/Utf8.h"
#include "log/CDebugLog.h"
#include "log/LogRecordText.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Thread.h"

using logtext::EncodeRecord;
using logtext::EncodeUnits;
using logtext::FormatCountNotice;
using logtext::kDroppedNotice;
using logtext::MaxUtf8Bytes;

namespace {

// Whether every unit of text converts (only 32-bit units can hold a value above U+10FFFF).
bool Convertible(const wchar_t* text, size_t len) noexcept {
    for (size_t i = 0; i < len; ++i)
        if (static_cast<uint32_t>(text[i]) > utf8::kMaxCodePoint) return false;
    return true;
}

}  // namespace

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
        store_.StopRoomWaits();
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
