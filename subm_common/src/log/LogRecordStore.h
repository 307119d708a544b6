// LogRecordStore, the memory that holds the debug log's queued records: chunks made as they are needed,
// at most a fixed bound in all, kept for reuse, with a wait for room for host threads. CDebugLog places
// each record here and releases it once it is written; the store knows nothing of the queue's order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/File.h"

class LogRecordStore {
public:
    // One queued record, placed in the store with its text right after it, in one piece of the exact
    // size. Records form a list from the newest back to the oldest (`older`): a new record joins it by
    // one compare-and-swap on the list's head, after its text and link are in place, so a record is
    // either wholly in the list or not at all, whenever its thread stops. The writer writes the list from
    // its oldest record on and leaves the last one written in it as the list's bottom; the process's end
    // takes the list by one exchange.
    struct Record {
        Record* older = nullptr;
        // Set by whoever writes the list, oldest first; the writer and the process's end may both link a
        // record the end takes, to the same record.
        std::atomic<Record*> newer{nullptr};
        // Queued -> Writing -> Written, by the writer, or Queued -> Taken, by the process's end: each record
        // is claimed once. The file, and its length where the record begins, set by the writer before its
        // claim, so that the process's end can tell whether a writer stopped in the middle had written it.
        std::atomic<int> state{0};
        uint32_t chunk = 0;  // the store chunk that holds the record
        size_t length = 0;   // characters of the text
        uint64_t lengthBefore = 0;
        // The records counted as lost when this one does not reach the file: itself, or for a notice of
        // dropped records those it tells of.
        uint64_t standsFor = 1;
        plat::FileHandle fileBefore = plat::kInvalidFile;
        const wchar_t* Text() const noexcept { return reinterpret_cast<const wchar_t*>(this + 1); }
        wchar_t* Text() noexcept { return reinterpret_cast<wchar_t*>(this + 1); }
    };

    // The most memory the store takes.
    static constexpr size_t kBytes = 32 * 1024 * 1024;

    // roomWaitMs: how long a host thread waits for room when the store is full.
    explicit LogRecordStore(unsigned roomWaitMs = 20) noexcept : roomWaitMs_(roomWaitMs) {}
    // The chunks are freed by FreeAll, not here: a log released from its own writer thread leaves its
    // records to that thread.
    ~LogRecordStore() = default;
    LogRecordStore(const LogRecordStore&) = delete;
    LogRecordStore& operator=(const LogRecordStore&) = delete;

    // The longest message a record with a prefix of prefixLen units holds whole. A longer one is cut
    // (never inside a surrogate pair) and ends with " [cut: <count> characters]", the count of characters
    // left out (a surrogate pair counts as one); it is cut as much more as the note needs.
    static constexpr size_t MostTextUnits(size_t prefixLen) noexcept {
        return (kChunkData - sizeof(Record)) / sizeof(wchar_t) - prefixLen - 2;
    }

    // A record of prefix, message and line end (a message too long for a chunk is cut, see above), or
    // null when the store has no room. With mayWait a host thread waits up to roomWaitMs for room; the
    // library's own threads never wait, and nobody waits once StopRoomWaits was called.
    Record* Place(const wchar_t* prefix, size_t prefixLen, const wchar_t* msg, size_t len, bool mayWait) noexcept;
    // Releases `count` written records of one chunk; a sealed chunk whose records are all released is
    // free for reuse.
    void ReleaseRecords(uint32_t chunk, uint64_t count) noexcept;
    // Releases a chain of records linked by `older`, counted per chunk.
    void Release(Record* r) noexcept;
    // Nobody will release records any more (the process's end took the queue): hosts wait for room no more.
    void StopRoomWaits() noexcept { stopRoomWaits_.store(true); }
    // Frees every chunk, and with them every record (once no thread uses the store any more).
    void FreeAll() noexcept;

    // The memory the store holds now (at most kBytes), and the hosts waiting for room in it.
    size_t BytesHeld() const noexcept;
    unsigned RoomWaiters() const noexcept { return roomWaiters_.load(); }

private:
    // Chunks of kChunkBytes, made as they are needed, at most kBytes in all, and kept for reuse. A record
    // takes the next free bytes of the current chunk by one compare-and-swap on the chunk's state; a chunk
    // that has no room left is sealed, and once every record in it is written (released) it is free for
    // reuse as a whole. So the store never takes more memory than the bound, and neither the hosts nor
    // the writer call the allocator once the chunks are made.
    struct Chunk {
        // Records placed and not yet released (bits 0-17), bytes used (bits 18-38), sealed (bit 39) and
        // the chunk's generation (bits 40-63), which a stale look at the current chunk cannot match once
        // the chunk is reused.
        std::atomic<uint64_t> state{0};
        alignas(16) unsigned char data[1];  // kChunkData bytes in fact
    };
    static constexpr size_t kChunkBytes = 1024 * 1024;
    static constexpr size_t kChunkCount = kBytes / kChunkBytes;
    static constexpr size_t kChunkData = kChunkBytes - 64;  // the bytes of a chunk that hold records

    Record* PlaceRecord(size_t bytes) noexcept;
    int TakeChunk() noexcept;
    void FreeChunk(uint32_t index) noexcept;

    std::atomic<Chunk*> chunks_[kChunkCount] = {};
    std::atomic<uint32_t> chunksMade_{0};
    std::atomic<uint64_t> freeChunks_{0};  // bit i: chunk i is free
    // The current chunk: its index (low 8 bits, 0xFF for none) and generation.
    std::atomic<uint64_t> currentChunk_{0xFF};
    // Hosts waiting for room; a freed chunk wakes them.
    std::mutex roomMutex_;
    std::condition_variable roomCondition_;
    std::atomic<unsigned> roomWaiters_{0};
    const unsigned roomWaitMs_;
    std::atomic<bool> stopRoomWaits_{false};
};
