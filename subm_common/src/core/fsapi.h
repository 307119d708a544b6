// The file-system layer: the process-wide file-system object fs::IFS (reached through fs::GetFS), open
// files fs::IFile, directory searches fs::IFileFinder, directory-entry records and the owning file holder.
// Every file and directory access of the library (whole-file I/O, directory listing, log files) goes here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/TimeUtils.h"
#include "platform/File.h"

namespace fs {

// Attribute bits of a directory-entry description (converted from the system's attribute bits).
struct FileAttr {
    static constexpr unsigned ReadOnly = 0x1;
    static constexpr unsigned System = 0x2;
    static constexpr unsigned Hidden = 0x4;
    static constexpr unsigned Archive = 0x8;
    static constexpr unsigned Temporary = 0x10;
    static constexpr unsigned Compressed = 0x20;
    static constexpr unsigned Encrypted = 0x40;
    static constexpr unsigned Sparse = 0x80;
    static constexpr unsigned ReparsePoint = 0x100;
    static constexpr unsigned Offline = 0x200;
    static constexpr unsigned NotContentIndexed = 0x400;
    static constexpr unsigned Directory = 0x800;
    static constexpr unsigned Device = 0x1000;
};

// Mode bits of IFS::Open.
struct OpenMode {
    static constexpr unsigned Read = 0x1;
    static constexpr unsigned Write = 0x2;
    static constexpr unsigned ReadWrite = 0x3;
    static constexpr unsigned AccessMask = 0x3;
    // Empty the file: with MustExist truncate an existing file, without it create or empty.
    static constexpr unsigned Empty = 0x4;
    static constexpr unsigned MustExist = 0x8;
    // Create a new file; fails when it exists (only without MustExist).
    static constexpr unsigned CreateNew = 0x10;
    // Sharing: neither bit shares reading; ShareReadWrite shares reading and writing; ShareNone shares
    // nothing; both bits share writing only.
    static constexpr unsigned ShareReadWrite = 0x100;
    static constexpr unsigned ShareNone = 0x200;
    static constexpr unsigned ShareWrite = 0x300;
    // Added to any sharing above: others may also delete or rename the file while it is open. Systems
    // that never refuse those to an open file ignore it.
    static constexpr unsigned ShareDelete = 0x400;
    // The common modes: read an existing file; rewrite a file; open or create for appending.
    static constexpr unsigned ReadExisting = 0x1;
    static constexpr unsigned Rewrite = 0x6;
    static constexpr unsigned Append = 0x2;
};

// Flags of IFS::MoveFile.
struct MoveFlags {
    static constexpr unsigned CopyAllowed = 0x1;
    static constexpr unsigned ReplaceExisting = 0x2;
    static constexpr unsigned WriteThrough = 0x4;
    static constexpr unsigned DelayUntilReboot = 0x8;
};

// Seek methods of IFile::Seek.
struct SeekMethod {
    static constexpr unsigned Begin = 0;
    static constexpr unsigned Current = 1;
    static constexpr unsigned End = 2;
};

// The part of a directory-entry description shared by the wide and narrow forms; it can be copied on its
// own. Default-constructed, it is all zero.
struct FileDescriptionHeader {
    uint64_t size = 0;
    TimeSpec creationTime{};
    TimeSpec lastAccessTime{};
    TimeSpec lastWriteTime{};
    unsigned attributes = 0;  // FileAttr bits
};

inline constexpr size_t kFileDescriptionNameSize = 512;

// One directory entry; the name is without directory and NUL-terminated.
struct FileDescription : FileDescriptionHeader {
    wchar_t name[kFileDescriptionNameSize] = {};
};

// The narrow twin: the name in UTF-8, at most 511 bytes, never a partial character.
struct FileDescriptionA : FileDescriptionHeader {
    char name[kFileDescriptionNameSize] = {};
};

// Copies a wide description into a narrow one: the header as it is, the name in UTF-8 cut at a character
// boundary to fit 511 bytes.
void CopyDescription(const FileDescription& from, FileDescriptionA& to);

// An open file. The caller owns it: close it and delete it through this interface (FilePtr does both).
// Every operation other than Close and the four time queries sets the file's last error: 0 after success,
// the system's code after a failure. One thread uses a file at a time.
class IFile {
public:
    virtual ~IFile() = default;
    virtual unsigned GetLastError() const = 0;
    // Closes the handle when it is open (last error 0); otherwise nothing.
    virtual void Close() = 0;
    // One read at the current position; `done` (may be null) receives the bytes read, fewer only at the end.
    virtual bool Read(void* buffer, unsigned size, unsigned* done) = 0;
    // Seek to `position` from the start, one Read; with restore the position is taken before and restored
    // after. The first failing step ends the operation.
    virtual bool ReadAt(uint64_t position, void* buffer, unsigned size, unsigned* done, bool restore) = 0;
    virtual bool Write(const void* data, unsigned size, unsigned* done) = 0;
    virtual bool WriteAt(uint64_t position, const void* data, unsigned size, unsigned* done, bool restore) = 0;
    virtual bool Flush() = 0;
    // SeekMethod from the start, the current position or the end. newPosition (may be null) is all ones
    // until the seek succeeds.
    virtual bool Seek(int64_t distance, unsigned method, uint64_t* newPosition) = 0;
    virtual bool Seek(int64_t distance, unsigned method) = 0;
    // The current position; all ones on failure.
    virtual bool Tell(uint64_t* position) = 0;
    // The size in bytes; all ones on failure.
    virtual bool GetSize(uint64_t* size) = 0;
    // The file ends at the current position.
    virtual bool SetEndOfFile() = 0;
    // The whole file, shared or exclusive, held by this open: Lock waits until granted, TryLock fails at
    // once (os::ErrorLockViolation) when another open holds a conflicting lock.
    virtual bool Lock(bool exclusive) = 0;
    virtual bool TryLock(bool exclusive) = 0;
    virtual bool Unlock() = 0;
    // The last-write time converted; a failed query converts the count 0.
    virtual TimeSpec GetWriteTime() = 0;
    // The last-write time as a 100-ns count since 1601; 0 when the file is closed or the query fails.
    virtual uint64_t GetWriteFileTime() = 0;
    // The three times (each output may be null); false with the outputs untouched when the file is closed
    // or the query fails.
    virtual bool GetTimes(TimeSpec* creation, TimeSpec* access, TimeSpec* write) = 0;
    virtual bool GetFileTimes(uint64_t* creation, uint64_t* access, uint64_t* write) = 0;
};

// A running directory search, owned by the caller like a file.
class IFileFinder {
public:
    virtual ~IFileFinder() = default;
    virtual unsigned GetLastError() const = 0;
    virtual void Close() = 0;
    // The next entry. At the end: false with os::ErrorNoMoreFiles, the description untouched. An entry whose
    // name is not valid UTF-8 gives false with the no-Unicode-translation code; the search goes on after it.
    virtual bool FindNext(FileDescriptionA* next) = 0;
    virtual bool FindNext(FileDescription* next) = 0;
};

// The process-wide file-system object. Operations report success as bool (or null) and keep the system's
// error code of the calling thread's last call for GetLastError. Narrow paths are UTF-8; a path that is not
// valid UTF-8 becomes empty and fails in the system call.
class IFS {
public:
    virtual ~IFS() = default;
    virtual bool DeleteFile(const char* path) = 0;
    virtual bool DeleteFile(const wchar_t* path) = 0;
    virtual bool CopyFile(const wchar_t* src, const wchar_t* dst, bool failIfExists) = 0;
    // MoveFlags.
    virtual bool MoveFile(const char* src, const char* dst, unsigned flags) = 0;
    virtual bool MoveFile(const wchar_t* src, const wchar_t* dst, unsigned flags) = 0;
    // One level.
    virtual bool CreateDirectory(const char* path) = 0;
    virtual bool CreateDirectory(const wchar_t* path) = 0;
    virtual bool RemoveDirectory(const char* path) = 0;
    virtual bool RemoveDirectory(const wchar_t* path) = 0;
    // The system's own attribute bits (plat::kAttr*), unconverted.
    virtual bool SetFileAttributes(const char* path, unsigned attributes) = 0;
    virtual bool SetFileAttributes(const wchar_t* path, unsigned attributes) = 0;
    // The system's own attribute bits (directory 0x10); 0xFFFFFFFF on failure.
    virtual unsigned GetFileAttributes(const char* path) = 0;
    virtual unsigned GetFileAttributes(const wchar_t* path) = 0;
    // The system error code of the calling thread's last call of this object, 0 after success.
    virtual unsigned GetLastError() = 0;
    // Opens or creates a file (OpenMode bits; FileAttr bits 0x1-0x10 for a new file); null on failure.
    virtual IFile* Open(const char* path, unsigned mode, unsigned attributes = 0) = 0;
    virtual IFile* Open(const wchar_t* path, unsigned mode, unsigned attributes = 0) = 0;
    // Starts a search of the directory and fills `first` with its first entry, "."; null on failure. After
    // a failure a narrow `first` holds zeros and an empty name.
    virtual IFileFinder* FindFirst(const char* dir, FileDescriptionA* first) = 0;
    virtual IFileFinder* FindFirst(const wchar_t* dir, FileDescription* first) = 0;
};

// The process's file-system object, created on the first call (safely from any thread) and never destroyed.
IFS* GetFS();

// Holds the file-system object's holder for its lifetime. Every source file that uses the file system keeps
// one static guard; some operations also hold a local one while they work. The object is never deleted.
class FSLifetime {
public:
    FSLifetime();
    ~FSLifetime();
    FSLifetime(const FSLifetime&) = delete;
    FSLifetime& operator=(const FSLifetime&) = delete;
};

// Owns an open file: the destructor closes it and deletes it. An empty holder does nothing.
class FilePtr {
public:
    FilePtr() noexcept = default;
    explicit FilePtr(IFile* file) noexcept : file_(file) {}
    ~FilePtr() { Reset(); }
    FilePtr(const FilePtr&) = delete;
    FilePtr& operator=(const FilePtr&) = delete;

    IFile* Get() const noexcept { return file_; }
    IFile* operator->() const noexcept { return file_; }
    explicit operator bool() const noexcept { return file_ != nullptr; }
    // Closes and deletes the file held, then holds `file`.
    void Reset(IFile* file = nullptr) noexcept;

private:
    IFile* file_ = nullptr;
};

// Case-insensitive comparison (A-Z fold to a-z); negative, 0 or positive.
int StrICmp(const wchar_t* a, const wchar_t* b) noexcept;
int StrICmp(const char* a, const char* b) noexcept;

class implFS;

// Base of every open object: registered in its owner's handle table while it exists.
class OsFileHandle {
public:
    // The index of an object that is not in the table.
    static constexpr uint64_t kNotRegistered = 0xFFFFFFFFu;

    explicit OsFileHandle(implFS* owner) noexcept;
    virtual ~OsFileHandle();
    OsFileHandle(const OsFileHandle&) = delete;
    OsFileHandle& operator=(const OsFileHandle&) = delete;

    virtual bool IsRegistered() const noexcept { return index_ != kNotRegistered; }
    uint64_t GetIndex() const noexcept { return index_; }

protected:
    implFS* owner_;
    uint64_t index_ = kNotRegistered;
    unsigned lastError_ = 0;
};

// An open file.
class implFile : public OsFileHandle, public IFile {
public:
    implFile(implFS* owner, plat::FileHandle handle) noexcept;
    ~implFile() override;

    unsigned GetLastError() const override { return lastError_; }
    void Close() override;
    bool Read(void* buffer, unsigned size, unsigned* done) override;
    bool ReadAt(uint64_t position, void* buffer, unsigned size, unsigned* done, bool restore) override;
    bool Write(const void* data, unsigned size, unsigned* done) override;
    bool WriteAt(uint64_t position, const void* data, unsigned size, unsigned* done, bool restore) override;
    bool Flush() override;
    bool Seek(int64_t distance, unsigned method, uint64_t* newPosition) override;
    bool Seek(int64_t distance, unsigned method) override;
    bool Tell(uint64_t* position) override;
    bool GetSize(uint64_t* size) override;
    bool SetEndOfFile() override;
    bool Lock(bool exclusive) override;
    bool TryLock(bool exclusive) override;
    bool Unlock() override;
    TimeSpec GetWriteTime() override;
    uint64_t GetWriteFileTime() override;
    bool GetTimes(TimeSpec* creation, TimeSpec* access, TimeSpec* write) override;
    bool GetFileTimes(uint64_t* creation, uint64_t* access, uint64_t* write) override;

    // Sets the file's last error (Open reports "already exists" this way).
    void SetLastError(unsigned code) noexcept { lastError_ = code; }

private:
    bool Result(unsigned code) noexcept {
        lastError_ = code;
        return code == 0;
    }

    plat::FileHandle handle_;
};

// A running directory search.
class implFileFinder : public OsFileHandle, public IFileFinder {
public:
    implFileFinder(implFS* owner, plat::DirSearch* search, std::wstring pattern) noexcept;
    ~implFileFinder() override;

    unsigned GetLastError() const override { return lastError_; }
    void Close() override;
    bool FindNext(FileDescriptionA* next) override;
    bool FindNext(FileDescription* next) override;

    const std::wstring& GetPattern() const noexcept { return pattern_; }

private:
    plat::DirSearch* search_;
    std::wstring pattern_;
};

// The file-system object and its table of open files and searches.
class implFS : public IFS {
public:
    implFS() = default;
    ~implFS() override = default;
    implFS(const implFS&) = delete;
    implFS& operator=(const implFS&) = delete;

    bool DeleteFile(const char* path) override;
    bool DeleteFile(const wchar_t* path) override;
    bool CopyFile(const wchar_t* src, const wchar_t* dst, bool failIfExists) override;
    bool MoveFile(const char* src, const char* dst, unsigned flags) override;
    bool MoveFile(const wchar_t* src, const wchar_t* dst, unsigned flags) override;
    bool CreateDirectory(const char* path) override;
    bool CreateDirectory(const wchar_t* path) override;
    bool RemoveDirectory(const char* path) override;
    bool RemoveDirectory(const wchar_t* path) override;
    bool SetFileAttributes(const char* path, unsigned attributes) override;
    bool SetFileAttributes(const wchar_t* path, unsigned attributes) override;
    unsigned GetFileAttributes(const char* path) override;
    unsigned GetFileAttributes(const wchar_t* path) override;
    unsigned GetLastError() override;
    IFile* Open(const char* path, unsigned mode, unsigned attributes = 0) override;
    IFile* Open(const wchar_t* path, unsigned mode, unsigned attributes = 0) override;
    IFileFinder* FindFirst(const char* dir, FileDescriptionA* first) override;
    IFileFinder* FindFirst(const wchar_t* dir, FileDescription* first) override;

    // The handle table. Register returns the object's slot, or OsFileHandle::kNotRegistered when the table
    // cannot grow; Unregister frees a slot.
    uint64_t Register(OsFileHandle* object) noexcept;
    void Unregister(uint64_t index) noexcept;
    // How many objects are registered (open or not yet deleted), the table's size and the next search start.
    unsigned GetOpenCount() const;
    size_t GetTableSize() const;
    uint64_t GetHint() const;

private:
    mutable std::mutex mutex_;
    std::vector<OsFileHandle*> handles_;
    uint64_t hint_ = 0;
    unsigned count_ = 0;
};

}  // namespace fs
