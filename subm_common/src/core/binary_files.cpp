// ByteBuffer and the binary whole-file functions: fs::WriteToFile and the ByteBuffer form of
// fs::ReadWholeFile. Blocks of 4 GiB and more move in pieces, so nothing is ever cut silently.
#include "core/binary_files.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/fsapi.h"

// ---- ByteBuffer ----

ByteBuffer::ByteBuffer(const ByteBuffer& other) {
    // The in-class defaults have already made this an empty, owning buffer, so Assign starts from
    // a valid state.
    Assign(other);
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(other.data_), capacity_(other.capacity_), size_(other.size_), owns_(other.owns_) {
    // The source must let go of the block, or both destructors would free it.
    other.data_ = nullptr;
    other.capacity_ = 0;
    other.size_ = 0;
    // Puts the source back into the state of a default-constructed buffer, even when it held a
    // borrowed block.
    other.owns_ = true;
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
    Assign(other);
    return *this;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this == &other) return *this;
    // Has to run before the fields are overwritten, or the old owned block would be lost.
    Free();
    data_ = other.data_;
    capacity_ = other.capacity_;
    size_ = other.size_;
    owns_ = other.owns_;
    other.data_ = nullptr;
    other.capacity_ = 0;
    other.size_ = 0;
    other.owns_ = true;
    return *this;
}

namespace {

void* AllocateBlock(uint64_t n) {
    // Where size_t has 32 bits the cast below would cut the request: 4 GiB + 16 would become 16
    // bytes.
    if (n > SIZE_MAX) throw std::bad_alloc();
    // Allocate and Reserve come here only when the present room is smaller than the request, so n
    // is at least 1 and null means that memory ran out.
    void* block = std::malloc(static_cast<size_t>(n));
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

void* ByteBuffer::Allocate(uint64_t n) {
    size_ = 0;
    // A block that is large enough is reused, borrowed or not. With no block and n of 0 nothing is
    // allocated and the result is null.
    if (capacity_ < n) {
        Free();
        data_ = AllocateBlock(n);
        capacity_ = n;
        owns_ = true;
    }
    return data_;
}

void* ByteBuffer::Reserve(uint64_t k) {
    if (FreeSpace() < k) {
        // Checked before the addition, since a wrapped sum would give a block far smaller than the
        // content.
        if (k > UINT64_MAX - size_) throw std::bad_alloc();
        // Growth is exact, with no spare room: size 10, capacity 12 and k 5 give a new block of 15
        // bytes.
        const uint64_t capacity = size_ + k;
        void* block = AllocateBlock(capacity);
        if (size_ != 0) std::memcpy(block, data_, static_cast<size_t>(size_));
        if (owns_ && data_ != nullptr) std::free(data_);
        // The new block is always the buffer's own, whoever owned the old one.
        data_ = block;
        capacity_ = capacity;
        owns_ = true;
    }
    return End();
}

uint64_t ByteBuffer::Resize(uint64_t n) {
    // Size is at most capacity, which is below n here, so the subtraction cannot wrap. With size
    // 4, capacity 8 and n 20, Reserve is asked for 16 more and makes a block of 20.
    if (n > capacity_) Reserve(n - size_);
    size_ = n;
    return size_;
}

void ByteBuffer::Assign(const ByteBuffer& other) {
    if (this == &other) return;
    // Dropping the old size first lets Reserve count the whole capacity as room and spares it
    // copying bytes that are about to be replaced.
    size_ = 0;
    if (other.size_ != 0 && other.data_ != nullptr) {
        Reserve(other.size_);
        std::memcpy(data_, other.data_, static_cast<size_t>(other.size_));
        size_ = other.size_;
    }
}

// The caller must keep size within capacity, because FreeSpace subtracts them unsigned. A block
// given with owns must come from malloc, because Free passes it to std::free.
void ByteBuffer::Attach(void* data, uint64_t capacity, uint64_t size, bool owns) {
    // Attaching the block already held must not free it first.
    if (data != data_) Free();
    data_ = data;
    capacity_ = capacity;
    size_ = size;
    owns_ = owns;
}

void ByteBuffer::Free() noexcept {
    if (owns_ && data_ != nullptr) std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    size_ = 0;
}

// ---- whole-file functions ----

namespace fs {

namespace {

constexpr unsigned kDefaultChunk = 0x40000000u;  // 1 GiB: well inside one 32-bit read or write
std::atomic<unsigned> g_chunkSize{kDefaultChunk};

// Keeps the file-system object's holder for this source file.
FSLifetime s_fsLifetime;

std::wstring FileText(const wchar_t* prefix, const wchar_t* path) {
    std::wstring text(prefix);
    text += L'"';
    if (path != nullptr) text += path;
    text += L'"';
    return text;
}

}  // namespace

namespace detail {

void SetWholeFileChunkSize(unsigned bytes) noexcept {
    // Relaxed order is enough, as no other data depends on this value. Each transfer reads it once
    // at its start, so a change affects later transfers only.
    g_chunkSize.store(bytes != 0 ? bytes : kDefaultChunk, std::memory_order_relaxed);
}

unsigned GetWholeFileChunkSize() noexcept {
    return g_chunkSize.load(std::memory_order_relaxed);
}

bool ReadChunked(IFile& file, void* buffer, uint64_t size, uint64_t& done) {
    done = 0;
    const unsigned chunk = GetWholeFileChunkSize();
    auto* p = static_cast<char*>(buffer);
    // With 1 GiB pieces, 2.5 GiB takes reads of 1, 1 and 0.5 GiB. The test stands at the end so
    // that size 0 still makes one call.
    do {
        const uint64_t left = size - done;
        const unsigned piece = left < chunk ? static_cast<unsigned>(left) : chunk;
        unsigned got = 0;
        if (!file.Read(p != nullptr ? p + done : nullptr, piece, &got)) return false;
        done += got;
        if (got < piece) break;  // the end of the file
    } while (done < size);
    return true;
}

}  // namespace detail

ErrInfo WriteToFile(const wchar_t* path, const void* data, size_t size, bool overwrite, bool flush) {
    FilePtr file(GetFS()->Open(path, overwrite ? OpenMode::Rewrite : OpenMode::Append, 0));
    if (!file)
        return ERRINFO("fs::WriteToFile").SetSysErr(GetFS()->GetLastError(), FileText(L"open error: file ", path));
    if (!overwrite && !file->Seek(0, SeekMethod::End)) {
        // The code is fetched before Reset, which closes and deletes the file object that holds
        // it. The other error paths keep the same order.
        const unsigned code = file->GetLastError();
        file.Reset();
        return ERRINFO("fs::WriteToFile").SetSysErr(code, FileText(L"SetPointer error: file ", path));
    }
    const unsigned chunk = detail::GetWholeFileChunkSize();
    const auto* p = static_cast<const char*>(data);
    size_t written = 0;
    do {
        const size_t left = size - written;
        const unsigned piece = left < chunk ? static_cast<unsigned>(left) : chunk;
        unsigned done = 0;
        // A short write counts as a failure here, whereas ReadChunked takes a short read as the
        // end of the file.
        if (!file->Write(p != nullptr ? p + written : nullptr, piece, &done) || done < piece) {
            const unsigned code = file->GetLastError();
            file.Reset();
            return ERRINFO("fs::WriteToFile").SetSysErr(code, FileText(L"write error: file ", path));
        }
        written += done;
    } while (written < size);
    if (flush && !file->Flush()) {
        const unsigned code = file->GetLastError();
        file.Reset();
        return ERRINFO("fs::WriteToFile").SetSysErr(code, FileText(L"flush error: file ", path));
    }
    file.Reset();
    return ERRINFO("fs::WriteToFile").Ok();
}

ErrInfo WriteToFile(const wchar_t* path, const void* data, size_t size) {
    return WriteToFile(path, data, size, true, true);
}

ErrInfo ReadWholeFile(const wchar_t* path, ByteBuffer& buffer) {
    FSLifetime guard;
    FilePtr file(GetFS()->Open(path, OpenMode::ReadExisting, 0));
    if (!file)
        return ERRINFO("fs::ReadWholeFile").SetSysErr(GetFS()->GetLastError(), FileText(L"open error: file ", path));
    uint64_t size = 0;
    if (!file->GetSize(&size)) {
        const unsigned code = file->GetLastError();
        file.Reset();
        return ERRINFO("fs::ReadWholeFile").SetSysErr(code, FileText(L"getsize error: file ", path));
    }
    // The size is set before reading so that Data() has room for the whole file. A caller must not
    // use the content after a failure, since the size has already changed by then.
    buffer.Resize(size);
    uint64_t done = 0;
    if (!detail::ReadChunked(*file.Get(), buffer.Data(), size, done) || done < size) {
        const unsigned code = file->GetLastError();
        file.Reset();
        return ERRINFO("fs::ReadWholeFile").SetSysErr(code, FileText(L"read error: file ", path));
    }
    buffer.Resize(done);
    file.Reset();
    return ERRINFO("fs::ReadWholeFile").Ok();
}

}  // namespace fs
