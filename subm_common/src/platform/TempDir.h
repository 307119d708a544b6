// The system's temporary folder, for the debug log's default log folder (via os::GetTempDir).
#pragma once

#include <string>

namespace plat {

// The temporary folder (UTF-8) with a trailing "/": the folder named by TMPDIR when it is set to an
// absolute path, else "/tmp/".
std::string TempDir();

}  // namespace plat
