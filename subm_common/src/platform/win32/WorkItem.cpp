// Win32 backend of work items: the system thread pool, as a long-running item so that the pool gives
// it a thread of its own rather than holding up short items.
#include "platform/WorkItem.h"

#include <new>

#include "platform/win32/WinText.h"

namespace {

struct WorkRecord {
    plat::WorkRoutine routine;
    void* context;
};

DWORD WINAPI WorkTrampoline(void* arg) {
    WorkRecord* record = static_cast<WorkRecord*>(arg);
    const WorkRecord work = *record;
    delete record;
    return static_cast<DWORD>(work.routine(work.context));
}

}  // namespace

namespace plat {

bool RunDetached(WorkRoutine routine, void* context) noexcept {
    if (routine == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    WorkRecord* record = new (std::nothrow) WorkRecord{routine, context};
    if (record == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (!QueueUserWorkItem(&WorkTrampoline, record, WT_EXECUTELONGFUNCTION)) {
        const DWORD err = GetLastError();
        delete record;
        SetLastError(err);
        return false;
    }
    return true;
}

}  // namespace plat
