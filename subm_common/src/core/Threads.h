// Threading primitives: the os thread functions, the restartable thread object os::MyThread, the named
// TracedMutex with its measuring TracedLock, the process-wide StaticMutexHolder that guards singleton
// creation, the non-blocking ConcurrentQueue and os::RunAsync. Used by the log, sockets and messaging.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/OsUtils.h"
#include "core/TimeUtils.h"

namespace os {

// Sleeps the given number of milliseconds; true.
bool Sleep(unsigned ms);
// The system's id of the calling thread.
unsigned GetCurrentThreadId();
// Level 0 normal, 1 highest, 2 time-critical (the top of ordinary scheduling; on Linux refused to an
// unprivileged process).
// Returns 0 on success, ErrorInvalidParameter for another level (nothing changes), otherwise the
// system's error code. The second argument is not used.
unsigned SetCurrentThreadPriority(unsigned level, unsigned reserved);
// Level 0 normal, 1 high, 2 real-time class for the process. Returns 0 on success,
// ErrorInvalidParameter for another level, the system's error code when the change is refused, and
// ErrorNotSupported when the class afterwards is not the one asked for.
unsigned SetProcessPriority(unsigned level);

// Marks the calling thread as one of the library's own (a service, worker, writer or work-item thread):
// such a thread never waits for room in the debug log's queue.
void MarkLibraryThread() noexcept;
bool IsLibraryThread() noexcept;

// A restartable thread: each Start runs Run once on a new thread. Exceptions of Run are recorded, never
// let through. Levels 0 (idle) to 6 (time-critical), 3 normal; other values count as normal.
class MyThread {
public:
    MyThread() = default;
    // Sets disabled, then waits for a run under way.
    virtual ~MyThread();
    MyThread(const MyThread&) = delete;
    MyThread& operator=(const MyThread&) = delete;

    virtual unsigned Run() = 0;

    // Stores the level and applies it at once to a thread that exists.
    void SetPriority(unsigned level);
    // Starts a run. When a run is starting, running or being joined: with waitMs 0 returns true without
    // starting anything; otherwise polls every waitMs ms until the object is idle, then starts. False
    // when disabled or when the thread cannot be created.
    bool Start(unsigned waitMs);
    // Waits, polling every pollMs ms, for the current run to end. It does not interrupt Run, which can
    // watch IsStopping(). Called on the object's own thread it returns at once: a thread never waits
    // for itself.
    void Join(unsigned pollMs);

    unsigned GetPriority() const noexcept { return priority_.load(); }
    bool IsStarting() const noexcept { return starting_.load(); }
    bool IsRunning() const noexcept { return running_.load(); }
    bool IsStopping() const noexcept { return stopping_.load(); }
    bool IsDisabled() const noexcept { return disabled_.load(); }
    // Whether the last Run ended with an exception, and that exception's text.
    bool HasFailed() const noexcept { return failed_.load(); }
    std::string GetErrorText() const;
    // What the last Run returned.
    unsigned GetExitCode() const noexcept { return exitCode_.load(); }

protected:
    // Stops further runs; for derived destructors that must wait for the thread before their own
    // members go away.
    void Disable() noexcept { disabled_.store(true); }

private:
    static void Body(MyThread* self);
    bool OnOwnThread() const;

    mutable std::mutex handleMutex_;  // guards handle_
    std::thread handle_;
    std::atomic<unsigned> priority_{3};
    std::atomic<bool> starting_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> disabled_{false};
    std::atomic<bool> failed_{false};
    std::atomic<unsigned> exitCode_{0};
    mutable std::mutex errorMutex_;  // guards errorText_
    std::string errorText_;
    std::atomic<unsigned> threadId_{0};  // system id of the running thread, 0 when none
};

// A MyThread whose Run calls a stored callback. Without a callback a run fails with
// std::bad_function_call, which is recorded.
class MyThreadCb : public MyThread {
public:
    explicit MyThreadCb(std::function<unsigned()> callback) : callback_(std::move(callback)) {}
    // Waits for the thread before the callback is destroyed.
    ~MyThreadCb() override;

    unsigned Run() override { return callback_(); }

private:
    std::function<unsigned()> callback_;
};

// Runs fn(arg) on a thread of its own that nobody joins (a long-running work item). False, with
// nothing run, when the thread cannot be started.
template <typename T>
bool RunAsync(void (*fn)(T), T arg) {
    struct Record {
        void (*fn)(T);
        T arg;
    };
    Record* record = new (std::nothrow) Record{fn, std::move(arg)};
    if (record == nullptr) return false;
    auto trampoline = [](void* context) -> unsigned {
        std::unique_ptr<Record> r(static_cast<Record*>(context));
        MarkLibraryThread();
        r->fn(std::move(r->arg));
        return 0;
    };
    if (!QueueWorkItem(trampoline, record)) {
        delete record;
        return false;
    }
    return true;
}

}  // namespace os

// The process-wide switch of lock tracing; on from the start.
extern std::atomic<bool> g_lockTraceEnabled;

// A mutex with a name, written in lock-trace lines ("NetManager::ServicedSocketsMutex"). M is
// std::mutex or std::recursive_mutex.
template <typename M>
class TracedMutex {
public:
    explicit TracedMutex(const wchar_t* name) : name_(name != nullptr ? name : L"") {}
    explicit TracedMutex(std::wstring name) : name_(std::move(name)) {}
    TracedMutex(const TracedMutex&) = delete;
    TracedMutex& operator=(const TracedMutex&) = delete;

    const wchar_t* GetName() const noexcept { return name_.c_str(); }

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    M mutex_;
    std::wstring name_;
};

namespace threads_detail {
// Writes the "LOCK:" line for the four counter readings through the diagnostic outlet, whatever the
// log's logging level. Dropped when there is no log or when the calling thread is inside the log's own
// paths.
void WriteLockTrace(const wchar_t* name, const wchar_t* label, uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4,
                    const char* method, const char* file, int line);
}  // namespace threads_detail

// The scoped lock of a TracedMutex. It reads the performance counter around locking and unlocking and,
// when the whole use took at least thresholdMs, writes one "LOCK:" line after the unlock, so logging
// never lengthens the time the mutex is held.
template <typename M>
class TracedLock {
public:
    TracedLock(TracedMutex<M>& mutex, const wchar_t* label, unsigned thresholdMs, const char* method = nullptr,
               const char* file = nullptr, int line = 0)
        : mutex_(&mutex),
          thresholdMs_(thresholdMs),
          label_(label != nullptr ? label : L""),
          method_(method),
          file_(file),
          line_(line) {
        tickBeforeLock_ = os::GetPerfCounter();
        mutex_->lock();
        tickAfterLock_ = os::GetPerfCounter();
    }
    ~TracedLock() {
        const uint64_t beforeUnlock = os::GetPerfCounter();
        mutex_->unlock();
        const uint64_t afterUnlock = os::GetPerfCounter();
        if (afterUnlock - tickBeforeLock_ >= os::MsToPerfTicks(thresholdMs_) && g_lockTraceEnabled.load()) {
            threads_detail::WriteLockTrace(mutex_->GetName(), label_, tickBeforeLock_, tickAfterLock_, beforeUnlock,
                                           afterUnlock, method_, file_, line_);
        }
    }
    TracedLock(const TracedLock&) = delete;
    TracedLock& operator=(const TracedLock&) = delete;

private:
    TracedMutex<M>* mutex_;
    uint64_t tickBeforeLock_ = 0;
    uint64_t tickAfterLock_ = 0;
    unsigned thresholdMs_;
    const wchar_t* label_;
    const char* method_;
    const char* file_;
    int line_;
};

// A lazily created, user-counted process-wide mutex guarding the creation of a singleton. Its state is
// constant-initialised (all zero), so a holder in static storage works before static initialisation
// reaches it. The first Acquire creates the mutex and adds a count that the holder keeps for itself,
// so the mutex, and the singleton it guards, are never deleted. Acquire and Release use only atomic
// operations and 10 ms sleeps.
class StaticMutexHolder {
public:
    constexpr StaticMutexHolder() noexcept = default;
    StaticMutexHolder(const StaticMutexHolder&) = delete;
    StaticMutexHolder& operator=(const StaticMutexHolder&) = delete;

    // Counts one user and makes sure the mutex exists. True when this call created it.
    bool Acquire();
    // Gives back one count. True when that was the last count and the mutex was deleted.
    bool Release();

    std::mutex* GetMutex() const noexcept { return mutex_.load(); }
    int32_t GetUsers() const noexcept { return users_.load(); }

private:
    std::atomic<std::mutex*> mutex_{nullptr};
    std::atomic<int32_t> users_{0};
    std::atomic<int32_t> spin_{0};  // 0 idle, 1 creating, 2 deleting
};

// Scoped lock of a holder's mutex. The holder should already be acquired; when it is not, the lock
// acquires it for its own lifetime so that there is a mutex to lock.
class StaticMutexLock {
public:
    explicit StaticMutexLock(StaticMutexHolder* holder);
    ~StaticMutexLock();
    StaticMutexLock(const StaticMutexLock&) = delete;
    StaticMutexLock& operator=(const StaticMutexLock&) = delete;

private:
    StaticMutexHolder* holder_;
    bool ownCount_ = false;
    std::unique_lock<std::mutex> lock_;
};

// A mutex-guarded double-ended queue without blocking waits: consumers are woken by their own events and
// poll with Pop. Every operation holds the mutex for its whole run.
template <typename T>
class ConcurrentQueue {
public:
    ConcurrentQueue() = default;
    virtual ~ConcurrentQueue() = default;
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    // Each push returns true when the queue was empty before it.
    bool Push(T item) {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool wasEmpty = items_.empty();
        items_.push_back(std::move(item));
        return wasEmpty;
    }
    bool PushFront(T item) {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool wasEmpty = items_.empty();
        items_.push_front(std::move(item));
        return wasEmpty;
    }
    bool PushAll(const std::vector<T>& items) {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool wasEmpty = items_.empty();
        items_.insert(items_.end(), items.begin(), items.end());
        return wasEmpty;
    }
    // A null items pointer adds nothing.
    bool PushRange(const T* items, size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool wasEmpty = items_.empty();
        if (items != nullptr) items_.insert(items_.end(), items, items + count);
        return wasEmpty;
    }
    // The front element, or a default-constructed T when the queue is empty.
    T Pop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) return T();
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    size_t Size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    bool Empty() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.empty();
    }
    // Removes every element. They are destroyed after the mutex is released, so an element whose
    // destructor uses this queue cannot deadlock.
    void Clear() {
        std::deque<T> removed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            removed.swap(items_);
        }
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
};
