// POSIX/Linux backend of thread ids and priorities. Thread levels use the normal policy with a nice
// value, set per thread by its kernel id: relative to the process's own, except the time-critical
// level, which is nice -20 whatever the process's. The real-time process class uses SCHED_FIFO.
#include "platform/Thread.h"

#include <errno.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace plat {
namespace {

// The process's nice value when first asked: the "normal" level of every thread.
int BaseNice() noexcept {
    static const int base = [] {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        return errno == 0 ? nice : 0;
    }();
    return base;
}

int ClampNice(int nice) noexcept {
    return nice < -20 ? -20 : (nice > 19 ? 19 : nice);
}

unsigned SetPolicy(pid_t tid, int policy, int priority) noexcept {
    sched_param param{};
    param.sched_priority = priority;
    if (sched_setscheduler(tid, policy, &param) != 0) return static_cast<unsigned>(errno);
    return 0;
}

// Normal policy with the given nice value; leaves a real-time or idle policy first.
unsigned SetNormal(pid_t tid, int nice) noexcept {
    const int policy = sched_getscheduler(tid);
    if (policy < 0) return static_cast<unsigned>(errno);
    if (policy != SCHED_OTHER) {
        if (const unsigned err = SetPolicy(tid, SCHED_OTHER, 0)) return err;
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), ClampNice(nice)) != 0) return static_cast<unsigned>(errno);
    return 0;
}

// The time-critical thread level: the top of the normal policy. It needs the right to raise priority
// (CAP_SYS_NICE, or a nice limit of 40), as real-time scheduling does, and keeps the normal policy's
// placement of a woken thread beside the thread that woke it.
constexpr int kTimeCriticalNice = -20;

// Real-time: the lowest FIFO priority, which already runs before every normal thread.
unsigned SetRealTime(pid_t tid) noexcept {
    const int priority = sched_get_priority_min(SCHED_FIFO);
    if (priority < 0) return static_cast<unsigned>(errno);
    return SetPolicy(tid, SCHED_FIFO, priority);
}

}  // namespace

// A thread's id is asked for on every socket pass and lock; it is read from the system once per
// thread. A child made by fork is a new thread with a new id: the forking thread's copy is dropped.
thread_local unsigned t_threadId = 0;

unsigned CurrentThreadId() noexcept {
    if (t_threadId == 0) {
        static const int registered = pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; });
        (void)registered;
        t_threadId = static_cast<unsigned>(gettid());
    }
    return t_threadId;
}

namespace {

// The process's id, kept so that asking costs no system call (the log asks on every line). A child
// made by fork() learns its own in the fork's child handler, registered when the library loads.
std::atomic<pid_t> g_processId{0};

void NoteProcessId() noexcept {
    g_processId.store(getpid(), std::memory_order_relaxed);
}

const int g_forkHandler = pthread_atfork(nullptr, nullptr, &NoteProcessId);

}  // namespace

unsigned CurrentProcessId() noexcept {
    (void)g_forkHandler;
    pid_t id = g_processId.load(std::memory_order_relaxed);
    if (id == 0) {
        id = getpid();
        g_processId.store(id, std::memory_order_relaxed);
    }
    return static_cast<unsigned>(id);
}

unsigned SetThreadPriority(unsigned threadId, ThreadPriority priority) noexcept {
    const pid_t tid = static_cast<pid_t>(threadId);
    const int base = BaseNice();
    switch (priority) {
        case ThreadPriority::Idle:
            return SetPolicy(tid, SCHED_IDLE, 0);
        case ThreadPriority::Lowest:
            return SetNormal(tid, base + 10);
        case ThreadPriority::BelowNormal:
            return SetNormal(tid, base + 5);
        case ThreadPriority::Normal:
            return SetNormal(tid, base);
        case ThreadPriority::AboveNormal:
            return SetNormal(tid, base - 5);
        case ThreadPriority::Highest:
            return SetNormal(tid, base - 10);
        case ThreadPriority::TimeCritical:
            return SetNormal(tid, kTimeCriticalNice);
    }
    return EINVAL;
}

unsigned SetCurrentThreadPriority(ThreadPriority priority) noexcept {
    return SetThreadPriority(CurrentThreadId(), priority);
}

unsigned SetProcessPriority(ProcessPriority priority) noexcept {
    const pid_t pid = getpid();
    const int base = BaseNice();
    switch (priority) {
        case ProcessPriority::Normal:
            return SetNormal(pid, base);
        case ProcessPriority::High:
            return SetNormal(pid, base - 10);
        case ProcessPriority::RealTime:
            return SetRealTime(pid);
    }
    return EINVAL;
}

ProcessPriority GetProcessPriority() noexcept {
    const pid_t pid = getpid();
    const int policy = sched_getscheduler(pid);
    if (policy == SCHED_FIFO || policy == SCHED_RR) return ProcessPriority::RealTime;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    if (errno == 0 && nice < BaseNice()) return ProcessPriority::High;
    return ProcessPriority::Normal;
}

unsigned GetCurrentThreadScheduling(bool& timeCritical, int& priority) noexcept {
    timeCritical = false;
    priority = 0;
    // Asked of the system for the calling thread: the thread library's own record of a thread's
    // policy is not updated by sched_setscheduler, with which priorities are set here, and a new
    // thread takes its creator's record over, stale or not.
    const int policy = sched_getscheduler(0);
    if (policy < 0) return static_cast<unsigned>(errno);
    sched_param param{};
    if (sched_getparam(0, &param) != 0) return static_cast<unsigned>(errno);
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        timeCritical = true;
        priority = param.sched_priority;
        return 0;
    }
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()));
    if (errno != 0) return static_cast<unsigned>(errno);
    timeCritical = policy == SCHED_OTHER && nice <= kTimeCriticalNice;
    priority = nice;
    return 0;
}

unsigned SetPriorityRight(bool keep) noexcept {
    // The capability calls act on the calling thread alone (pid 0), which is what is wanted here: the
    // C library's wrappers of other credential calls change every thread of the process.
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return static_cast<unsigned>(errno);
    constexpr unsigned word = CAP_SYS_NICE / 32;
    constexpr uint32_t bit = uint32_t{1} << (CAP_SYS_NICE % 32);
    if (keep)
        data[word].effective |= data[word].permitted & bit;
    else
        data[word].effective &= ~bit;
    if (syscall(SYS_capset, &header, data) != 0) return static_cast<unsigned>(errno);
    return 0;
}

unsigned SetCurrentThreadCpus(uint64_t cpus) noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned i = 0; i < 64; ++i)
        if (cpus & (uint64_t{1} << i)) CPU_SET(i, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) return static_cast<unsigned>(errno);
    return 0;
}

uint64_t GetCurrentThreadCpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    uint64_t cpus = 0;
    for (unsigned i = 0; i < 64; ++i)
        if (CPU_ISSET(i, &set)) cpus |= uint64_t{1} << i;
    return cpus;
}

}  // namespace plat
