// POSIX backend of the temporary folder.
#include "platform/TempDir.h"

#include <stdlib.h>

namespace plat {

std::string TempDir() {
    const char* dir = getenv("TMPDIR");
    std::string path = (dir != nullptr && dir[0] == '/') ? std::string(dir) : std::string("/tmp");
    if (path.back() != '/') path.push_back('/');
    return path;
}

}  // namespace plat
