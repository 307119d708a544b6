// Whole-file binary I/O through the file-system object: write a block of memory as a file's content or at
// its end, read a whole file into a growable raw buffer (ByteBuffer). Failures are error records of type 1
// whose text names the file. The text forms (core/textfiles.h) and the JSON file reader build on these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ErrInfo.h"

// A growable block of raw bytes from malloc. Copies are deep; a moved-from buffer is empty. Running out
// of memory throws std::bad_alloc and leaves the content as it was.
class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    ByteBuffer(const ByteBuffer& other);
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(const ByteBuffer& other);
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ~ByteBuffer() { Free(); }

    void* Data() const noexcept { return data_; }
    uint64_t Size() const noexcept { return size_; }
    // Just behind the bytes in use; null when there is no block.
    void* End() const noexcept { return data_ != nullptr ? static_cast<char*>(data_) + size_ : nullptr; }
    uint64_t FreeSpace() const noexcept { return capacity_ - size_; }

    // Size 0 and at least n bytes of room (a new block of exactly n bytes when the old one is smaller; the
    // content is not kept). Returns Data().
    void* Allocate(uint64_t n);
    // Room for k more bytes behind the content, which is kept. Returns End().
    void* Reserve(uint64_t k);
    // Size n, growing the block when needed; new bytes are undefined. Returns n.
    uint64_t Resize(uint64_t n);
    // A copy of other's bytes; assigning a buffer to itself changes nothing.
    void Assign(const ByteBuffer& other);
    // Frees the current block (unless it is the one given) and takes the given one; with owns the buffer
    // frees it in its turn.
    void Attach(void* data, uint64_t capacity, uint64_t size, bool owns);
    // Releases an owned block; data, capacity and size become 0. Whether the buffer owns its block stays.
    void Free() noexcept;

private:
    void* data_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t size_ = 0;
    bool owns_ = true;
};

namespace fs {

// Writes size bytes as the file's whole content (overwrite: created or emptied) or at its end (created
// when missing), then flushes it to the device when asked. A block of any size is written, in pieces.
ErrInfo WriteToFile(const wchar_t* path, const void* data, size_t size, bool overwrite, bool flush);
// The same with overwrite and flush.
ErrInfo WriteToFile(const wchar_t* path, const void* data, size_t size);

// The file's bytes into the buffer, which is not emptied first; on success its size is the file's.
ErrInfo ReadWholeFile(const wchar_t* path, ByteBuffer& buffer);

class IFile;

namespace detail {

// Reads `size` bytes at the current position in pieces of at most the chunk size; false when a read fails.
// `done` counts the bytes read; fewer than size with true means the file ended early. A size of 0 still
// issues one read.
bool ReadChunked(IFile& file, void* buffer, uint64_t size, uint64_t& done);

// The largest piece that one read or write of the whole-file functions moves (1 GiB). Tests make it small
// to exercise the loops; 0 restores the default.
void SetWholeFileChunkSize(unsigned bytes) noexcept;
unsigned GetWholeFileChunkSize() noexcept;

}  // namespace detail

}  // namespace fs
