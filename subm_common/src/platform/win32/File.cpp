// Win32 backend of the platform's files and directories (platform/File.h): CreateFileW with the
// system's own sharing modes, LockFileEx for whole-file locks, GetFileTime, MoveFileExW and CopyFileW,
// and FindFirstFileW/FindNextFileW for directory searches. Paths arrive as UTF-8 and go to the wide calls.
#include "platform/File.h"

#include <new>

#include "platform/SysError.h"
#include "platform/win32/WinText.h"

namespace plat {

namespace {

// Undoes the cast at the end of FileOpen; a FileHandle is the system handle's bits kept under a
// platform type.
HANDLE Handle(FileHandle h) {
    return reinterpret_cast<HANDLE>(h);
}

// Must run straight after the failed call, since a later system call may overwrite the thread's
// last error.
unsigned LastError() {
    return static_cast<unsigned>(GetLastError());
}

// A path for a wide call; invalid UTF-8 is the system's no-unicode-translation error.
unsigned WidePath(const char* path, std::wstring& out) {
    // A null path is refused here, so the callers can pass their path on unchecked and return
    // whatever non-zero code comes back.
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    if (!win::ToWide(path, out)) return ERROR_NO_UNICODE_TRANSLATION;
    return 0;
}

// Joins the two halves into one count of 100-nanosecond units; high 1 and low 5 give 4294967301.
// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t FromFileTime(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The attributes a new file is created with: read-only, hidden, system, archive and temporary as asked;
// none of them gives the normal attribute.
DWORD CreateAttributes(unsigned attributes) {
    // The kept bits go to the system unchanged, so the kAttr constants must have the values of the
    // system's attribute flags. Bits outside the mask are dropped. The normal attribute is valid
    // only alone, hence the choice below.
    const DWORD asked = attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive | kAttrTemporary);
    return asked != 0 ? asked : FILE_ATTRIBUTE_NORMAL;
}

// One system call moves at most this many bytes; larger requests loop.
constexpr size_t kMaxIoChunk = size_t(1) << 30;

}  // namespace

// Checks the request, translates the platform flags to the system's and opens the file. On failure
// `out` stays kInvalidFile and `existed` stays false; on success the caller owns the handle and
// ends it with FileClose.
unsigned FileOpen(const char* path, unsigned access, unsigned share, FileDisposition disposition, unsigned attributes,
                  FileHandle& out, bool& existed) {
    out = kInvalidFile;
    existed = false;
    // At least one of read and write must be asked for, and a bit outside the two is an error
    // rather than ignored.
    if ((access & (kFileAccessRead | kFileAccessWrite)) == 0 || (access & ~(kFileAccessRead | kFileAccessWrite)) != 0)
        return ERROR_INVALID_PARAMETER;
    std::wstring wide;
    if (const unsigned err = WidePath(path, wide)) return err;
    // A read-only open neither creates nor truncates, whatever the caller asked. The parameter
    // itself is changed, so the second switch below also sees OpenExisting and reports `existed`
    // as true.
    if (access == kFileAccessRead) disposition = FileDisposition::OpenExisting;

    DWORD desired = 0;
    if (access & kFileAccessRead) desired |= GENERIC_READ;
    if (access & kFileAccessWrite) desired |= GENERIC_WRITE;
    DWORD shareMode = 0;
    if (share & kFileShareRead) shareMode |= FILE_SHARE_READ;
    if (share & kFileShareWrite) shareMode |= FILE_SHARE_WRITE;
    if (share & kFileShareDelete) shareMode |= FILE_SHARE_DELETE;
    DWORD creation = OPEN_EXISTING;
    switch (disposition) {
        case FileDisposition::OpenExisting:
            creation = OPEN_EXISTING;
            break;
        case FileDisposition::TruncateExisting:
            creation = TRUNCATE_EXISTING;
            break;
        case FileDisposition::CreateNew:
            creation = CREATE_NEW;
            break;
        case FileDisposition::CreateAlways:
            creation = CREATE_ALWAYS;
            break;
        case FileDisposition::OpenAlways:
            creation = OPEN_ALWAYS;
            break;
    }
    const DWORD flags = CreateAttributes(attributes);
    // No security attributes: the handle is not inherited by child processes.
    HANDLE h = CreateFileW(wide.c_str(), desired, shareMode, nullptr, creation, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    // Read at once after the successful open: for CREATE_ALWAYS and OPEN_ALWAYS the system reports
    // through the last error whether the file was already there, and another call in between could
    // lose that.
    const DWORD openError = GetLastError();
    switch (disposition) {
        case FileDisposition::OpenExisting:
        case FileDisposition::TruncateExisting:
            existed = true;
            break;
        case FileDisposition::CreateNew:
            existed = false;
            break;
        case FileDisposition::CreateAlways:
        case FileDisposition::OpenAlways:
            existed = openError == ERROR_ALREADY_EXISTS;
            break;
    }
    out = reinterpret_cast<FileHandle>(h);
    return 0;
}

unsigned FileClose(FileHandle h) {
    if (h == kInvalidFile) return ERROR_INVALID_HANDLE;
    return CloseHandle(Handle(h)) ? 0 : LastError();
}

// Reads until `size` bytes have arrived, the file ends or a call fails. A short read is not the
// end, only a read of zero bytes is. Reaching the end is a success with `done` below `size`; after
// an error `done` still counts the bytes read before it.
unsigned FileRead(FileHandle h, void* buffer, size_t size, size_t& done) {
    done = 0;
    auto* p = static_cast<char*>(buffer);
    // The body runs once even for size 0, so a bad handle is still reported by the system.
    do {
        // The length parameter is 32 bits wide, and a plain cast of a 4 GiB request would give 0.
        // With this limit a request of 2.5 GiB is made as 1, 1 and 0.5 GiB.
        const size_t chunk = size - done < kMaxIoChunk ? size - done : kMaxIoChunk;
        DWORD got = 0;
        if (!ReadFile(Handle(h), p + done, static_cast<DWORD>(chunk), &got, nullptr)) {
            const DWORD err = GetLastError();
            return err == ERROR_HANDLE_EOF ? 0 : static_cast<unsigned>(err);
        }
        if (got == 0) break;  // end of file
        done += got;
    } while (done < size);
    return 0;
}

unsigned FileWrite(FileHandle h, const void* data, size_t size, size_t& done) {
    done = 0;
    const auto* p = static_cast<const char*>(data);
    do {
        const size_t chunk = size - done < kMaxIoChunk ? size - done : kMaxIoChunk;
        DWORD put = 0;
        if (!WriteFile(Handle(h), p + done, static_cast<DWORD>(chunk), &put, nullptr)) return LastError();
        // A call that succeeds without writing would make this loop run for ever, so it counts as
        // a full disk. A request of size 0 has chunk 0 and passes as a success.
        if (put == 0 && chunk != 0) return ERROR_DISK_FULL;
        done += put;
    } while (done < size);
    return 0;
}

// Moves the file pointer that later reads, writes and FileSetEnd use. Distance 0 with kSeekCurrent
// just reports the position. On failure `newPosition` is UINT64_MAX.
unsigned FileSeek(FileHandle h, int64_t distance, unsigned method, uint64_t& newPosition) {
    newPosition = UINT64_MAX;
    DWORD moveMethod;
    switch (method) {
        case kSeekBegin:
            moveMethod = FILE_BEGIN;
            break;
        case kSeekCurrent:
            moveMethod = FILE_CURRENT;
            break;
        case kSeekEnd:
            moveMethod = FILE_END;
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    LARGE_INTEGER move;
    move.QuadPart = distance;
    LARGE_INTEGER pos;
    if (!SetFilePointerEx(Handle(h), move, &pos, moveMethod)) return LastError();
    newPosition = static_cast<uint64_t>(pos.QuadPart);
    return 0;
}

// On failure `size` is left as the caller had it, so the return code must be checked first.
unsigned FileGetSize(FileHandle h, uint64_t& size) {
    LARGE_INTEGER s;
    if (!GetFileSizeEx(Handle(h), &s)) return LastError();
    size = static_cast<uint64_t>(s.QuadPart);
    return 0;
}

// The file is cut or extended to the current file pointer, so a FileSeek to the wanted length
// comes first.
unsigned FileSetEnd(FileHandle h) {
    return SetEndOfFile(Handle(h)) ? 0 : LastError();
}

unsigned FileFlush(FileHandle h) {
    return FlushFileBuffers(Handle(h)) ? 0 : LastError();
}

// The whole file is offset 0, length 2^64 - 1. The system's locks are mandatory: another handle cannot
// read or write a range locked exclusively here.
unsigned FileLock(FileHandle h, bool exclusive, bool wait) {
    // The zeroed structure gives the start offset, 0. The range may reach past the end of the
    // file, so data appended later is covered too.
    OVERLAPPED ov{};
    DWORD flags = 0;
    if (exclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
    // Without this flag the call blocks the thread until the lock is granted, as FileOpen makes
    // synchronous handles.
    if (!wait) flags |= LOCKFILE_FAIL_IMMEDIATELY;
    if (!LockFileEx(Handle(h), flags, 0, MAXDWORD, MAXDWORD, &ov)) return LastError();
    return 0;
}

unsigned FileUnlock(FileHandle h) {
    OVERLAPPED ov{};
    // The range must be exactly the one FileLock took; the system does not unlock part of a locked
    // range.
    if (!UnlockFileEx(Handle(h), 0, MAXDWORD, MAXDWORD, &ov)) return LastError();
    return 0;
}

unsigned FileGetTimes(FileHandle h, FileTimes& out) {
    FILETIME creation, access, write;
    if (!GetFileTime(Handle(h), &creation, &access, &write)) return LastError();
    out.creation = FromFileTime(creation);
    out.access = FromFileTime(access);
    out.write = FromFileTime(write);
    return 0;
}

unsigned FileDelete(const char* path) {
    std::wstring wide;
    if (const unsigned err = WidePath(path, wide)) return err;
    return DeleteFileW(wide.c_str()) ? 0 : LastError();
}

// Both paths are converted before the system is called, so a bad destination name fails with
// nothing touched.
unsigned FileCopy(const char* src, const char* dst, bool failIfExists) {
    std::wstring from, to;
    if (const unsigned err = WidePath(src, from)) return err;
    if (const unsigned err = WidePath(dst, to)) return err;
    return CopyFileW(from.c_str(), to.c_str(), failIfExists ? TRUE : FALSE) ? 0 : LastError();
}

unsigned FileMove(const char* src, const char* dst, unsigned flags) {
    std::wstring from, to;
    if (const unsigned err = WidePath(src, from)) return err;
    if (const unsigned err = WidePath(dst, to)) return err;
    // A move at the next restart is the system's to grant or refuse (it needs administrator rights).
    DWORD sys = 0;
    // Each flag is translated by itself, and bits not listed here are dropped without an error.
    if (flags & kMoveDelayUntilReboot) sys |= MOVEFILE_DELAY_UNTIL_REBOOT;
    if (flags & kMoveReplaceExisting) sys |= MOVEFILE_REPLACE_EXISTING;
    if (flags & kMoveCopyAllowed) sys |= MOVEFILE_COPY_ALLOWED;
    if (flags & kMoveWriteThrough) sys |= MOVEFILE_WRITE_THROUGH;
    return MoveFileExW(from.c_str(), to.c_str(), sys) ? 0 : LastError();
}

// Creates the last component only; the parent must exist, and a folder already there is an error.
unsigned DirCreate(const char* path) {
    std::wstring wide;
    if (const unsigned err = WidePath(path, wide)) return err;
    return CreateDirectoryW(wide.c_str(), nullptr) ? 0 : LastError();
}

// The system removes only an empty folder.
unsigned DirRemove(const char* path) {
    std::wstring wide;
    if (const unsigned err = WidePath(path, wide)) return err;
    return RemoveDirectoryW(wide.c_str()) ? 0 : LastError();
}

unsigned FileSetAttributes(const char* path, unsigned attributes) {
    std::wstring wide;
    if (const unsigned err = WidePath(path, wide)) return err;
    return SetFileAttributesW(wide.c_str(), attributes) ? 0 : LastError();
}

unsigned FileGetAttributes(const char* path, unsigned& attributes) {
    // Set before the path is converted, so every failure leaves this value, which is also the
    // system's own mark for invalid attributes.
    attributes = 0xFFFFFFFFu;
    std::wstring wide;
    if (const unsigned err = WidePath(path, wide)) return err;
    const DWORD sys = GetFileAttributesW(wide.c_str());
    if (sys == INVALID_FILE_ATTRIBUTES) return LastError();
    attributes = sys;
    return 0;
}

// The search state: the system's search handle, an entry it gave that is still to be delivered, and how
// many of the two dot entries were delivered.
struct DirSearch {
    // Stays invalid for an existing folder in which the system found no entry; the search then
    // delivers the dot entries alone.
    HANDLE find = INVALID_HANDLE_VALUE;
    bool havePending = false;
    // FindFirstFileW returns the first entry along with the handle; it is kept here until
    // DirSearchNext has delivered the dot entries.
    WIN32_FIND_DATAW pending{};
    std::wstring dir;  // with a trailing separator
    int dotsDelivered = 0;
};

namespace {

// Matches exactly "." and ".."; names such as ".git" or "..." are ordinary entries.
bool IsDotName(const wchar_t* name) {
    return (name[0] == L'.' && name[1] == L'\0') || (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

void FillEntry(const WIN32_FIND_DATAW& data, DirEntry& entry) {
    entry.name = win::ToUtf8(data.cFileName, wcslen(data.cFileName));
    const bool isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A folder's size is given as 0 whatever the system's fields hold.
    entry.size = isDir ? 0 : (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    entry.times.creation = FromFileTime(data.ftCreationTime);
    entry.times.access = FromFileTime(data.ftLastAccessTime);
    entry.times.write = FromFileTime(data.ftLastWriteTime);
    entry.attributes = data.dwFileAttributes;
}

// A dot entry from the folder it stands for; a folder that cannot be examined is still a folder.
void FillDotEntry(const std::wstring& path, const char* name, DirEntry& entry) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // The caller may reuse one entry for the whole search, so old values are cleared first.
    entry = DirEntry{};
    entry.name = name;
    entry.attributes = kAttrDirectory;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return;
    entry.times.creation = FromFileTime(data.ftCreationTime);
    entry.times.access = FromFileTime(data.ftLastAccessTime);
    entry.times.write = FromFileTime(data.ftLastWriteTime);
    entry.attributes = data.dwFileAttributes;
}

// The next entry of the system's search that is not a dot entry.
unsigned NextSystemEntry(DirSearch* search, WIN32_FIND_DATAW& data) {
    if (search->havePending) {
        search->havePending = false;
        data = search->pending;
        // The first entry is usually "." and is skipped, but a drive root has no dot entries and
        // starts with a real name, which must not be lost.
        if (!IsDotName(data.cFileName)) return 0;
    }
    for (;;) {
        // The end of the search also comes out here, as ERROR_NO_MORE_FILES.
        if (!FindNextFileW(search->find, &data)) return LastError();
        if (!IsDotName(data.cFileName)) return 0;
    }
}

}  // namespace

// Starts a search and delivers "." as its first entry, so DirSearchNext goes on with "..". On
// success the caller owns the search and must pass it to DirSearchClose; on failure `out` is null.
unsigned DirSearchOpen(const char* dir, DirSearch*& out, DirEntry& first) {
    out = nullptr;
    std::wstring wide;
    if (const unsigned err = WidePath(dir, wide)) return err;
    // The separator lets names be appended directly: "C:\logs" becomes "C:\logs\", searched as
    // "C:\logs\*".
    if (wide.empty() || (wide.back() != L'\\' && wide.back() != L'/')) wide.push_back(L'\\');
    auto* search = new (std::nothrow) DirSearch;
    if (search == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    search->dir = wide;
    search->find = FindFirstFileW((wide + L"*").c_str(), &search->pending);
    if (search->find == INVALID_HANDLE_VALUE) {
        // Saved before the delete, which could change the last error.
        const unsigned err = LastError();
        delete search;
        // An existing empty folder (a drive root) has no entry at all; it still has its dot entries.
        if (err != ERROR_FILE_NOT_FOUND) return err;
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        // Only a real folder passes; otherwise the first error, file not found, is returned.
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return err;
        search = new (std::nothrow) DirSearch;
        if (search == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        search->dir = wide;
    } else {
        search->havePending = true;
    }
    search->dotsDelivered = 1;
    FillDotEntry(wide + L".", ".", first);
    out = search;
    return 0;
}

// Delivers "..", then the system's entries without their own dot entries, so each dot entry
// appears once and in a fixed order even where the system gives none.
unsigned DirSearchNext(DirSearch* search, DirEntry& entry) {
    if (search == nullptr) return ERROR_INVALID_HANDLE;
    if (search->dotsDelivered < 2) {
        search->dotsDelivered = 2;
        FillDotEntry(search->dir + L"..", "..", entry);
        return 0;
    }
    if (search->find == INVALID_HANDLE_VALUE) return ERROR_NO_MORE_FILES;
    WIN32_FIND_DATAW data;
    if (const unsigned err = NextSystemEntry(search, data)) return err;
    FillEntry(data, entry);
    return 0;
}

// Accepts null, and a search of an empty folder, which has no system handle to close. A search
// handle is ended by FindClose, not CloseHandle.
void DirSearchClose(DirSearch* search) {
    if (search == nullptr) return;
    if (search->find != INVALID_HANDLE_VALUE) FindClose(search->find);
    delete search;
}

}  // namespace plat

namespace os {

// The functions above return the system's codes unchanged, so their results can be compared with
// these values directly.
const unsigned ErrorSharingViolation = ERROR_SHARING_VIOLATION;
const unsigned ErrorLockViolation = ERROR_LOCK_VIOLATION;
const unsigned ErrorNotEnoughMemory = ERROR_NOT_ENOUGH_MEMORY;

// This code comes from opening a file against another handle's sharing mode; a lock violation
// comes from touching a range that another handle has locked.
bool IsErrorSharingViolation(unsigned code) noexcept {
    return code == ERROR_SHARING_VIOLATION;
}
bool IsErrorLockViolation(unsigned code) noexcept {
    return code == ERROR_LOCK_VIOLATION;
}

}  // namespace os
