// The debug log's files: opening them with write access for this open alone, no symbolic link followed
// at the last component, never inherited by child processes, and compressing the files that are no
// longer written. The debug log writer uses these; the returned handle is written, sought, flushed and
// closed with the file functions of platform/File.h.
#pragma once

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

}  // namespace plat
