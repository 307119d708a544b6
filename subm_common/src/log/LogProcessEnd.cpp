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
using logtext::kLostNotice;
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
        // then a record it had claimed counts as written when the file holds all of it (the writer was
        // stopped between its write and its mark), and the end writes the others, from the first that
        // the file does not hold whole, after cutting off whatever part of it the file holds.
        Record* cutFrom = nullptr;
        // A writer stopped after it counted its batch's lost records (and took back what the file held of
        // them) has dealt with every record of the batch: the file holds the others whole.
        const auto batchCounted = [this] {
            const uint64_t counted = batchCounted_.load();
            return counted != 0 && lostRecords_.load() >= counted;
        };
        if (r != nullptr && !BatchSettled(r, maxWaitMs) && !batchCounted()) {
            for (; r != nullptr; r = r->older) {
                if (r->state.load(std::memory_order_acquire) == kWritten || WholeInFile(r)) break;
                r->newer.store(oldest, std::memory_order_relaxed);
                oldest = r;
                cutFrom = r;
            }
        }
        // A notice, or a header or trailer line, that the writer was in the middle of.
        SettleLineInFlight(maxWaitMs);
        WriteAtEnd(oldest, newest, cutFrom);
    } catch (...) {
        // Out of memory while the process ends: what is left unwritten is lost.
    }
    newRecords_.store(after);
}

uint64_t CDebugLog::RecordBytes(const Record* r) noexcept {
    const size_t n = logtext::Utf8Length(r->Text(), r->Text() + r->length);
    return n == SIZE_MAX ? 0 : n;
}

bool CDebugLog::WholeInFile(const Record* r) const noexcept {
    const plat::FileHandle file = file_.load();
    // A new file replaced r's: the writer rotates only after its batch's write, and counts what that
    // write did not put into the file.
    if (file != r->fileBefore) return true;
    uint64_t length = 0;
    return file != plat::kInvalidFile && plat::FileGetSize(file, length) == 0 &&
           length >= r->lengthBefore + RecordBytes(r) && length > r->lengthBefore;
}

void CDebugLog::SettleLineInFlight(unsigned maxWaitMs) noexcept {
    // Polled like a batch (see BatchSettled). A line that ends within the wait settles itself: a notice
    // written whole has counted its records as told, and a cut one was taken back or ended.
    for (unsigned waited = 0; lineInFlight_.load(); ++waited) {
        if (waited >= maxWaitMs) break;
        plat::SleepMilliseconds(1);
    }
    if (!lineInFlight_.load(std::memory_order_acquire)) return;
    // The writer was stopped in the middle of the line (or is held there still): the file's length says
    // how much of it the file holds. Whole, it stays, and a notice counts as told; in part, the part is
    // cut off (or, where the file cannot be cut, the line is ended), and a notice's records stay untold,
    // for the end's own notice to tell.
    const LineInFlight line = inFlight_;
    const plat::FileHandle file = file_.load();
    uint64_t length = 0;
    if (file == plat::kInvalidFile || line.file != file || plat::FileGetSize(file, length) != 0) return;
    if (length >= line.end) {
        if (line.toldAfter != 0) AdvanceTold(line.toldAfter);
        if (length == line.end) {
            bytesInFile_ = length;
            NoteWholeLine(line.at, line.end, line.standsFor);
        }
    } else if (length > line.at) {
        uint64_t at = 0;
        if (plat::FileSeek(file, static_cast<int64_t>(line.at), plat::kSeekBegin, at) == 0 &&
            plat::FileSetEnd(file) == 0) {
            bytesInFile_ = line.at;
        } else {
            (void)plat::FileSeek(file, 0, plat::kSeekEnd, at);
            bytesInFile_ = length;
            lineEndOwed_ = 2;
        }
    }
    lineInFlight_.store(false);
}

bool CDebugLog::BatchSettled(const Record* newestClaim, unsigned maxWaitMs) const noexcept {
    // Polled with sleeps of a millisecond, counted (a clock may be a test's): the loader's lock may be
    // held, and a thread ended inside the wake lock left it held.
    const uint64_t end = newestClaim->lengthBefore + RecordBytes(newestClaim);
    for (unsigned waited = 0;; ++waited) {
        if (newestClaim->state.load(std::memory_order_acquire) == kWritten) return true;
        // The whole of its write in the file settles it too (a writer stopped before its mark never marks
        // it), unless a new file may still follow: the writer checks for one before it marks the batch.
        uint64_t length = 0;
        const plat::FileHandle file = file_.load();
        if (file == newestClaim->fileBefore && file != plat::kInvalidFile && plat::FileGetSize(file, length) == 0 &&
            length >= end && length > newestClaim->lengthBefore && !rotationRequested_.load() &&
            !(segmented_ && length > segmentSize_))
            return true;
        if (waited >= maxWaitMs) return false;
        plat::SleepMilliseconds(1);
    }
}

// The end's own writing: the records it took and its notices, each line either whole in the file or taken
// back and counted as lost, so that the file never ends in a cut line. Each line written whole is noted
// among the file's recent lines, so that the last notice, of the records lost, can take whole lines back,
// newest first, when the disk has no room left for it. Nothing here allocates: the bytes go through the
// buffer made beforehand.
struct CDebugLog::EndWrite {
    CDebugLog& log;
    const plat::FileHandle file;
    char* const buffer;  // kEndWriteSize bytes
    size_t used = 0;
    // The records whose bytes wait in the buffer, first along `newer` through last; each one's
    // lengthBefore is its offset in the buffer.
    Record* pendingFirst = nullptr;
    Record* pendingLast = nullptr;
    uint64_t lost = 0;  // records of the end's that did not reach the file

    EndWrite(CDebugLog& owner, plat::FileHandle f, char* bytes) noexcept : log(owner), file(f), buffer(bytes) {}

    // The file's length, where the next write lands, once the line end owed to a cut line is written;
    // false when nothing can be written.
    bool Position(uint64_t& at) noexcept {
        unsigned err = 0;
        return log.EndCutLine(file, err) && plat::FileSeek(file, 0, plat::kSeekEnd, at) == 0;
    }

    void Add(Record* r) noexcept {
        const size_t room = MaxUtf8Bytes(r->length);
        if (room > kEndWriteSize) {
            Flush();
            WriteLong(r);
            return;
        }
        if (used + room > kEndWriteSize) Flush();
        const size_t n = EncodeRecord(r->Text(), r->length, buffer + used);
        r->lengthBefore = used;
        if (pendingFirst == nullptr) pendingFirst = r;
        pendingLast = r;
        if (n != SIZE_MAX) used += n;  // a record whose conversion fails writes nothing
    }

    // Writes the buffer; a record that the write did not put into the file whole is lost, and what the
    // file holds of it is taken back.
    void Flush() noexcept {
        if (pendingFirst == nullptr) return;
        uint64_t at = 0;
        size_t done = 0;
        if (Position(at)) {
            (void)log.WriteFileBytes(file, buffer, used, done);
            log.bytesInFile_ += done;
        }
        size_t keep = 0;
        for (Record* r = pendingFirst;;) {
            Record* const next = r == pendingLast ? nullptr : r->newer.load(std::memory_order_relaxed);
            const uint64_t begin = r->lengthBefore;
            const uint64_t end = next != nullptr ? next->lengthBefore : used;
            if (end > begin) {
                if (end <= done) {
                    log.NoteWholeLine(at + begin, at + end, r->standsFor);
                    keep = static_cast<size_t>(end);
                } else {
                    lost += r->standsFor;
                }
            }
            if (next == nullptr) break;
            r = next;
        }
        if (done < used) log.TakeBackPartialLine(file, done, keep);
        used = 0;
        pendingFirst = pendingLast = nullptr;
    }

    // A record longer than the whole buffer: written by itself, in pieces that each fill the buffer at
    // most and never part a surrogate pair.
    void WriteLong(Record* r) noexcept {
        if (!Convertible(r->Text(), r->length)) return;  // a record whose conversion fails writes nothing
        uint64_t at = 0;
        size_t written = 0;
        bool whole = Position(at);
        const wchar_t* p = r->Text();
        const wchar_t* const end = p + r->length;
        while (whole && p < end) {
            const wchar_t* stop = p + std::min<size_t>(static_cast<size_t>(end - p), kEndWriteSize / utf8::kMaxBytes);
            if (stop < end && utf8::IsHighSurrogate(static_cast<uint32_t>(stop[-1]))) --stop;
            const size_t n = EncodeUnits(p, stop, buffer);
            size_t done = 0;
            (void)log.WriteFileBytes(file, buffer, n, done);
            log.bytesInFile_ += done;
            written += done;
            whole = done == n;
            p = stop;
        }
        if (whole) {
            if (written > 0) log.NoteWholeLine(at, at + written, r->standsFor);
            return;
        }
        lost += r->standsFor;
        log.TakeBackPartialLine(file, written, 0);
    }

    // One notice line of count and its text into the buffer (empty by then); its length. No time-zone
    // lookup: the other threads may have been ended inside one.
    size_t FormatNotice(uint64_t count, const wchar_t* notice) const noexcept {
        wchar_t text[kMaxPrefix + 96];
        size_t len = log.FormatPrefix(text, true);
        len += FormatCountNotice(text + len, count, notice);
        text[len++] = L'\r';
        text[len++] = L'\n';
        return EncodeRecord(text, len, buffer);
    }

    // Writes the n bytes of the buffer as one line; true when the file holds it whole (at: where it
    // begins), and otherwise nothing of it.
    bool WriteLine(size_t n, uint64_t& at) noexcept {
        size_t done = 0;
        if (Position(at)) {
            (void)log.WriteFileBytes(file, buffer, n, done);
            log.bytesInFile_ += done;
        }
        if (done == n) return true;
        log.TakeBackPartialLine(file, done, 0);
        return false;
    }

    // The notice of the records that found the queue full, then the notice of every record lost (by
    // failed writes, the writer's or the end's, or for want of a file) as the file's last line: when the
    // disk has no room for it, the file's recent lines are taken back, newest first, and told with the
    // rest.
    void WriteNotices() noexcept {
        const uint64_t dropped = log.droppedRecords_.exchange(0);
        if (dropped != 0) {
            uint64_t at = 0;
            const size_t n = FormatNotice(dropped, kDroppedNotice);
            if (WriteLine(n, at)) {
                log.NoteWholeLine(at, at + n, dropped);
            } else {
                lost += dropped;
            }
        }
        // The untold records stay counted in the log's totals until the file holds the notice whole.
        const uint64_t told = log.toldLost_.load();
        const uint64_t untold = log.lostRecords_.load() - told;
        uint64_t count = untold + lost;
        while (count != 0) {
            uint64_t at = 0;
            if (WriteLine(FormatNotice(count, kLostNotice), at)) {
                log.AdvanceTold(told + untold);
                return;
            }
            uint64_t standsFor = 0;
            if (!log.TakeBackRecentLine(file, standsFor)) break;
            count += standsFor;
        }
        log.lostRecords_.fetch_add(count - untold);  // nothing could tell them
    }
};

void CDebugLog::WriteAtEnd(Record* from, Record* to, Record* cutFrom) {
    plat::FileHandle file = file_.load();
    if (file == plat::kInvalidFile) {
        if (from == nullptr && UntoldLost() == 0 && droppedRecords_.load() == 0) return;
        // No file (the last one could not be opened, and the next try is not due yet): one more try now.
        OpenLogFile(true);
        file = file_.load();
    }
    if (file == plat::kInvalidFile) {
        uint64_t lost = droppedRecords_.exchange(0);
        for (Record* r = from; r != nullptr; r = r == to ? nullptr : r->newer.load(std::memory_order_relaxed))
            lost += r->standsFor;
        lostRecords_.fetch_add(lost);
        return;
    }
    if (cutFrom != nullptr && cutFrom->fileBefore == file) {
        // The part of the writer's record that reached the file goes; the record is written whole below.
        uint64_t length = 0;
        uint64_t at = 0;
        if (plat::FileGetSize(file, length) == 0 && length > cutFrom->lengthBefore) {
            if (plat::FileSeek(file, static_cast<int64_t>(cutFrom->lengthBefore), plat::kSeekBegin, at) == 0 &&
                plat::FileSetEnd(file) == 0) {
                bytesInFile_ = cutFrom->lengthBefore;
            } else {
                (void)plat::FileSeek(file, 0, plat::kSeekEnd, at);
                lineEndOwed_ = 2;  // not cut: the cut line is ended before the record
            }
        }
    }
    // The recent lines serve only when they end the file: a writer stopped between its write and its
    // note, or a raw record, left something after them.
    uint64_t length = 0;
    if (plat::FileGetSize(file, length) != 0 || length != recentEnd_) ForgetRecentLines();
    EndWrite end(*this, file, endBuffer_.get());
    for (Record* r = from; r != nullptr; r = r == to ? nullptr : r->newer.load(std::memory_order_relaxed)) end.Add(r);
    end.Flush();
    end.WriteNotices();
}
