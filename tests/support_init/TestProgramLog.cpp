// Compiled into every test program: the process environment's debug log writes each record on the
// calling thread, so a test sees a log line (through its sink) as soon as the call that wrote it returns.
// The records still go to log files, in the folder "subm-test-logs" of the temporary folder.
#include <memory>

#include "core/OsUtils.h"
#include "core/fsapi.h"
#include "log/DebugLogSettings.h"
#include "log/Environment.h"

namespace {

std::shared_ptr<IDebugLog> MakeTestProgramLog() {
    DebugLogSettings settings;
    settings.synchronous = true;
    settings.folderPath = os::GetTempDir() + L"subm-test-logs";
    (void)fs::GetFS()->CreateDirectory(settings.folderPath.c_str());  // an existing folder is fine
    return CreateDebugLog(settings);
}

[[maybe_unused]] const bool g_installed = (SetEnvironmentDebugLogFactory(&MakeTestProgramLog), true);

}  // namespace
