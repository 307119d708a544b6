// Win32 backend of thread ids and priorities: the system's thread priority levels (SetThreadPriority)
// and priority classes (SetPriorityClass). Time-critical is a level an unprivileged process may use.
#include "platform/Thread.h"

#include "platform/win32/WinText.h"

namespace plat {
namespace {

int LevelOf(ThreadPriority priority) noexcept {
    switch (priority) {
        case ThreadPriority::Idle:
            return THREAD_PRIORITY_IDLE;
        case ThreadPriority::Lowest:
            return THREAD_PRIORITY_LOWEST;
        case ThreadPriority::BelowNormal:
            return THREAD_PRIORITY_BELOW_NORMAL;
        case ThreadPriority::Normal:
            return THREAD_PRIORITY_NORMAL;
        case ThreadPriority::AboveNormal:
            return THREAD_PRIORITY_ABOVE_NORMAL;
        case ThreadPriority::Highest:
            return THREAD_PRIORITY_HIGHEST;
        case ThreadPriority::TimeCritical:
            return THREAD_PRIORITY_TIME_CRITICAL;
    }
    return THREAD_PRIORITY_ERROR_RETURN;
}

}  // namespace

unsigned CurrentThreadId() noexcept {
    return static_cast<unsigned>(GetCurrentThreadId());
}

unsigned CurrentProcessId() noexcept {
    return static_cast<unsigned>(GetCurrentProcessId());
}

unsigned SetThreadPriority(unsigned threadId, ThreadPriority priority) noexcept {
    const int level = LevelOf(priority);
    if (level == THREAD_PRIORITY_ERROR_RETURN) return ERROR_INVALID_PARAMETER;
    if (threadId == GetCurrentThreadId()) {
        return ::SetThreadPriority(GetCurrentThread(), level) ? 0 : static_cast<unsigned>(GetLastError());
    }
    // The full set-information right: the limited one is refused for a priority change by some
    // implementations of the call, and a thread of this process grants either.
    HANDLE thread = OpenThread(THREAD_SET_INFORMATION, FALSE, threadId);
    if (thread == nullptr) return static_cast<unsigned>(GetLastError());
    unsigned err = 0;
    if (!::SetThreadPriority(thread, level)) err = static_cast<unsigned>(GetLastError());
    CloseHandle(thread);
    return err;
}

unsigned SetCurrentThreadPriority(ThreadPriority priority) noexcept {
    return SetThreadPriority(CurrentThreadId(), priority);
}

unsigned SetProcessPriority(ProcessPriority priority) noexcept {
    DWORD cls = NORMAL_PRIORITY_CLASS;
    switch (priority) {
        case ProcessPriority::Normal:
            cls = NORMAL_PRIORITY_CLASS;
            break;
        case ProcessPriority::High:
            cls = HIGH_PRIORITY_CLASS;
            break;
        case ProcessPriority::RealTime:
            // Without the privilege for it the system grants the high class instead, without an error.
            cls = REALTIME_PRIORITY_CLASS;
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    return SetPriorityClass(GetCurrentProcess(), cls) ? 0 : static_cast<unsigned>(GetLastError());
}

ProcessPriority GetProcessPriority() noexcept {
    switch (GetPriorityClass(GetCurrentProcess())) {
        case REALTIME_PRIORITY_CLASS:
            return ProcessPriority::RealTime;
        case HIGH_PRIORITY_CLASS:
        case ABOVE_NORMAL_PRIORITY_CLASS:
            return ProcessPriority::High;
        default:
            return ProcessPriority::Normal;
    }
}

unsigned GetCurrentThreadScheduling(bool& timeCritical, int& priority) noexcept {
    timeCritical = false;
    priority = 0;
    const int level = GetThreadPriority(GetCurrentThread());
    if (level == THREAD_PRIORITY_ERROR_RETURN) return static_cast<unsigned>(GetLastError());
    timeCritical = level >= THREAD_PRIORITY_TIME_CRITICAL;
    priority = level;
    return 0;
}

unsigned SetPriorityRight(bool keep) noexcept {
    (void)keep;
    return ERROR_NOT_SUPPORTED;
}

unsigned SetCurrentThreadCpus(uint64_t cpus) noexcept {
    if (SetThreadAffinityMask(GetCurrentThread(), static_cast<DWORD_PTR>(cpus)) == 0)
        return static_cast<unsigned>(GetLastError());
    return 0;
}

uint64_t GetCurrentThreadCpus() noexcept {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
    // The thread's own mask is read by setting it: set the process's and put the old one back.
    const DWORD_PTR old = SetThreadAffinityMask(GetCurrentThread(), process);
    if (old == 0) return static_cast<uint64_t>(process);
    SetThreadAffinityMask(GetCurrentThread(), old);
    return static_cast<uint64_t>(old);
}

}  // namespace plat
