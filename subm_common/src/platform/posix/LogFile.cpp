// LogFileOpen on POSIX: open(2) with O_NOFOLLOW, O_CLOEXEC and O_APPEND, a check that the result is a plain
// file, and an open-file-description lock that stands for the denial of other writers. Compression is
// the inode's compression flag (the inode flags request), on a file system that compresses what the
// flag marks.
#include "platform/LogFile.h"

#include <fcntl.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SysError.h"

namespace plat {

unsigned LogFileOpen(const char* path, bool createNew, FileHandle& out) {
    out = kInvalidFile;
    if (path == nullptr || *path == '\0') return ENOENT;
    // O_NONBLOCK keeps a pipe planted under the name from blocking the open; it is cleared below.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    if (createNew) flags |= O_EXCL;
    int fd;
    do {
        fd = ::open(path, flags, 0644);
    } while (fd < 0 && errno == EINTR);
    // A symbolic link at the last component fails with ELOOP: it is refused like any non-file.
    if (fd < 0) return static_cast<unsigned>(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const unsigned err = static_cast<unsigned>(errno);
        ::close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    const unsigned locked = FileLock(fd, true, false);
    if (locked != 0) {
        ::close(fd);
        return os::IsErrorLockViolation(locked) ? os::ErrorSharingViolation : locked;
    }
    out = fd;
    return 0;
}

#if defined(__linux__) && defined(FS_IOC_GETFLAGS) && defined(FS_COMPR_FL)

namespace {

// Opens an existing plain file for the inode flags requests; 0 or the system's error code.
unsigned OpenForFlags(const char* path, int& out) {
    out = -1;
    if (path == nullptr || *path == '\0') return ENOENT;
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return static_cast<unsigned>(errno);
    struct stat st {};
    unsigned err = 0;
    if (fstat(fd, &st) != 0)
        err = static_cast<unsigned>(errno);
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (err != 0) {
        ::close(fd);
        return err;
    }
    out = fd;
    return 0;
}

// Whether the file system under fd compresses the data of a file whose compression flag is set. Other
// file systems that have inode flags (ext2/3/4 among them) keep the flag as set but store the data as it
// is, so for them compression is not supported.
unsigned CheckCompresses(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return static_cast<unsigned>(errno);
    return static_cast<unsigned long>(fs.f_type) == BTRFS_SUPER_MAGIC ? 0 : os::ErrorNotSupported;
}

}  // namespace

unsigned LogFileSetCompression(const char* path, bool on) {
    int fd = -1;
    if (const unsigned err = OpenForFlags(path, fd)) return err;
    // The flags request takes an int, whatever its name says.
    int flags = 0;
    unsigned err = CheckCompresses(fd);
    if (err == 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        err = static_cast<unsigned>(errno);
    } else if (err == 0) {
        const int wanted = on ? (flags | FS_COMPR_FL) : (flags & ~FS_COMPR_FL);
        if (wanted != flags && ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) err = static_cast<unsigned>(errno);
    }
    ::close(fd);
    return err;
}

unsigned LogFileGetCompression(const char* path, bool& on) {
    on = false;
    int fd = -1;
    if (const unsigned err = OpenForFlags(path, fd)) return err;
    int flags = 0;
    // A file system without inode flags answers ENOTTY or EOPNOTSUPP.
    const unsigned err = ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ? static_cast<unsigned>(errno) : 0;
    ::close(fd);
    if (err == 0) on = (flags & FS_COMPR_FL) != 0;
    return err;
}

#else

unsigned LogFileSetCompression(const char* path, bool) {
    if (path == nullptr || *path == '\0') return ENOENT;
    return os::ErrorNotSupported;
}

unsigned LogFileGetCompression(const char* path, bool& on) {
    on = false;
    if (path == nullptr || *path == '\0') return ENOENT;
    return os::ErrorNotSupported;
}

#endif

}  // namespace plat
