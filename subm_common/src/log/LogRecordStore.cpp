// LogRecordStore: placing a record in the current chunk, taking a fresh chunk when it is full, releasing
// written records and chunks, and the host's wait for room. Used by CDebugLog from any thread.
#include "log/LogRecordStore.h"

#include <chrono>
#include <cstring>
#include <new>

#include "core/Threads.h"
#include "core/Utf8.h"
#include "log/LogRecordText.h"

namespace {

// A chunk's state (see LogRecordStore::Chunk).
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

// A cut text ends with " [cut: <count> characters]", the characters left out.
constexpr wchar_t kCutNoteStart[] = L" [cut: ";
constexpr wchar_t kCutNoteEnd[] = L" characters]";
constexpr size_t kCutNoteText = sizeof(kCutNoteStart) / sizeof(wchar_t) - 1 + sizeof(kCutNoteEnd) / sizeof(wchar_t) - 1;
// The longest cut note: a count of 20 digits.
constexpr size_t kMostCutNote = kCutNoteText + 20;

// The units of the cut note for a text of len units: the count left out is at most len, so it takes at
// most as many digits.
size_t CutNoteUnits(size_t len) noexcept {
    return kCutNoteText + logtext::CountDigits(len);
}

// The cut note at out (room for kMostCutNote); its length.
size_t FormatCutNote(wchar_t* out, uint64_t count) noexcept {
    wchar_t* p = out;
    for (const wchar_t* s = kCutNoteStart; *s != L'\0'; ++s) *p++ = *s;
    p += logtext::FormatNumber(p, count);
    for (const wchar_t* s = kCutNoteEnd; *s != L'\0'; ++s) *p++ = *s;
    return static_cast<size_t>(p - out);
}

// The characters of the units p..end: a surrogate pair of 16-bit units is one character, and so is
// every other unit.
uint64_t CountCharacters(const wchar_t* p, const wchar_t* end) noexcept {
    uint64_t count = static_cast<uint64_t>(end - p);
    if constexpr (utf8::kIsUtf16<wchar_t>) {
        for (; p + 1 < end; ++p)
            if (utf8::IsHighSurrogate(static_cast<uint32_t>(p[0])) &&
                utf8::IsLowSurrogate(static_cast<uint32_t>(p[1]))) {
                --count;
                ++p;
            }
    }
    return count;
}

}  // namespace

void LogRecordStore::FreeAll() noexcept {
    static_assert(kChunkCount <= 64 && kChunkCount < kNoChunk, "one bit for each chunk in the free set");
    static_assert(kChunkData <= kUsedMask && offsetof(Chunk, data) + kChunkData <= kChunkBytes, "chunk layout");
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
}

size_t LogRecordStore::BytesHeld() const noexcept {
    size_t held = 0;
    for (const auto& slot : chunks_) {
        if (slot.load() != nullptr) held += kChunkBytes;
    }
    return held;
}

LogRecordStore::Record* LogRecordStore::PlaceRecord(size_t bytes) noexcept {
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

int LogRecordStore::TakeChunk() noexcept {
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

void LogRecordStore::FreeChunk(uint32_t index) noexcept {
    freeChunks_.fetch_or(uint64_t(1) << index);
    if (roomWaiters_.load() != 0) {
        // Through the room lock, so that a host either sees the chunk free or is waiting already.
        { std::lock_guard<std::mutex> lock(roomMutex_); }
        roomCondition_.notify_all();
    }
}

void LogRecordStore::ReleaseRecords(uint32_t chunk, uint64_t count) noexcept {
    const uint64_t state = chunks_[chunk].load(std::memory_order_acquire)->state.fetch_sub(count) - count;
    if ((state & kSealed) != 0 && (state & kCountMask) == 0) FreeChunk(chunk);
}

void LogRecordStore::Release(Record* r) noexcept {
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

LogRecordStore::Record* LogRecordStore::Place(const wchar_t* prefix, size_t prefixLen, const wchar_t* msg, size_t len,
                                              bool mayWait) noexcept {
    // A text longer than a chunk holds is cut to fit, with room left for the note that says so.
    const size_t most = MostTextUnits(prefixLen);
    wchar_t note[kMostCutNote];
    size_t noteLen = 0;
    if (len > most) {
        const size_t whole = len;
        len = most - CutNoteUnits(whole);
        // Never between the two halves of a surrogate pair (16-bit units).
        if (utf8::kIsUtf16<wchar_t> && utf8::IsHighSurrogate(static_cast<uint32_t>(msg[len - 1])) &&
            utf8::IsLowSurrogate(static_cast<uint32_t>(msg[len])))
            --len;
        noteLen = FormatCutNote(note, CountCharacters(msg + len, msg + whole));
    }
    const size_t units = prefixLen + len + noteLen + 2;
    const size_t bytes = (sizeof(Record) + units * sizeof(wchar_t) + kRecordAlign - 1) / kRecordAlign * kRecordAlign;
    Record* record = PlaceRecord(bytes);
    if (record == nullptr && mayWait && roomWaitMs_ > 0 && !stopRoomWaits_.load() && !os::IsLibraryThread()) {
        // A host thread waits a while for the writer to free a chunk; the library's own threads never do.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(roomWaitMs_);
        ++roomWaiters_;
        for (;;) {
            record = PlaceRecord(bytes);
            if (record != nullptr || stopRoomWaits_.load()) break;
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
    std::memcpy(text + prefixLen + len, note, noteLen * sizeof(wchar_t));
    text[units - 2] = L'\r';
    text[units - 1] = L'\n';
    record->length = units;
    return record;
}
