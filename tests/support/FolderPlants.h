// What the log folder's tests plant where a log folder should be: a link to another folder (a symbolic
// link on POSIX, a junction on Windows), and files of another user (POSIX root only: Windows has no
// numeric owners).
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Makes link a link to the folder target: a symbolic link on POSIX, a junction (a mount-point reparse
// point) on Windows, and under Wine, which makes no junctions, a symbolic link of the host system (which
// Wine shows as a reparse point by name); false when none could be made.
bool MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link);

// Whether this process may change the owner of a file to another user (POSIX, effective user root).
bool CanChangeOwner();
// Gives the file or folder at path (not a link's target) to the user and group with the numeric id;
// false when it could not.
bool ChangeOwner(const std::filesystem::path& path, unsigned id);
// This process's effective user id as decimal text; empty on Windows.
std::string UserIdText();

// Whether the tests run under Wine rather than Windows itself; false on POSIX.
bool RunningUnderWine();

// Under Wine, removes the host system's symbolic links in the tree at path (Wine's own removal follows
// them to what they point to); nothing elsewhere.
void RemoveHostLinks(const std::filesystem::path& path);

// Moves the file, folder or link at from to the name to (a link as itself, under Wine too); false when
// it could not.
bool MovePlant(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a named pipe (a fifo) at path (POSIX); false where it could not, and always on Windows.
bool MakeFifo(const std::filesystem::path& path);

// While it lives, the process acts as the user and group with the numeric id (its effective ids), and
// then as itself again (POSIX, effective user root; `acting` says whether it could).
class ActingAsUser {
public:
    explicit ActingAsUser(unsigned id);
    ~ActingAsUser();
    ActingAsUser(const ActingAsUser&) = delete;
    ActingAsUser& operator=(const ActingAsUser&) = delete;
    bool acting = false;
};

}  // namespace testsupport
