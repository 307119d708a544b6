// POSIX backend of work items: one detached thread per item.
#include "platform/WorkItem.h"

#include <errno.h>
#include <pthread.h>

#include <new>

namespace {

// Starts a caller's routine on a new detached thread, passing routine and context in a heap record
// that the new thread frees, or RunDetached itself when no thread started.
struct WorkRecord {
    plat::WorkRoutine routine;
    void* context;
};

void* WorkThread(void* arg) {
    WorkRecord* record = static_cast<WorkRecord*>(arg);
    // Copied and freed before the routine runs, so nothing leaks even if the routine leaves
    // through pthread_exit.
    const WorkRecord work = *record;
    delete record;
    work.routine(work.context);
    return nullptr;
}

}  // namespace

namespace plat {

bool RunDetached(WorkRoutine routine, void* context) noexcept {
    if (routine == nullptr) {
        errno = EINVAL;
        return false;
    }
    WorkRecord* record = new (std::nothrow) WorkRecord{routine, context};
    if (record == nullptr) {
        errno = ENOMEM;
        return false;
    }
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (rc == 0) rc = pthread_create(&thread, &attr, &WorkThread, record);
        pthread_attr_destroy(&attr);
    }
    // After a successful pthread_create the record belongs to the new thread and may already be
    // gone, so it is deleted only on failure.
    if (rc != 0) {
        delete record;
        // The pthread calls return their error instead of setting errno; stored after the delete,
        // which could change errno.
        errno = rc;
        return false;
    }
    return true;
}

}  // namespace plat
