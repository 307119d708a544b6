// LogFileOpen on POSIX: open(2) with O_NOFOLLOW, O_CLOEXEC and O_APPEND, a check that the result is a plain
// file, and an open-file-description lock that stands for the denial of other writers. Compression is
// the file system's own per-file compression flag where it has one (the inode flags request).
#include "platform/LogFile.h"

#include <fcntl.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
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

unsigned LogFileSetCompression(const char* path, bool on) {
    if (path == nullptr || *path == '\0') return ENOENT;
#if defined(__linux__) && defined(FS_IOC_GETFLAGS) && defined(FS_COMPR_FL)
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return static_cast<unsigned>(errno);
    unsigned err = 0;
    struct stat st {};
    // The flags request takes an int, whatever its name says.
    int flags = 0;
    if (fstat(fd, &st) != 0) {
        err = static_cast<unsigned>(errno);
    } else if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        // A file system without inode flags answers ENOTTY or EOPNOTSUPP.
        err = static_cast<unsigned>(errno);
    } else {
        const int wanted = on ? (flags | FS_COMPR_FL) : (flags & ~FS_COMPR_FL);
        if (wanted != flags && ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) err = static_cast<unsigned>(errno);
    }
    ::close(fd);
    return err;
#else
    (void)on;
    return os::ErrorNotSupported;
#endif
}

}  // namespace plat
