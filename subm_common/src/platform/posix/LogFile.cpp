// LogFileOpen on POSIX: openat(2) with O_NOFOLLOW, O_CLOEXEC and O_APPEND, a check that the result is a
// plain file, and an open-file-description lock that stands for the denial of other writers. A held log
// folder is a descriptor opened with O_DIRECTORY|O_NOFOLLOW; its files are reached with the *at calls. Compression is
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
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/SysError.h"

namespace plat {

struct LogFolder {
    int fd = -1;
};

namespace {

// Opens a log file relative to dirFd (AT_FDCWD: the current folder) for LogFileOpen.
unsigned OpenLogAt(int dirFd, const char* name, bool createNew, FileHandle& out) {
    out = kInvalidFile;
    if (name == nullptr || *name == '\0') return ENOENT;
    // O_NONBLOCK keeps a pipe planted under the name from blocking the open; it is cleared below.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    if (createNew) flags |= O_EXCL;
    int fd;
    do {
        fd = ::openat(dirFd, name, flags, 0644);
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

// What LogFolderOpen refuses in the folder it opened: anything but a folder of this process's effective
// user that neither group nor others may write.
LogFolderRefusal CheckFolder(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return LogFolderRefusal::NotAFolder;
    if (st.st_uid != ::geteuid()) return LogFolderRefusal::OtherOwner;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return LogFolderRefusal::OthersMayWrite;
    return LogFolderRefusal::None;
}

// A name inside a held folder: one component, never "." or "..".
bool IsPlainName(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    if (std::strchr(name, '/') != nullptr) return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

}  // namespace

unsigned LogFileOpen(const char* path, bool createNew, FileHandle& out) {
    return OpenLogAt(AT_FDCWD, path, createNew, out);
}

unsigned LogFileOpen(LogFolder* folder, const char* name, bool createNew, FileHandle& out) {
    out = kInvalidFile;
    if (folder == nullptr) return EBADF;
    if (!IsPlainName(name)) return EINVAL;
    return OpenLogAt(folder->fd, name, createNew, out);
}

unsigned LogFolderOpen(const char* path, LogFolder*& out, LogFolderRefusal& refusal) {
    out = nullptr;
    refusal = LogFolderRefusal::None;
    if (path == nullptr || *path == '\0') return ENOENT;
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        // ELOOP: a symbolic link at the last component. ENOTDIR: something else than a folder, or a link
        // (some systems answer a link with O_DIRECTORY this way); lstat tells the two apart. EACCES: a
        // folder this user may not read, most often another user's: lstat tells whose.
        if (err == ELOOP || err == ENOTDIR) {
            struct stat lst {};
            if (err == ELOOP || (::lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode))) {
                refusal = LogFolderRefusal::Link;
                return os::ErrorAccessDenied;
            }
            refusal = LogFolderRefusal::NotAFolder;
        } else if (err == EACCES || err == EPERM) {
            struct stat lst {};
            const bool other = ::lstat(path, &lst) == 0 && lst.st_uid != ::geteuid();
            refusal = other ? LogFolderRefusal::OtherOwner : LogFolderRefusal::NoAccess;
        }
        return static_cast<unsigned>(err);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const unsigned err = static_cast<unsigned>(errno);
        ::close(fd);
        return err;
    }
    refusal = CheckFolder(st);
    if (refusal != LogFolderRefusal::None) {
        ::close(fd);
        return refusal == LogFolderRefusal::NotAFolder ? ENOTDIR : os::ErrorAccessDenied;
    }
    out = new (std::nothrow) LogFolder;
    if (out == nullptr) {
        ::close(fd);
        return ENOMEM;
    }
    out->fd = fd;
    return 0;
}

unsigned LogFolderRecheck(LogFolder* folder, const char* path, LogFolderStanding& standing,
                          LogFolderRefusal& refusal) {
    standing = LogFolderStanding::Moved;
    refusal = LogFolderRefusal::None;
    if (folder == nullptr) return EBADF;
    struct stat held {};
    if (fstat(folder->fd, &held) != 0) return static_cast<unsigned>(errno);
    // The name is looked at without following a link: a link put in the folder's place is another
    // object, whatever it points to.
    struct stat named {};
    if (path == nullptr || *path == '\0' || ::lstat(path, &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino)
        return 0;
    refusal = CheckFolder(held);
    standing = refusal == LogFolderRefusal::None ? LogFolderStanding::Kept : LogFolderStanding::Refused;
    return 0;
}

void LogFolderClose(LogFolder* folder) {
    if (folder == nullptr) return;
    ::close(folder->fd);
    delete folder;
}

unsigned LogFolderMake(const char* path) {
    if (path == nullptr || *path == '\0') return ENOENT;
    // The mode is asked for whole (a umask may only take bits away); a folder already there keeps its
    // own and is checked when it is opened.
    if (::mkdir(path, 0700) != 0) return static_cast<unsigned>(errno);
    return 0;
}

unsigned LogFolderList(LogFolder* folder, std::vector<LogFolderFile>& out) {
    out.clear();
    if (folder == nullptr) return EBADF;
    // The directory stream takes its descriptor; the folder keeps its own, and the stream reads from
    // the start.
    const int fd = fcntl(folder->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return static_cast<unsigned>(errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const unsigned err = static_cast<unsigned>(errno);
        ::close(fd);
        return err;
    }
    ::rewinddir(dir);
    unsigned err = 0;
    try {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                err = static_cast<unsigned>(errno);
                break;
            }
            if (!IsPlainName(entry->d_name)) continue;
            struct stat st {};
            // Entries that vanished since they were read are left out, and so is anything but a plain file.
            if (::fstatat(folder->fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            LogFolderFile file;
            file.name = entry->d_name;
            file.size = static_cast<uint64_t>(st.st_size);
            out.push_back(std::move(file));
        }
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    ::closedir(dir);
    return err;
}

unsigned LogFileDelete(LogFolder* folder, const char* name) {
    if (folder == nullptr) return EBADF;
    if (!IsPlainName(name)) return EINVAL;
    // Without AT_REMOVEDIR a folder is refused; a link is removed itself, never what it points to.
    if (::unlinkat(folder->fd, name, 0) != 0) return static_cast<unsigned>(errno);
    return 0;
}

unsigned FolderOthersMayWrite(const char* path, bool& others) {
    others = false;
    if (path == nullptr || *path == '\0') return ENOENT;
    struct stat st {};
    if (::stat(path, &st) != 0) return static_cast<unsigned>(errno);
    others = (st.st_mode & S_IWOTH) != 0;
    return 0;
}

std::string EffectiveUserIdText() {
    return std::to_string(static_cast<unsigned long>(::geteuid()));
}

void WriteStandardError(const char* text, size_t len) {
    while (text != nullptr && len != 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

#if defined(__linux__) && defined(FS_IOC_GETFLAGS) && defined(FS_COMPR_FL)

namespace {

// Opens an existing plain file, relative to dirFd, for the inode flags requests; 0 or the system's error
// code.
unsigned OpenForFlags(int dirFd, const char* path, int& out) {
    out = -1;
    if (path == nullptr || *path == '\0') return ENOENT;
    int fd;
    do {
        fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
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

namespace {

unsigned SetCompressionAt(int dirFd, const char* path, bool on) {
    int fd = -1;
    if (const unsigned err = OpenForFlags(dirFd, path, fd)) return err;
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

unsigned GetCompressionAt(int dirFd, const char* path, bool& on) {
    on = false;
    int fd = -1;
    if (const unsigned err = OpenForFlags(dirFd, path, fd)) return err;
    int flags = 0;
    // A file system without inode flags answers ENOTTY or EOPNOTSUPP.
    const unsigned err = ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ? static_cast<unsigned>(errno) : 0;
    ::close(fd);
    if (err == 0) on = (flags & FS_COMPR_FL) != 0;
    return err;
}

}  // namespace

unsigned LogFileSetCompression(const char* path, bool on) {
    return SetCompressionAt(AT_FDCWD, path, on);
}

unsigned LogFileGetCompression(const char* path, bool& on) {
    return GetCompressionAt(AT_FDCWD, path, on);
}

unsigned LogFileSetCompression(LogFolder* folder, const char* name, bool on) {
    if (folder == nullptr) return EBADF;
    if (!IsPlainName(name)) return EINVAL;
    return SetCompressionAt(folder->fd, name, on);
}

unsigned LogFileGetCompression(LogFolder* folder, const char* name, bool& on) {
    on = false;
    if (folder == nullptr) return EBADF;
    if (!IsPlainName(name)) return EINVAL;
    return GetCompressionAt(folder->fd, name, on);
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

unsigned LogFileSetCompression(LogFolder* folder, const char* name, bool) {
    if (folder == nullptr) return EBADF;
    if (!IsPlainName(name)) return EINVAL;
    return os::ErrorNotSupported;
}

unsigned LogFileGetCompression(LogFolder* folder, const char* name, bool& on) {
    on = false;
    if (folder == nullptr) return EBADF;
    if (!IsPlainName(name)) return EINVAL;
    return os::ErrorNotSupported;
}

#endif

}  // namespace plat
