// CDebugLog, the file-writing debug log: records with a time stamp and thread id, a per-minute rate limit,
// a queue drained by the log's own writer thread (or a synchronous mode), rotated UTF-8 log files with a
// header and trailer, the settings file and the retention of old files. Made by CreateDebugLog; the
// process environment owns the process's one log. In a process made by fork() without exec (POSIX) the
// log writes nothing: the file is its parent's, and its writer thread stayed there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/DebugLog.h"
#include "log/DebugLogSettings.h"
#include "log/LogRecordStore.h"
#include "platform/File.h"
#include "platform/LogFile.h"
#include "platform/Thread.h"

class CDebugLog final : public DebugLogBase {
public:
    // By name (null or empty: the default log name): reads the settings file beside the application
    // folder, then starts the writer thread. appFolder empty means the library's own folder.
    explicit CDebugLog(const wchar_t* logName, std::wstring appFolder = std::wstring());
    // From a record: no settings file, no stream table; synchronous or with a writer thread.
    explicit CDebugLog(const DebugLogSettings& settings, std::wstring appFolder = std::wstring());
    // Writes every queued record, then the trailer, and waits for a running retention to end.
    ~CDebugLog() override;
    CDebugLog(const CDebugLog&) = delete;
    CDebugLog& operator=(const CDebugLog&) = delete;

    unsigned SetLoggingLevel(unsigned level) override { return loggingLevel_.exchange(level); }
    unsigned GetLoggingLevel() override { return loggingLevel_.load(); }
    unsigned SetEntriesPerMinute(unsigned n) override;
    unsigned GetEntriesPerMinute() override { return entriesPerMinute_.load(); }
    bool IsLogEnabled(const std::wstring& logId) override;
    unsigned GetLogStreamState(const std::wstring& logId) override;
    bool SetLogStreamState(const std::wstring& logId, bool on) override;
    bool IsStackDumpInDebug() override { return stackDump_; }

    using DebugLogBase::Write;
    using DebugLogBase::WriteAux;
    using DebugLogBase::WriteRaw;
    void Write(const wchar_t* msg, size_t len) override;
    // The second write family is discarded.
    void WriteAux(const wchar_t* msg, size_t len) override {
        (void)msg;
        (void)len;
    }
    void WriteRaw(const char* text, size_t len) override;
    void SetLogSink(ILogSink* sink) override;
    void AddNewFileCallback(std::function<void()> callback) override;
    std::wstring RotateLogFile() override;
    std::wstring GetLogFilePath() override;
    // Takes every queued record at once and writes them into the open file, in their order, without the
    // sink (whose owner may be gone by then) and without rotation (no new file is started while the
    // process ends). It waits only for the records the writer is in the middle of, at most maxWaitMs; a
    // writer held longer than that (a stuck file) keeps the records. When every other thread has ended
    // (othersEnded) no lock is waited for: each record is claimed once, by the writer or by the end, and
    // the end waits at most about maxWaitMs for the writer's batch in progress to land in the file
    // (the system may still be stopping the writer); a batch that has not by then is the end's to
    // write. From then on each new record goes to the file at once, on the thread that writes it
    // (static objects destroyed after this may still log), after the records the end took. Once only;
    // nothing when the log is synchronous or off.
    void WriteQueuedAtProcessEnd(unsigned maxWaitMs, bool othersEnded) noexcept override;

    // The most memory the queued records take: the record store's bound.
    static constexpr size_t kQueueBytes = LogRecordStore::kBytes;
    // The memory the record store holds now (at most kQueueBytes), and the hosts waiting for room in it.
    size_t QueueBytesHeld() const noexcept { return store_.BytesHeld(); }
    unsigned RoomWaiters() const noexcept { return store_.RoomWaiters(); }
    // Whether the writer thread has said that it sleeps until a record wakes it.
    bool WriterIdle() const noexcept { return writerIdle_.load(); }

    // The settings as read (for the header, retention and tests).
    const std::wstring& GetAppFolder() const { return appFolder_; }
    const std::wstring& GetLogFolder() const { return logFolder_; }
    const std::wstring& GetLogName() const { return logName_; }
    bool IsSegmented() const { return segmented_; }
    uint64_t GetSegmentSize() const { return segmentSize_; }
    uint64_t GetTotalBytesLimit() const { return totalBytesLimit_; }
    uint32_t GetMaxDays() const { return maxDays_; }
    bool IsTimeLogging() const { return timeLogging_; }
    bool IsThreadIdLogging() const { return threadIdLogging_; }
    bool IsFilesFilter() const { return filesFilter_; }
    bool IsWriteToDisk() const { return writeToDisk_; }
    bool IsSynchronous() const { return synchronous_; }
    std::vector<LogStatesData> GetLogStates() const { return streams_.GetAll(); }

    // Settings file (DebugLogSettings.cpp).
    void ReadSettings();
    void WriteDefaultSettings(const std::wstring& path);
    void MakeLogFolderAbsolute();

    // Retention (LogRetention.cpp). StartRetention queues RetentionWorkItem on a work-item thread when no
    // retention runs and the log writes to disk; the work item prunes the log folder.
    void StartRetention();
    static void RetentionWorkItem(CDebugLog* log);
    bool IsRetentionRunning() const { return retentionRunning_.load(); }
    // Whether a retention is queued or running (it lists the log folder).
    bool IsRetentionPending() const { return retentionItems_.load() != 0; }
    // Called by a queued work item when it no longer touches the log.
    void ReleaseRetentionItem() { --retentionItems_; }
    // The whole-name pattern of this log's segmented files.
    std::wstring RetentionPattern() const;

private:
    // Record formatting and writing (CDebugLog.cpp).
    std::wstring FormatRecord(const wchar_t* msg, size_t len) const;
    static constexpr size_t kMaxPrefix = 64;
    // The time stamp and thread id that begin a raw record, into out (room for kRawPrefixSize bytes);
    // returns the length. No allocation, no lock, no time-zone lookup.
    static constexpr size_t kRawPrefixSize = 64;
    size_t FormatRawPrefix(char* out) const noexcept;
    void WriteRecord(const std::wstring& record);
    void DeliverToSink(const std::wstring& record);
    // Writes one record into the open file, after the notice of records lost before it. standsFor: the
    // records counted as lost when it does not reach the file (or no file is open): 1, or for a notice of
    // dropped records the records it tells of.
    void WriteToFile(const wchar_t* text, size_t len, uint64_t standsFor = 1);
    void WriteToFile(const std::wstring& record, uint64_t standsFor = 1) {
        WriteToFile(record.data(), record.size(), standsFor);
    }
    // Writes one line whole into the file, or nothing of it (see TakeBackPartialLine); false when it did
    // not reach the file. A line whose conversion fails writes nothing and counts as written. batch: the
    // writer's batch of this one line (the test hook after a batch's write applies).
    bool WriteWholeLine(plat::FileHandle file, const wchar_t* text, size_t len, bool batch = false);
    bool WriteWholeLine(plat::FileHandle file, const std::wstring& line) {
        return WriteWholeLine(file, line.data(), line.size());
    }
    // Not in a child made by fork() (see the class comment).
    bool InOwnProcess() const noexcept;
    // Counts a record against the per-minute limit; false when it is over the limit. reachedLimit: this
    // record is the last the limit lets through.
    bool AcceptUnderLimit(unsigned limit, bool& reachedLimit);
    void StartWriter();
    void WriterLoop();
    void InitCommon(std::wstring appFolder);

    // Files and rotation (LogFiles.cpp). atEnd: opened by the process's end, which calls no new-file
    // callback nor the header text (they may write into the log, whose lock the end holds).
    void OpenLogFile(bool atEnd = false);
    void CloseLogFile();
    // Opens the file at path for OpenLogFile, as the open hook allows. When the log folder is not there
    // (never made, or removed since), it is made, one level, and the file opened once more.
    // The file is opened through the held log folder, which is taken anew (opened by name and checked)
    // when there is none yet or an open in it fails: a removed folder is then made again.
    unsigned OpenInLogFolder(const std::wstring& path, bool createNew, plat::FileHandle& file);
    // Opens and checks the log folder by name into logFolderHeld_, making it (one level) when it is not
    // there; a refused folder is told once per cause (see TellRefusedFolder). 0 or the error.
    unsigned TakeLogFolder();
    // Before each new file: the held folder must still be what stands under the log folder's name, of
    // this user, and closed to others. When it is not, it is let go (a folder moved away is left to
    // whoever moved it; one that changed owner or mode is told as refused), and the next open takes the
    // folder anew by name.
    void RecheckLogFolder();
    // Writes why the log folder was refused to standard error and, unless the process is ending, to the
    // sink: once per cause until a folder is accepted again.
    void TellRefusedFolder(plat::LogFolderRefusal refusal);
    // Synchronous mode, with each record: a new file when the current one passed its segment size or a
    // rotation was requested.
    void CheckRotation();
    // Writer thread, after each batch: a new file when the current one passed its segment size, or when
    // the batch ends the look at the list that took a rotation's request.
    void CheckBatchRotation();
    // Writer thread, as it looks at the list anew: takes a rotation's request, before the look reads the
    // list's head, so that every record queued before the request is in that look.
    void TakeRotationRequest();
    // Closes the file and opens the next when it passed its segment size or when requested, unless a
    // rotation runs already (a new-file callback that writes into the log); true when it rotated.
    bool RotateWhenDue(bool requested);
    // Whether a rotation by size is put off: the current file is kept because the last new file had no
    // room, the second's wait is not over, and nothing has been written since. The writer's alone.
    bool RotationPutOff() const noexcept;
    // Switches the compression of the current file path; 0 or the system error code (callers ignore it).
    unsigned SetCompression(bool on);
    std::wstring BuildLogFilePath(const std::wstring& stamp) const;
    // One line of the header or trailer: no notice before it, and nothing counted when it fails.
    void WriteHeaderLine(const std::wstring& text);
    // The header's lines (without the record prefix); atEnd: without the header text.
    std::vector<std::wstring> HeaderLines(bool atEnd) const;
    void CallNewFileCallbacks();
    // Builds the next file's name (segmented: the first free one of this millisecond on) and opens it.
    unsigned OpenNamedFile(std::wstring& path, plat::FileHandle& file);
    // A rotation of a segmented log with a file open; false when the current file was kept (see
    // LogFiles.cpp).
    bool RotateOntoNewFile();
    // The path tried when no file could be opened; the next try is due a second later.
    void NoFileOpened(const std::wstring& path);

    std::mutex sinkMutex_;
    ILogSink* sink_ = nullptr;
    std::recursive_mutex syncWriteMutex_;  // synchronous mode: one record written at a time

    // A queued record: see LogRecordStore::Record. Its state goes through these values.
    using Record = LogRecordStore::Record;
    static constexpr int kQueued = 0;
    static constexpr int kWriting = 1;
    static constexpr int kWritten = 2;
    static constexpr int kTaken = 3;
    // Pushes the chain first..last (last the newest) onto the list; false when the list is closed.
    bool PushRecords(Record* first, Record* last) noexcept;
    // Writer thread: writes the queued records, a batch at a time under writeMutex_, until none is left
    // or the process's end asks for the list.
    void WriteQueuedRecords();
    // Writes the records from batchNext_ on with one write, as many as fit its buffer; the last written.
    Record* WriteBatch();
    bool HasQueued() const noexcept;
    // Writer thread: tells a waiting process end that the write lock is free.
    void WriterYields();
    // A host that queued a record and found the writer asleep wakes it, unless another host has already.
    void WakeWriter();
    // The process's end (LogProcessEnd.cpp), without the write lock: whether the writer's batch whose
    // newest record is newestClaim has settled (marked written, or its write is in the file) within about
    // maxWaitMs.
    bool BatchSettled(const Record* newestClaim, unsigned maxWaitMs) const noexcept;
    // Whether the file holds all of the writer's claimed record r, or a new file replaced the one r went to.
    bool WholeInFile(const Record* r) const noexcept;
    // The bytes of a record's text in the file (0 for text that cannot be converted).
    static uint64_t RecordBytes(const Record* r) noexcept;
    // Writes what the end took: records from `from` (the oldest) along `newer` through `to`, then the
    // notices of records dropped and lost. cutFrom: the writer's oldest claimed record that the file does
    // not hold whole, if any; the file is cut back to where it began first. See LogProcessEnd.cpp.
    void WriteAtEnd(Record* from, Record* to, Record* cutFrom);
    struct EndWrite;
    // Frees the record store (the destructor, after the writer has ended).
    void FreeRecords() noexcept;

    // The prefix of a record (time stamp and thread id, as the flags say) into out; its length.
    // lastOffset: the zone offset of the last stamp, without a time-zone lookup.
    size_t FormatPrefix(wchar_t* out, bool lastOffset = false) const noexcept;
    // Writes the notice of the records that failed writes lost, when there are any; false when the
    // notice itself could not be written (it is then written by the next write that succeeds). note: the
    // writer notes the line among the file's recent lines.
    bool WriteNoticeOfLost(plat::FileHandle file, bool note = false);
    // One write to the log file, as the write hook allows, after the line end owed to a cut line; counts
    // nothing.
    unsigned WriteFileBytes(plat::FileHandle file, const char* data, size_t size, size_t& done);
    // One write as the write hook allows, to any file; counts nothing.
    unsigned WriteBytes(plat::FileHandle file, const char* data, size_t size, size_t& done);
    // Writes the line end owed to a cut line that could not be taken back, if any; false when it is still
    // owed (err: the write's error).
    bool EndCutLine(plat::FileHandle file, unsigned& err);
    // After a write that put only `done` bytes into the file, takes back all but the first `keep` of them
    // (whole lines), so that no line stays cut short for the next write to join. Where the file cannot be
    // cut, the cut line is ended instead, now or before the next write.
    void TakeBackPartialLine(plat::FileHandle file, size_t done, size_t keep);
    // Writer side: when no file is open and a second has passed since the last try, opens one.
    void ReopenWhenDue();
    // Writer thread, when asleep: how long until it tries to open a file again for records that are
    // waiting to be told, and writes their notice when that succeeds; writerWait_ when there are none.
    std::chrono::milliseconds TellLostWhenDue();

    // The memory of the queued records.
    LogRecordStore store_;
    // Records that found the store full (written as a notice with the next record that finds room), and
    // records a failed write lost (written as a notice by the next write that succeeds). The lost ones
    // are two running totals that only grow: every record lost, and of those the ones that a notice whole
    // in the file has told. A notice moves the second total forward in one step once the file holds all
    // of it, so a count never leaves the totals before a whole line tells it, whichever moment the system
    // stops the thread that writes the notice.
    std::atomic<uint64_t> droppedRecords_{0};
    std::atomic<uint64_t> lostRecords_{0};
    std::atomic<uint64_t> toldLost_{0};
    // The lost records that no notice has told yet.
    uint64_t UntoldLost() const noexcept {
        const uint64_t told = toldLost_.load();
        return lostRecords_.load() - told;
    }
    // Marks the lost records up to the running total `told` as told (a total never goes back).
    void AdvanceTold(uint64_t told) noexcept;
    // Writer thread: counts n records of its batch as lost. batchCounted_ is the lost total that includes
    // the batch's lost records (0: none counted yet), so that the process's end, finding the batch
    // unsettled, knows whether the records the file does not hold are counted already.
    void CountBatchLost(uint64_t n) noexcept;
    std::atomic<uint64_t> batchCounted_{0};
    // The one line that the thread holding the write lock is writing by itself (a notice, a header or
    // trailer line, a new file's header), so that the process's end, which may find that thread stopped
    // by the system in the middle of it, knows what the file's last bytes are: where the line begins and
    // ends in which file, and for a notice the records it tells and the told total it brings.
    struct LineInFlight {
        plat::FileHandle file = plat::kInvalidFile;
        uint64_t at = 0;
        uint64_t end = 0;
        uint64_t standsFor = 0;
        uint64_t toldAfter = 0;
    };
    LineInFlight inFlight_;
    std::atomic<bool> lineInFlight_{false};
    // Before such a line: publishes it (published) and answers true; false, with nothing published, when
    // the process's end is under way and the line must not be started. Once the end took the list, the
    // threads that write lines themselves publish nothing and are never refused. EndLine, after a
    // published line, withdraws it.
    bool BeginLine(const LineInFlight& line, bool& published) noexcept;
    void EndLine() noexcept;
    // The process's end, when the writing thread may be stopped inside such a line: waits at most about
    // maxWaitMs for it to finish, then settles what the file holds of it (a whole notice counts as told,
    // a cut line is cut back or ended).
    void SettleLineInFlight(unsigned maxWaitMs) noexcept;
    std::function<size_t(const char*, size_t)> writeLimit_;   // test hook: how many bytes of a write reach the file
    std::function<void()> beforeWake_;                        // test hook: a host found the writer asleep
    std::function<unsigned(const std::wstring&)> openError_;  // test hook: the error an open fails with
    std::function<void()> afterBatchWrite_;  // test hook: the writer wrote a batch and has not looked at it yet
    std::function<void()> afterLineWrite_;   // test hook: a line written by itself, not looked at yet
    // Written by whoever writes the file (under the write lock): the bytes of "\r\n" still owed to a line
    // that a short write cut and that could not be taken back.
    size_t lineEndOwed_ = 0;
    // The monotonic time (100-ns ticks) before which no file is opened again after an open failed.
    std::atomic<uint64_t> nextOpenTicks_{0};
    // The monotonic time before which no rotation is tried again after a new file had no room for its
    // header (the current file is kept meanwhile), and the kept file's length then: once a write has made
    // it longer, the disk has room again and the next file is tried at once.
    uint64_t nextRotationTicks_ = 0;
    uint64_t lengthWhenPutOff_ = 0;
    // The writer's last write into the current file failed or was short; cleared by a new file.
    bool writesFailing_ = false;
    std::wstring sinkText_;  // the writer's copy of the record for the sink
    static Record* ClosedList() noexcept { return reinterpret_cast<Record*>(static_cast<uintptr_t>(1)); }

    // The hosts' side and the writer's own state are kept on cache lines of their own: every host changes
    // newest_ and reads writerIdle_ for each record, and the writer changes its batch marks for each batch.
    alignas(64) std::atomic<Record*> newest_{nullptr};  // the newest record, or ClosedList() once the end took the list
    // Writer thread, under writeMutex_: the last record written (the list's bottom), and the records
    // found by its last look at the list that it has still to write (next to write through last).
    alignas(64) Record* writtenBottom_ = nullptr;
    Record* batchNext_ = nullptr;
    Record* batchLast_ = nullptr;
    Record* endList_ = nullptr;  // what the process's end took; freed by the destructor
    // The file's last lines that the writer and the process's end wrote whole, one right after the other
    // up to recentEnd_: where each begins and the records it stands for, in a ring of the newest
    // kRecentLines, kept with the writer's own state. On a full disk the process's end takes them back,
    // newest first, to make room for its last notice, which then tells them too. Changed under the write
    // lock.
    struct RecentLine {
        uint64_t at = 0;
        uint64_t standsFor = 0;
    };
    static constexpr size_t kRecentLines = 256;
    // Notes a line written whole from at to end; a line that does not follow the last one noted (something
    // else was written between) starts the list anew.
    void NoteWholeLine(uint64_t at, uint64_t end, uint64_t standsFor) noexcept;
    void ForgetRecentLines() noexcept { recentCount_ = 0; }
    // Cuts the file back to where the newest recent line begins; false when there is none or the file
    // cannot be cut. standsFor: the records that line stood for.
    bool TakeBackRecentLine(plat::FileHandle file, uint64_t& standsFor) noexcept;
    RecentLine recentLines_[kRecentLines];
    size_t recentCount_ = 0;
    size_t recentNext_ = 0;  // the slot of the next line noted
    uint64_t recentEnd_ = 0;

    // UTF-8 of the records the end writes, gathered for few large writes; made up front so that the end
    // need not allocate while other threads may have been stopped inside the allocator.
    static constexpr size_t kEndWriteSize = 256 * 1024;
    std::unique_ptr<char[]> endBuffer_;
    std::unique_ptr<char[]> writerBuffer_;  // the writer thread's batch

    // Wakes the writer: the writer says it is about to wait (writerIdle_), and the first record queued
    // after that wakes it, under wakeMutex_.
    std::mutex wakeMutex_;
    std::condition_variable queueCondition_;
    std::condition_variable endCondition_;  // the writer let the write lock go while the end waits for it
    alignas(64) std::atomic<bool> writerIdle_{false};
    alignas(64) std::chrono::milliseconds writerWait_{1000};  // the writer's sleep when nothing wakes it
    std::thread writer_;
    std::atomic<unsigned> writerThreadId_{0};  // the writer's system thread id, once it runs
    // Held by whoever writes records to the file or changes the file: the creating thread for the first
    // open, the writer thread for each record (with its rotation) and the last close, the exiting thread
    // at the process's end while it writes the list, and after that each thread that writes a record.
    // The writer takes it anew for each batch, ends a batch early and takes it no more while ending_ is
    // set, so the end waits for the record being written and its batch's one write at most.
    std::mutex writeMutex_;
    std::atomic<bool> ending_{false};      // the process's end waits for the write lock
    std::atomic<bool> endTook_{false};     // the process's end took the list: the writer writes no more
    std::atomic<bool> endWritten_{false};  // WriteQueuedAtProcessEnd has run
    // How a new record goes to the file once the end took the list: written at once by the thread that
    // writes it, under the write lock or (every other thread ended, the lock perhaps left held) without
    // it, once the end, which then holds no lock either, has written the list (EndWriting until then).
    enum class NewRecords { Queued, WrittenLocked, EndWriting, WrittenUnlocked };
    std::atomic<NewRecords> newRecords_{NewRecords::Queued};
    const unsigned ownerProcess_ = plat::CurrentProcessId();  // the process that made the log
    std::atomic<bool> writerActive_{false};
    std::atomic<bool> stopWriter_{false};
    mutable std::mutex pathMutex_;  // the current file path
    std::wstring currentPath_;
    // The open file. Atomic because WriteRaw, meant for a crashing thread, takes no lock.
    std::atomic<plat::FileHandle> file_{plat::kInvalidFile};
    std::atomic<uint64_t> bytesInFile_{0};
    // Room for one whole raw record (a crash report with its stack trace), reserved at construction so
    // that WriteRaw allocates nothing on a crashing thread; held by one writer at a time.
    std::unique_ptr<char[]> rawRecord_;
    std::atomic<bool> rawRecordBusy_{false};
    bool rotating_ = false;  // only the writing thread rotates
    // A requested rotation: asked by RotateLogFile, taken by the writer's next look at the list and
    // carried out once the records that look found are written (in synchronous mode, by the next
    // record's check). Nonzero while a requested rotation is still to come.
    static constexpr unsigned kRotationAsked = 1;
    static constexpr unsigned kRotationTaken = 2;
    std::atomic<unsigned> rotationRequested_{0};
    bool RotationAsked() const noexcept { return (rotationRequested_.load() & kRotationAsked) != 0; }
    bool RotationTaken() const noexcept { return (rotationRequested_.load() & kRotationTaken) != 0; }
    // The rate limit's window: the next minute number in the high 32 bits, the records accepted in the
    // current minute in the low 32, changed together by compare-and-swap.
    std::atomic<uint64_t> rateWindow_{0};
    std::atomic<bool> retentionRunning_{false};
    std::atomic<bool> stopRetention_{false};
    // Work items queued or running that still may touch this object; the destructor waits for zero.
    std::atomic<int> retentionItems_{0};

    std::wstring appFolder_;
    std::wstring logFolder_;
    std::wstring logName_;
    bool segmented_ = true;
    uint64_t segmentSize_ = 1048576;
    uint64_t totalBytesLimit_ = 31457280;
    uint32_t maxDays_ = 30;
    std::atomic<unsigned> loggingLevel_{2};
    bool timeLogging_ = true;
    bool threadIdLogging_ = true;
    bool filesFilter_ = true;
    std::atomic<unsigned> entriesPerMinute_{10000};
    bool writeToDisk_ = true;
    bool stackDump_ = false;
    bool synchronous_ = false;
    bool rotateAfterWrite_ = true;
    LogStreamTable streams_;
    std::mutex callbacksMutex_;
    std::vector<std::function<void()>> newFileCallbacks_;
    std::function<std::wstring()> headerText_;
    std::function<std::wstring()> trailerText_;
    std::function<unsigned(const std::wstring&, bool)> setCompression_;  // empty: the file system's request

    // The log folder as checked and held open, closed when the log ends. Whoever changes the file (under
    // the write lock) opens, deletes and compresses files through `folder` and alone replaces it; retention
    // lists and prunes through a reference of its own (Share), so a folder replaced meanwhile stays open
    // until that retention ends.
    struct HeldFolder {
        plat::LogFolder* folder = nullptr;
        void Reset(plat::LogFolder* next = nullptr) noexcept {
            std::shared_ptr<plat::LogFolder> previous;
            std::lock_guard<std::mutex> lock(mutex);
            previous.swap(shared);
            folder = nullptr;
            if (next == nullptr) return;
            try {
                shared.reset(next, &plat::LogFolderClose);
                folder = next;
            } catch (...) {
                // No memory for the reference: the folder is closed by the failed reset itself, and is
                // taken anew at the next open.
            }
        }
        std::shared_ptr<plat::LogFolder> Share() {
            std::lock_guard<std::mutex> lock(mutex);
            return shared;
        }
        ~HeldFolder() { Reset(); }

    private:
        std::mutex mutex;
        std::shared_ptr<plat::LogFolder> shared;
    };
    HeldFolder logFolderHeld_;
    unsigned refusalsTold_ = 0;  // bit per plat::LogFolderRefusal told since a folder was last accepted
};
