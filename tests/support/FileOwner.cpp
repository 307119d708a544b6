// The owner helpers of FileOwner.h: lchown on POSIX, nothing on Windows.
#include "support/FileOwner.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace testsupport {

#if defined(_WIN32)

bool CanChangeOwner() {
    return false;
}

bool ChangeOwner(const std::filesystem::path&, unsigned) {
    return false;
}

std::string UserIdText() {
    return std::string();
}

#else

bool CanChangeOwner() {
    return ::geteuid() == 0;
}

bool ChangeOwner(const std::filesystem::path& path, unsigned id) {
    return ::lchown(path.c_str(), static_cast<uid_t>(id), static_cast<gid_t>(id)) == 0;
}

std::string UserIdText() {
    return std::to_string(static_cast<unsigned long>(::geteuid()));
}

#endif

}  // namespace testsupport
