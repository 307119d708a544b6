// The debug log's files and folder: opening files with write access for this open alone, no symbolic
// link followed at the last component, never inherited by child processes; holding the checked log
// folder and opening, listing, deleting and compressing its files through it; compressing the files
// that are no longer written. The debug log writer and its retention use these; the returned handle is
// written, sought, flushed and closed with the file functions of platform/File.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/File.h"

namespace plat {

// Opens a log file for appending. With createNew the name must not exist yet (os::ErrorAlreadyExists);
// otherwise an existing file is opened and a missing one created. Anything other than a plain file (a
// symbolic link, a folder, a pipe) is refused. The open holds an exclusive whole-file lock, so a second
// writer of the same file, in this process or another, is refused with os::ErrorSharingViolation while
// readers stay welcome.
unsigned LogFileOpen(const char* path, bool createNew, FileHandle& out);

// Switches the file system's own compression of an existing, closed file on or off. Returns 0 or the
// system's error code (a file system that does not compress single files, a file open elsewhere, a
// missing file); a failure changes nothing. A file system that keeps a file's compression mark without
// compressing its data answers os::ErrorNotSupported.
unsigned LogFileSetCompression(const char* path, bool on);

// Reads back whether the file system keeps the file marked as compressed: the file's compressed
// attribute, or the inode's compression flag. Returns 0 or the system's error code (on a failure `on`
// is false).
unsigned LogFileGetCompression(const char* path, bool& on);

// A log folder held open: the files opened, listed, deleted and compressed through it are those of the
// folder that was checked when it was opened, whatever is put under its name afterwards.
struct LogFolder;

// Why LogFolderOpen refused a folder that is there.
enum class LogFolderRefusal {
    None,
    Link,            // a symbolic link (POSIX) or any reparse point: a junction, a link (Windows)
    NotAFolder,      // a plain file, a device, ...
    OtherOwner,      // owned by another user (POSIX)
    OthersMayWrite,  // group or others may write it (POSIX)
    NoAccess,        // there, but this user may not open it
};

// Opens the folder at path without following a link at its last component, and checks what it opened:
// a folder, and on POSIX one owned by this process's effective user that neither group nor others may
// write. A refused folder gives an error with `refusal` saying why (a link, another owner, others' write
// access, no access: os::ErrorAccessDenied; not a folder: the system's "not a directory" error); a
// folder that is not there gives the system's not-found error (refusal None). The handle is not
// inherited by child processes.
unsigned LogFolderOpen(const char* path, LogFolder*& out, LogFolderRefusal& refusal);
void LogFolderClose(LogFolder* folder);

// What a held folder has become since it was opened.
enum class LogFolderStanding {
    Kept,     // still the object under its name, and it still passes LogFolderOpen's checks
    Moved,    // its name holds another object, or nothing: the folder was moved away or removed
    Refused,  // still under its name, but it no longer passes the checks (`refusal` says why)
};
// Checks a held folder again against path, the name it was opened by: the object under the name (links
// not followed) must be the held folder itself (on POSIX the same device and inode, on Windows the same
// volume and file id), and the held folder must still pass LogFolderOpen's checks. Returns 0 with the
// standing, or the system's error code when the held folder itself cannot be examined.
unsigned LogFolderRecheck(LogFolder* folder, const char* path, LogFolderStanding& standing,
                          LogFolderRefusal& refusal);

// Makes one folder level, readable and writable by this process's user alone on POSIX (mode 0700; on
// Windows the parent's access rules apply). An existing name gives os::ErrorAlreadyExists.
unsigned LogFolderMake(const char* path);

// LogFileOpen for the file `name` (no separators) inside a held folder.
unsigned LogFileOpen(LogFolder* folder, const char* name, bool createNew, FileHandle& out);

// One plain file of a held folder.
struct LogFolderFile {
    std::string name;
    uint64_t size = 0;
};
// The plain files of a held folder, in the system's order; links and other entries are left out, as are
// entries that vanish while the folder is read.
unsigned LogFolderList(LogFolder* folder, std::vector<LogFolderFile>& out);

// Deletes the file `name` of a held folder; a link or a folder under that name is never followed nor
// removed.
unsigned LogFileDelete(LogFolder* folder, const char* name);

// LogFileSetCompression and LogFileGetCompression for the file `name` inside a held folder.
unsigned LogFileSetCompression(LogFolder* folder, const char* name, bool on);
unsigned LogFileGetCompression(LogFolder* folder, const char* name, bool& on);

// Whether group or others may write the folder at path (links followed). Windows, whose folders carry
// access lists instead, answers false.
unsigned FolderOthersMayWrite(const char* path, bool& others);

// This process's effective user id as decimal text; empty where users have no number (Windows).
std::string EffectiveUserIdText();

// Writes text to the process's standard error as it is; nothing when there is none.
void WriteStandardError(const char* text, size_t len);

}  // namespace plat
