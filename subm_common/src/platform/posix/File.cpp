// POSIX backend of the platform's files and directories (platform/File.h). Sharing between opens is
// emulated with open-file-description locks on marker bytes far beyond any file's data; whole-file locks
// cover the range below those markers, so the two never meet.
#include "platform/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/SysError.h"

namespace plat {

namespace {

// Marker bytes for sharing: an open holds a shared lock on the byte of each access it has and of each
// access it denies. Offsets start at 2^62, far past any real file size and inside off_t.
constexpr off_t kMarkerBase = off_t(1) << 62;
constexpr off_t kMarkAccessRead = kMarkerBase + 0;
constexpr off_t kMarkAccessWrite = kMarkerBase + 1;
constexpr off_t kMarkDenyRead = kMarkerBase + 2;
constexpr off_t kMarkDenyWrite = kMarkerBase + 3;
// Whole-file locks cover every byte below the markers.
constexpr off_t kWholeFileLockLength = kMarkerBase;

// One system call may move at most this many bytes; larger requests loop.
constexpr size_t kMaxIoChunk = size_t(1) << 30;

// A created file gets read and write permission for everyone, less the process's umask; a read-only
// one gets no write permission.
constexpr mode_t kCreateMode = 0666;
constexpr mode_t kCreateModeReadOnly = 0444;

// Seconds between 1601-01-01 and 1970-01-01, as a 100-ns count.
constexpr uint64_t kFileTimeEpochOffset = 116444736000000000ULL;

int Fd(FileHandle h) {
    return static_cast<int>(h);
}

unsigned LastErrno() {
    return static_cast<unsigned>(errno);
}

uint64_t ToFileTime(int64_t sec, uint32_t nsec) {
    // Times before 1601 cannot be expressed; they become 0.
    constexpr int64_t kMinSec = -static_cast<int64_t>(kFileTimeEpochOffset / 10000000ULL);
    if (sec < kMinSec) return 0;
    return static_cast<uint64_t>(sec - kMinSec) * 10000000ULL + nsec / 100;
}

unsigned AttributesFromMode(unsigned mode) {
    unsigned attributes = 0;
    if (S_ISDIR(mode))
        attributes |= kAttrDirectory;
    else if (S_ISCHR(mode) || S_ISBLK(mode))
        attributes |= kAttrDevice;
    if ((mode & 0222) == 0) attributes |= kAttrReadOnly;
    return attributes != 0 ? attributes : kAttrNormal;
}

// What a stat of a file gives the layers above.
struct StatInfo {
    unsigned mode = 0;
    uint64_t size = 0;
    FileTimes times;
};

// statx relative to a directory descriptor (or the descriptor itself with an empty name).
unsigned StatAt(int dirFd, const char* name, int flags, StatInfo& out) {
    struct statx sx;
    std::memset(&sx, 0, sizeof(sx));
    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME;
    if (statx(dirFd, name, flags, mask, &sx) != 0) return LastErrno();
    out.mode = sx.stx_mode;
    out.size = sx.stx_size;
    out.times.access = ToFileTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    out.times.write = ToFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    if (sx.stx_mask & STATX_BTIME)
        out.times.creation = ToFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    else
        out.times.creation = ToFileTime(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
    return 0;
}

struct flock MakeLock(short type, off_t start, off_t length) {
    struct flock fl;
    std::memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    fl.l_pid = 0;  // required for open-file-description locks
    return fl;
}

// Claims a marker byte for this open. Fails only for a system error (a descriptor without read access,
// a file system without lock support), never for another open's shared claim.
bool ClaimMarker(int fd, off_t marker) {
    struct flock fl = MakeLock(F_RDLCK, marker, 1);
    for (int tries = 0; tries < 100; ++tries) {
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
    return false;
}

// True when another open holds a claim on the marker byte (an exclusive lock would conflict with it).
bool MarkerHeldElsewhere(int fd, off_t marker) {
    struct flock fl = MakeLock(F_WRLCK, marker, 1);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;  // no lock support: nothing to see
    return fl.l_type != F_UNLCK;
}

// Announces this open's access and denials, then checks that no other open denies what this one asks
// for or has what this one denies. Claiming first makes two racing opens see each other: at worst both
// fail, never both succeed with conflicting claims.
bool ShareCheck(int fd, unsigned access, unsigned share, bool canClaim) {
    const bool wantRead = access & kFileAccessRead;
    const bool wantWrite = access & kFileAccessWrite;
    const bool denyRead = !(share & kFileShareRead);
    const bool denyWrite = !(share & kFileShareWrite);
    if (canClaim) {
        // A claim that the system refuses leaves this open unannounced; the checks below still apply.
        if (wantRead) ClaimMarker(fd, kMarkAccessRead);
        if (wantWrite) ClaimMarker(fd, kMarkAccessWrite);
        if (denyRead) ClaimMarker(fd, kMarkDenyRead);
        if (denyWrite) ClaimMarker(fd, kMarkDenyWrite);
    }
    if (wantRead && MarkerHeldElsewhere(fd, kMarkDenyRead)) return false;
    if (wantWrite && MarkerHeldElsewhere(fd, kMarkDenyWrite)) return false;
    if (denyRead && MarkerHeldElsewhere(fd, kMarkAccessRead)) return false;
    if (denyWrite && MarkerHeldElsewhere(fd, kMarkAccessWrite)) return false;
    return true;
}

void CloseQuietly(int fd) {
    // The descriptor is released even when close reports an error; it is never retried.
    (void)::close(fd);
}

// Opens without creating. Write access asks for read access too, so that the open can claim its sharing
// markers; a file this process may not read is opened write-only.
int OpenExisting(const char* path, unsigned access, bool& readable) {
    if (access == kFileAccessRead) {
        readable = true;
        return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    readable = true;
    int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == EACCES && access == kFileAccessWrite) {
        readable = false;
        fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    }
    return fd;
}

// Creates a new file; fails with EEXIST when the name exists.
int OpenCreateNew(const char* path, unsigned attributes, bool& readable) {
    readable = true;
    const mode_t mode = (attributes & kAttrReadOnly) ? kCreateModeReadOnly : kCreateMode;
    return ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
}

}  // namespace

unsigned FileOpen(const char* path, unsigned access, unsigned share, FileDisposition disposition, unsigned attributes,
                  FileHandle& out, bool& existed) {
    out = kInvalidFile;
    existed = false;
    if (path == nullptr || (access & (kFileAccessRead | kFileAccessWrite)) == 0 ||
        (access & ~(kFileAccessRead | kFileAccessWrite)) != 0)
        return EINVAL;
    if (access == kFileAccessRead) disposition = FileDisposition::OpenExisting;

    int fd = -1;
    bool readable = true;
    switch (disposition) {
        case FileDisposition::OpenExisting:
        case FileDisposition::TruncateExisting:
            fd = OpenExisting(path, access, readable);
            if (fd < 0) return LastErrno();
            existed = true;
            break;
        case FileDisposition::CreateNew:
            fd = OpenCreateNew(path, attributes, readable);
            if (fd < 0) return LastErrno();
            break;
        case FileDisposition::CreateAlways:
        case FileDisposition::OpenAlways: {
            // Create exclusively, else open what exists: the answer "existed" is exact even when another
            // process creates or deletes the file at the same moment. The loop ends after a few rounds of
            // such races (or on a dangling symbolic link, which never resolves).
            unsigned err = ENOENT;
            for (int round = 0; round < 8 && fd < 0; ++round) {
                fd = OpenCreateNew(path, attributes, readable);
                if (fd >= 0) break;
                err = LastErrno();
                if (err != EEXIST) return err;
                fd = OpenExisting(path, access, readable);
                if (fd >= 0) {
                    existed = true;
                    break;
                }
                err = LastErrno();
                if (err != ENOENT) return err;
            }
            if (fd < 0) return err;
            break;
        }
    }

    struct stat st;
    if (fstat(fd, &st) != 0) {
        unsigned err = LastErrno();
        CloseQuietly(fd);
        return err;
    }
    if (S_ISDIR(st.st_mode)) {
        CloseQuietly(fd);
        return EISDIR;
    }
    if (!ShareCheck(fd, access, share, readable)) {
        CloseQuietly(fd);
        return os::ErrorSharingViolation;
    }
    // Emptying comes only now, after the sharing check: a refused open never truncates.
    const bool truncate =
        disposition == FileDisposition::TruncateExisting || (disposition == FileDisposition::CreateAlways && existed);
    if (truncate && st.st_size != 0 && ftruncate(fd, 0) != 0) {
        unsigned err = LastErrno();
        CloseQuietly(fd);
        return err;
    }
    out = fd;
    return 0;
}

unsigned FileClose(FileHandle h) {
    if (h == kInvalidFile) return EBADF;
    if (::close(Fd(h)) != 0 && errno != EINTR) return LastErrno();
    return 0;
}

unsigned FileRead(FileHandle h, void* buffer, size_t size, size_t& done) {
    done = 0;
    auto* p = static_cast<char*>(buffer);
    if (size == 0) {
        // A read of nothing still tells whether the handle can be read.
        ssize_t n = ::read(Fd(h), p, 0);
        return n < 0 ? LastErrno() : 0;
    }
    while (done < size) {
        size_t chunk = size - done < kMaxIoChunk ? size - done : kMaxIoChunk;
        ssize_t n = ::read(Fd(h), p + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return LastErrno();
        }
        if (n == 0) break;  // end of file
        done += static_cast<size_t>(n);
    }
    return 0;
}

unsigned FileWrite(FileHandle h, const void* data, size_t size, size_t& done) {
    done = 0;
    const auto* p = static_cast<const char*>(data);
    if (size == 0) {
        ssize_t n = ::write(Fd(h), p, 0);
        return n < 0 ? LastErrno() : 0;
    }
    while (done < size) {
        size_t chunk = size - done < kMaxIoChunk ? size - done : kMaxIoChunk;
        ssize_t n = ::write(Fd(h), p + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return LastErrno();
        }
        if (n == 0) return ENOSPC;  // nothing accepted: the device is full
        done += static_cast<size_t>(n);
    }
    return 0;
}

unsigned FileSeek(FileHandle h, int64_t distance, unsigned method, uint64_t& newPosition) {
    newPosition = UINT64_MAX;
    int whence;
    switch (method) {
        case kSeekBegin:
            whence = SEEK_SET;
            break;
        case kSeekCurrent:
            whence = SEEK_CUR;
            break;
        case kSeekEnd:
            whence = SEEK_END;
            break;
        default:
            return EINVAL;
    }
    off_t pos = ::lseek(Fd(h), static_cast<off_t>(distance), whence);
    if (pos < 0) return LastErrno();
    newPosition = static_cast<uint64_t>(pos);
    return 0;
}

unsigned FileGetSize(FileHandle h, uint64_t& size) {
    struct stat st;
    if (fstat(Fd(h), &st) != 0) return LastErrno();
    size = static_cast<uint64_t>(st.st_size);
    return 0;
}

unsigned FileSetEnd(FileHandle h) {
    off_t pos = ::lseek(Fd(h), 0, SEEK_CUR);
    if (pos < 0) return LastErrno();
    if (ftruncate(Fd(h), pos) != 0) return LastErrno();
    return 0;
}

unsigned FileFlush(FileHandle h) {
    if (fsync(Fd(h)) != 0) return LastErrno();
    return 0;
}

unsigned FileLock(FileHandle h, bool exclusive, bool wait) {
    struct flock fl = MakeLock(exclusive ? F_WRLCK : F_RDLCK, 0, kWholeFileLockLength);
    for (;;) {
        if (fcntl(Fd(h), wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return os::ErrorLockViolation;
        return LastErrno();
    }
}

unsigned FileUnlock(FileHandle h) {
    struct flock fl = MakeLock(F_UNLCK, 0, kWholeFileLockLength);
    if (fcntl(Fd(h), F_OFD_SETLK, &fl) != 0) return LastErrno();
    return 0;
}

unsigned FileGetTimes(FileHandle h, FileTimes& out) {
    StatInfo info;
    unsigned err = StatAt(Fd(h), "", AT_EMPTY_PATH, info);
    if (err != 0) return err;
    out = info.times;
    return 0;
}

unsigned FileDelete(const char* path) {
    if (path == nullptr) return EINVAL;
    if (::unlink(path) != 0) return LastErrno();
    return 0;
}

namespace {

// Copies src to dst through two opens that honour sharing: the source shares reading only, the
// destination nothing, so copying a file onto itself is a sharing violation and never empties it.
unsigned CopyContent(const char* src, const char* dst, bool failIfExists, bool writeThrough) {
    FileHandle in = kInvalidFile;
    bool existed = false;
    unsigned err = FileOpen(src, kFileAccessRead, kFileShareRead, FileDisposition::OpenExisting, 0, in, existed);
    if (err != 0) return err;
    struct stat st;
    if (fstat(Fd(in), &st) != 0) {
        err = LastErrno();
        FileClose(in);
        return err;
    }
    const unsigned attributes = (st.st_mode & 0222) == 0 ? kAttrReadOnly : 0;
    FileHandle outFile = kInvalidFile;
    err = FileOpen(dst, kFileAccessWrite, 0, failIfExists ? FileDisposition::CreateNew : FileDisposition::CreateAlways,
                   attributes, outFile, existed);
    if (err != 0) {
        FileClose(in);
        return err;
    }
    std::vector<char> buffer(size_t(1) << 18);
    for (;;) {
        size_t got = 0;
        err = FileRead(in, buffer.data(), buffer.size(), got);
        if (err != 0 || got == 0) break;
        size_t put = 0;
        err = FileWrite(outFile, buffer.data(), got, put);
        if (err != 0) break;
    }
    if (err == 0 && writeThrough) err = FileFlush(outFile);
    if (err == 0) {
        // The copy carries the source's last-write time, as the original's age matters to its readers.
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = st.st_mtim;
        (void)futimens(Fd(outFile), times);
    }
    FileClose(in);
    const unsigned closeErr = FileClose(outFile);
    if (err == 0) err = closeErr;
    if (err != 0) (void)::unlink(dst);
    return err;
}

}  // namespace

unsigned FileCopy(const char* src, const char* dst, bool failIfExists) {
    if (src == nullptr || dst == nullptr) return EINVAL;
    return CopyContent(src, dst, failIfExists, false);
}

unsigned FileMove(const char* src, const char* dst, unsigned flags) {
    if (src == nullptr || dst == nullptr) return EINVAL;
    // Linux keeps no list of moves to make at the next start.
    if (flags & kMoveDelayUntilReboot) return os::ErrorNotSupported;
    const bool replace = flags & kMoveReplaceExisting;
    int rc;
    if (replace) {
        rc = ::rename(src, dst);
    } else {
        rc = ::renameat2(AT_FDCWD, src, AT_FDCWD, dst, RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // A file system without the no-replace rename: look first, then rename.
            struct stat st;
            if (::lstat(dst, &st) == 0) return os::ErrorAlreadyExists;
            rc = ::rename(src, dst);
        }
    }
    if (rc == 0) return 0;
    unsigned err = LastErrno();
    if (err != EXDEV || !(flags & kMoveCopyAllowed)) return err;
    // Another file system: copy, then remove the source.
    err = CopyContent(src, dst, !replace, flags & kMoveWriteThrough);
    if (err != 0) return err;
    if (::unlink(src) != 0) return LastErrno();
    return 0;
}

unsigned DirCreate(const char* path) {
    if (path == nullptr) return EINVAL;
    if (::mkdir(path, 0777) != 0) return LastErrno();
    return 0;
}

unsigned DirRemove(const char* path) {
    if (path == nullptr) return EINVAL;
    if (::rmdir(path) != 0) return LastErrno();
    return 0;
}

unsigned FileSetAttributes(const char* path, unsigned attributes) {
    if (path == nullptr) return EINVAL;
    struct stat st;
    if (::stat(path, &st) != 0) return LastErrno();
    mode_t mode = st.st_mode & 07777;
    if (attributes & kAttrReadOnly)
        mode &= ~static_cast<mode_t>(0222);
    else if ((mode & 0222) == 0)
        mode |= S_IWUSR;
    if (mode == (st.st_mode & 07777)) return 0;
    if (::chmod(path, mode) != 0) return LastErrno();
    return 0;
}

unsigned FileGetAttributes(const char* path, unsigned& attributes) {
    attributes = 0xFFFFFFFFu;
    if (path == nullptr) return EINVAL;
    struct stat st;
    if (::stat(path, &st) != 0) return LastErrno();
    attributes = AttributesFromMode(st.st_mode);
    return 0;
}

// The search state: the open directory and how many of the two dot entries are still to come.
struct DirSearch {
    DIR* dir = nullptr;
    int dotsDelivered = 0;
};

namespace {

void FillEntry(const char* name, const StatInfo& info, DirEntry& entry) {
    entry.name = name;
    entry.size = S_ISDIR(info.mode) ? 0 : info.size;
    entry.times = info.times;
    entry.attributes = AttributesFromMode(info.mode);
}

}  // namespace

unsigned DirSearchOpen(const char* dir, DirSearch*& out, DirEntry& first) {
    out = nullptr;
    if (dir == nullptr) return EINVAL;
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return LastErrno();
    StatInfo info;
    unsigned err = StatAt(fd, "", AT_EMPTY_PATH, info);
    if (err != 0) {
        CloseQuietly(fd);
        return err;
    }
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        err = LastErrno();
        CloseQuietly(fd);
        return err;
    }
    auto* search = new (std::nothrow) DirSearch;
    if (search == nullptr) {
        closedir(d);
        return ENOMEM;
    }
    search->dir = d;
    search->dotsDelivered = 1;
    FillEntry(".", info, first);
    out = search;
    return 0;
}

unsigned DirSearchNext(DirSearch* search, DirEntry& entry) {
    if (search == nullptr || search->dir == nullptr) return EBADF;
    const int fd = dirfd(search->dir);
    if (search->dotsDelivered < 2) {
        search->dotsDelivered = 2;
        StatInfo info;
        if (StatAt(fd, "..", 0, info) != 0) info.mode = S_IFDIR;  // the parent is a directory even unreadable
        FillEntry("..", info, entry);
        return 0;
    }
    for (;;) {
        errno = 0;
        struct dirent* de = readdir(search->dir);
        if (de == nullptr) return errno != 0 ? LastErrno() : os::ErrorNoMoreFiles;
        const char* name = de->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        StatInfo info;
        unsigned err = StatAt(fd, name, 0, info);
        if (err == ENOENT) err = StatAt(fd, name, AT_SYMLINK_NOFOLLOW, info);  // a dangling link
        if (err == ENOENT) continue;                                           // removed meanwhile
        if (err != 0) {
            // The entry exists but cannot be examined: it is still listed, with what the directory says.
            info = StatInfo{};
            info.mode = de->d_type == DT_DIR ? S_IFDIR : S_IFREG;
        }
        FillEntry(name, info, entry);
        return 0;
    }
}

void DirSearchClose(DirSearch* search) {
    if (search == nullptr) return;
    if (search->dir != nullptr) closedir(search->dir);
    delete search;
}

}  // namespace plat

namespace os {

// A sharing conflict is reported as "device or resource busy"; a lock conflict as the system's own
// "resource temporarily unavailable".
const unsigned ErrorSharingViolation = EBUSY;
const unsigned ErrorLockViolation = EAGAIN;
const unsigned ErrorNotEnoughMemory = ENOMEM;

bool IsErrorSharingViolation(unsigned code) noexcept {
    return code == ErrorSharingViolation;
}
bool IsErrorLockViolation(unsigned code) noexcept {
    return code == ErrorLockViolation;
}

}  // namespace os
