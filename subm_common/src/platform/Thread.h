// Thread ids and scheduling priorities of the platform layer: the system ids of the calling thread and
// process, thread priority levels and the process priority. Used by the core thread functions
// (core/Threads.h) and the debug log.
#pragma once

#include <cstdint>

namespace plat {

// Scheduling levels of a thread, lowest to highest. Normal and the levels around it are relative to the
// process's own priority. TimeCritical is the top of the system's ordinary scheduling, as the
// time-critical level of a Windows process of normal class is: on Linux the normal policy at nice -20,
// which the system refuses to an unprivileged process. Real-time scheduling (a fixed-priority policy)
// is not used for a thread: its threads keep to the CPU they last ran on, so each hand-over between
// the library's threads would wake another CPU, and a request's round trip on a quiet machine took
// longer than at normal priority.
enum class ThreadPriority { Idle, Lowest, BelowNormal, Normal, AboveNormal, Highest, TimeCritical };

// Scheduling classes of the process.
enum class ProcessPriority { Normal, High, RealTime };

// The system's id of the calling thread.
unsigned CurrentThreadId() noexcept;
// The system's id of the calling process: on POSIX a process made by fork() has another one than its
// parent. Safe in a signal handler.
unsigned CurrentProcessId() noexcept;

// Sets the priority of the thread with the given system id (as CurrentThreadId gives it). Returns 0 on
// success, otherwise the system error code; the thread then keeps its previous priority.
unsigned SetThreadPriority(unsigned threadId, ThreadPriority priority) noexcept;
unsigned SetCurrentThreadPriority(ThreadPriority priority) noexcept;

// The scheduling the system reports for the calling thread: whether it runs at the time-critical level
// or above (Linux: nice -20 under the normal policy, or a real-time policy; Windows: the time-critical
// level or above) and the system's own priority number (Linux: the nice value under the normal policy,
// or the real-time priority; Windows: the thread's priority level). Returns 0, or the system error code.
unsigned GetCurrentThreadScheduling(bool& timeCritical, int& priority) noexcept;

// Gives up (keep false) or takes back (keep true) the calling thread's right to raise scheduling
// priorities beyond what the process's limits allow; threads it starts afterwards inherit its state.
// Linux: the CAP_SYS_NICE capability of the thread's effective set, taken back from its permitted set;
// a thread whose permitted set lacks it has nothing to give up or take back, and a process whose
// limits allow the time-critical level (RLIMIT_NICE) keeps that. Windows: not supported (any thread
// may ask for the time-critical level there). Lets one process compare time-critical and normal
// scheduling side by side. Returns 0, or the system error code.
unsigned SetPriorityRight(bool keep) noexcept;

// Confines the calling thread to the CPUs whose bits are set (bit i: CPU i, the first 64 CPUs).
// On Linux threads it starts afterwards inherit the set; on Windows they do not. Returns 0, or the
// system error code.
unsigned SetCurrentThreadCpus(uint64_t cpus) noexcept;
// The CPUs the calling thread may run on (bit i: CPU i, the first 64); 0 when it cannot be read.
uint64_t GetCurrentThreadCpus() noexcept;

// The process priority: applied to the process's main thread, from which threads it starts later
// inherit. Returns 0 on success, otherwise the system error code.
unsigned SetProcessPriority(ProcessPriority priority) noexcept;
ProcessPriority GetProcessPriority() noexcept;

}  // namespace plat
