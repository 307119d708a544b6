// Compiled into the fuzz targets and benchmarks: the process environment's debug log keeps nothing, so
// millions of rejected inputs neither slow the run down nor fill the disk with log files.
#include <memory>

#include "SimpleDebugLog.h"
#include "log/Environment.h"

namespace {

[[maybe_unused]] const bool g_installed = (SetEnvironmentDebugLogFactory(&CreateSimpleDebugLog), true);

}  // namespace
