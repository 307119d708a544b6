// Opening the debug log's files: write access for this open alone, no symbolic link followed at the
// last component, never inherited by child processes. The debug log writer uses it; the returned handle
// is written, sought, flushed and closed with the file functions of platform/File.h.
#pragma once

#include "platform/File.h"

namespace plat {

// Opens a log file for appending. With createNew the name must not exist yet (os::ErrorAlreadyExists);
// otherwise an existing file is opened and a missing one created. Anything other than a plain file (a
// symbolic link, a folder, a pipe) is refused. The open holds an exclusive whole-file lock, so a second
// writer of the same file, in this process or another, is refused with os::ErrorSharingViolation while
// readers stay welcome.
unsigned LogFileOpen(const char* path, bool createNew, FileHandle& out);

}  // namespace plat
