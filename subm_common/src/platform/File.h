// Files and directories of the platform layer: open with access, disposition and sharing, read, write,
// seek, size, truncate, flush, whole-file locks, file times, delete/copy/move, directories, attributes and
// directory searches. The file-system layer (core/fsapi) is built on these; nothing else calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// A system file handle. kInvalidFile marks a closed file.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kInvalidFile = -1;

// Every function below that returns `unsigned` returns 0 on success or the system's error code, read
// right after the failing call. Paths are UTF-8.

// Access bits of FileOpen.
inline constexpr unsigned kFileAccessRead = 0x1;
inline constexpr unsigned kFileAccessWrite = 0x2;

// Sharing bits of FileOpen: what other opens of the same file may do while this one is open. Sharing
// is enforced between every open made through FileOpen, in this process and in others, with advisory
// locks; an open that conflicts fails with os::ErrorSharingViolation. A file that this process may write
// but not read is opened without announcing its own access and denials (only others' denials apply).
inline constexpr unsigned kFileShareRead = 0x1;
inline constexpr unsigned kFileShareWrite = 0x2;
// Others may delete or rename the file while it is open. Only Windows refuses that to an open file
// without it; elsewhere an open file can always be deleted or renamed, and the bit changes nothing.
inline constexpr unsigned kFileShareDelete = 0x4;

enum class FileDisposition {
    OpenExisting,      // the file must exist
    TruncateExisting,  // the file must exist; it is emptied
    CreateNew,         // the file must not exist (os::ErrorAlreadyExists); it is created
    CreateAlways,      // created, or emptied when it exists
    OpenAlways,        // opened, or created when it does not exist
};

// The system's attribute bits (directory 0x10, normal 0x80 alone for a plain file that has no other).
// On Windows they are the file system's own and pass unconverted both ways. A system without them maps
// read-only onto the write permission, reports directory and device from the file's type and normal for
// a plain file, and neither stores nor reports the others.
inline constexpr unsigned kAttrReadOnly = 0x1;
inline constexpr unsigned kAttrHidden = 0x2;
inline constexpr unsigned kAttrSystem = 0x4;
inline constexpr unsigned kAttrDirectory = 0x10;
inline constexpr unsigned kAttrArchive = 0x20;
inline constexpr unsigned kAttrDevice = 0x40;
inline constexpr unsigned kAttrNormal = 0x80;
inline constexpr unsigned kAttrTemporary = 0x100;
inline constexpr unsigned kAttrSparse = 0x200;
inline constexpr unsigned kAttrReparsePoint = 0x400;
inline constexpr unsigned kAttrCompressed = 0x800;
inline constexpr unsigned kAttrOffline = 0x1000;
inline constexpr unsigned kAttrNotContentIndexed = 0x2000;
inline constexpr unsigned kAttrEncrypted = 0x4000;

// Opens or creates a file. A directory is refused (the is-a-directory error). `attributes` applies to a
// created file: read-only, hidden, system, archive and temporary where the system has them (without
// them, kAttrReadOnly creates the file without write permission); other bits are ignored. `existed`
// tells whether the file was there before the call (exact for CreateAlways and OpenAlways: the file is
// either created by this call or was found). Sharing is checked before the file is emptied, so a refused
// open leaves the file as it was. The handle is not inherited by child processes.
unsigned FileOpen(const char* path, unsigned access, unsigned share, FileDisposition disposition, unsigned attributes,
                  FileHandle& out, bool& existed);
// Closes the handle; its sharing claims and whole-file locks go with it.
unsigned FileClose(FileHandle h);

// Reads up to `size` bytes at the current position; stops early only at the end of the file.
unsigned FileRead(FileHandle h, void* buffer, size_t size, size_t& done);
// Writes all `size` bytes at the current position; `done` counts what was written before a failure.
unsigned FileWrite(FileHandle h, const void* data, size_t size, size_t& done);

// Seek methods.
inline constexpr unsigned kSeekBegin = 0;
inline constexpr unsigned kSeekCurrent = 1;
inline constexpr unsigned kSeekEnd = 2;
unsigned FileSeek(FileHandle h, int64_t distance, unsigned method, uint64_t& newPosition);
unsigned FileGetSize(FileHandle h, uint64_t& size);
// The file ends at the current position.
unsigned FileSetEnd(FileHandle h);
// Writes the file's data and metadata through to the device.
unsigned FileFlush(FileHandle h);

// Whole-file locks, held by this open of the file (not by the process or the thread), so that two opens
// in one process exclude each other like two processes do. `wait` false fails at once with
// os::ErrorLockViolation when another open holds a conflicting lock. The locks are advisory. An exclusive
// lock needs write access, a shared lock read access (the system's bad-handle error otherwise).
unsigned FileLock(FileHandle h, bool exclusive, bool wait);
unsigned FileUnlock(FileHandle h);

// File times as 100-ns counts since 1601-01-01 00:00 UTC. Creation is the birth time where the file system
// records it, else the last status change.
struct FileTimes {
    uint64_t creation = 0;
    uint64_t access = 0;
    uint64_t write = 0;
};
unsigned FileGetTimes(FileHandle h, FileTimes& out);

unsigned FileDelete(const char* path);
// Copies the content, the read-only attribute and the last-write time. With failIfExists an existing
// destination fails with os::ErrorAlreadyExists; otherwise it is replaced. A copy that fails part-way
// removes the destination it was writing.
unsigned FileCopy(const char* src, const char* dst, bool failIfExists);

// Move flags.
inline constexpr unsigned kMoveReplaceExisting = 0x1;
inline constexpr unsigned kMoveCopyAllowed = 0x2;       // across file systems: copy, then delete the source
inline constexpr unsigned kMoveDelayUntilReboot = 0x4;  // at the next restart; os::ErrorNotSupported on Linux
inline constexpr unsigned kMoveWriteThrough = 0x8;      // a copy is flushed to the device before returning
// Renames or moves a file or directory. Without kMoveReplaceExisting an existing destination fails with
// os::ErrorAlreadyExists.
unsigned FileMove(const char* src, const char* dst, unsigned flags);

// One level; no parents are made.
unsigned DirCreate(const char* path);
unsigned DirRemove(const char* path);
// Sets the system's attribute bits as given. Without the system's bits: kAttrReadOnly removes every write
// permission; without it a file with no write permission gets it back for its owner; other bits are
// ignored.
unsigned FileSetAttributes(const char* path, unsigned attributes);
unsigned FileGetAttributes(const char* path, unsigned& attributes);

// One entry of a directory search.
struct DirEntry {
    std::string name;  // without directory, as the system stores it (normally UTF-8)
    uint64_t size = 0;
    FileTimes times;
    unsigned attributes = 0;  // kAttr* bits
};

// A running directory search. It yields "." first and ".." second, then the other entries in the system's
// order; entries that vanish while the search runs are left out. The end is os::ErrorNoMoreFiles.
struct DirSearch;
unsigned DirSearchOpen(const char* dir, DirSearch*& out, DirEntry& first);
unsigned DirSearchNext(DirSearch* search, DirEntry& entry);
void DirSearchClose(DirSearch* search);

}  // namespace plat

namespace os {

// File error codes the file-system layer and its callers tell apart. Codes are compared only through these.
// The general codes (already exists, not found, no more files, ...) are in platform/SysError.h.
extern const unsigned ErrorSharingViolation;  // another open of the file does not share the access asked for
extern const unsigned ErrorLockViolation;     // another open holds a conflicting lock
extern const unsigned ErrorNotEnoughMemory;   // an object could not be made
bool IsErrorSharingViolation(unsigned code) noexcept;
bool IsErrorLockViolation(unsigned code) noexcept;

}  // namespace os
