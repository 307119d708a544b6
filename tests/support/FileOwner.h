// Users and owners of files for the tests that plant folders of another user: whether this process may
// give a file away (POSIX root), and doing so. Windows has no numeric owners: nothing is possible there.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Whether this process may change the owner of a file to another user (POSIX, effective user root).
bool CanChangeOwner();
// Gives the file or folder at path (not a link's target) to the user and group with the numeric id;
// false when it could not.
bool ChangeOwner(const std::filesystem::path& path, unsigned id);
// This process's effective user id as decimal text; empty on Windows.
std::string UserIdText();

}  // namespace testsupport
