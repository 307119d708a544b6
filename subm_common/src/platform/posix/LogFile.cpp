// LogFileOpen on POSIX: open(2) with O_NOFOLLOW, O_CLOEXEC and O_APPEND, a check that the result is a plain
// file, and an open-file-description lock that stands for the denial of other writers.
#include "platform/LogFile.h"

#include <fcntl.h>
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

}  // namespace plat
