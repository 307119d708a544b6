// The os thread functions, os::MyThread, the lock-trace line of TracedLock and StaticMutexHolder.
// System calls go through the platform layer (platform/Thread.h, platform/Clock.h).
#include "core/Threads.h"

#include <exception>

#include "core/Diagnostics.h"
#include "core/StrUtils.h"
#include "platform/Clock.h"
#include "platform/SysError.h"
#include "platform/Thread.h"

std::atomic<bool> g_lockTraceEnabled{true};

// ---------------------------------------------------------------------------------------------------
// Thread functions

namespace os {
namespace {

// The levels of MyThread: 0 idle .. 3 normal .. 6 time-critical.
plat::ThreadPriority ThreadLevelToPriority(unsigned level) {
    switch (level) {
        case 0:
            return plat::ThreadPriority::Idle;
        case 1:
            return plat::ThreadPriority::Lowest;
        case 2:
            return plat::ThreadPriority::BelowNormal;
        case 4:
            return plat::ThreadPriority::AboveNormal;
        case 5:
            return plat::ThreadPriority::Highest;
        case 6:
            return plat::ThreadPriority::TimeCritical;
        default:
            return plat::ThreadPriority::Normal;
    }
}

}  // namespace

bool Sleep(unsigned ms) {
    plat::SleepMilliseconds(ms);
    return true;
}

unsigned GetCurrentThreadId() {
    return plat::CurrentThreadId();
}

unsigned SetCurrentThreadPriority(unsigned level, unsigned /*reserved*/) {
    switch (level) {
        case 0:
            return plat::SetCurrentThreadPriority(plat::ThreadPriority::Normal);
        case 1:
            return plat::SetCurrentThreadPriority(plat::ThreadPriority::Highest);
        case 2:
            return plat::SetCurrentThreadPriority(plat::ThreadPriority::TimeCritical);
        default:
            return ErrorInvalidParameter;
    }
}

unsigned SetProcessPriority(unsigned level) {
    static constexpr plat::ProcessPriority kClasses[] = {plat::ProcessPriority::Normal, plat::ProcessPriority::High,
                                                         plat::ProcessPriority::RealTime};
    if (level > 2) return ErrorInvalidParameter;
    const plat::ProcessPriority wanted = kClasses[level];
    if (const unsigned err = plat::SetProcessPriority(wanted)) return err;
    return plat::GetProcessPriority() == wanted ? 0 : ErrorNotSupported;
}

// ---------------------------------------------------------------------------------------------------
// MyThread

MyThread::~MyThread() {
    disabled_.store(true);
    Join(1);
}

MyThreadCb::~MyThreadCb() {
    Disable();
    Join(1);
}

void MyThread::SetPriority(unsigned level) {
    priority_.store(level);
    // A thread that has started reads the level itself; one that runs now gets it here.
    if (const unsigned tid = threadId_.load()) plat::SetThreadPriority(tid, ThreadLevelToPriority(level));
}

bool MyThread::OnOwnThread() const {
    return handle_.joinable() && handle_.get_id() == std::this_thread::get_id();
}

bool MyThread::Start(unsigned waitMs) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(handleMutex_);
            if (disabled_.load()) return false;
            if (!starting_.load() && !running_.load() && !stopping_.load()) {
                // The previous run has ended: release its handle.
                if (handle_.joinable()) {
                    if (OnOwnThread())
                        handle_.detach();
                    else
                        handle_.join();
                }
                starting_.store(true);
                try {
                    handle_ = std::thread(&MyThread::Body, this);
                } catch (const std::exception&) {
                    starting_.store(false);
                    return false;
                }
                return true;
            }
        }
        if (waitMs == 0) return true;  // a run is already under way
        Sleep(waitMs);
    }
}

void MyThread::Join(unsigned pollMs) {
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        if (OnOwnThread()) {
            // Waiting here would wait for ourselves. Let the thread end on its own instead.
            handle_.detach();
            return;
        }
    }
    stopping_.store(true);
    while (starting_.load() || running_.load()) Sleep(pollMs);
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        if (handle_.joinable()) handle_.join();
    }
    stopping_.store(false);
}

std::string MyThread::GetErrorText() const {
    std::lock_guard<std::mutex> lock(errorMutex_);
    return errorText_;
}

namespace {
thread_local bool t_libraryThread = false;
}

void MarkLibraryThread() noexcept {
    t_libraryThread = true;
}

bool IsLibraryThread() noexcept {
    return t_libraryThread;
}

void MyThread::Body(MyThread* self) {
    MarkLibraryThread();
    self->threadId_.store(plat::CurrentThreadId());
    plat::SetCurrentThreadPriority(ThreadLevelToPriority(self->priority_.load()));
    {
        std::lock_guard<std::mutex> lock(self->errorMutex_);
        self->errorText_.clear();
    }
    self->failed_.store(false);
    self->running_.store(true);
    self->starting_.store(false);
    try {
        self->exitCode_.store(self->Run());
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(self->errorMutex_);
        self->errorText_ = e.what();
        self->failed_.store(true);
    } catch (...) {
        std::lock_guard<std::mutex> lock(self->errorMutex_);
        self->errorText_ = "Unrecognized exception";
        self->failed_.store(true);
    }
    self->threadId_.store(0);
    // The last touch of the object: once running is clear the owner may destroy it.
    self->running_.store(false);
}

}  // namespace os

// ---------------------------------------------------------------------------------------------------
// Lock trace

namespace threads_detail {

void WriteLockTrace(const wchar_t* name, const wchar_t* label, uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4,
                    const char* method, const char* file, int line) {
    // The outlet drops the line inside the log's own write path or the environment's creation: writing
    // it would take the very locks that thread already holds.
    try {
        diag::WriteLine(diag::kAnyLevel, [&] {
            std::wstring text =
                Format(L"LOCK: %ls %ls: Total=%d Waiting=%d Owning=%d Release=%d", name, label,
                       static_cast<int>(os::PerfTicksToMs(t4 - t1)), static_cast<int>(os::PerfTicksToMs(t2 - t1)),
                       static_cast<int>(os::PerfTicksToMs(t3 - t2)), static_cast<int>(os::PerfTicksToMs(t4 - t3)));
            if (method != nullptr && file != nullptr && line >= 1) {
                const std::wstring wideMethod = Utf8ToWide(method);
                const std::wstring wideFile = Utf8ToWide(file);
                text += Format(L" Method=%ls File=%ls Line=%d", wideMethod.c_str(), wideFile.c_str(), line);
            }
            return text;
        });
    } catch (...) {
        // Called from a lock's destructor: a trace line that cannot be made is lost.
    }
}

}  // namespace threads_detail

// ---------------------------------------------------------------------------------------------------
// StaticMutexHolder

bool StaticMutexHolder::Acquire() {
    const int32_t previous = users_.fetch_add(1);
    if (mutex_.load() != nullptr) return false;
    if (previous != 0) {
        // Another user is creating the mutex: wait until it is there.
        while (spin_.load() != 0 || mutex_.load() == nullptr) os::Sleep(10);
        return false;
    }
    int32_t idle = 0;
    while (!spin_.compare_exchange_strong(idle, 1)) {
        idle = 0;
        os::Sleep(10);
    }
    mutex_.store(new std::mutex);
    users_.fetch_add(1);  // the holder's own count, never given back
    spin_.store(0);
    return true;
}

bool StaticMutexHolder::Release() {
    const int32_t previous = users_.fetch_sub(1);
    if (previous != 1) return false;
    int32_t idle = 0;
    while (!spin_.compare_exchange_strong(idle, 2)) {
        idle = 0;
        os::Sleep(10);
    }
    delete mutex_.exchange(nullptr);
    spin_.store(0);
    return true;
}

StaticMutexLock::StaticMutexLock(StaticMutexHolder* holder) : holder_(holder) {
    if (holder_->GetMutex() == nullptr) {
        holder_->Acquire();
        ownCount_ = true;
    }
    lock_ = std::unique_lock<std::mutex>(*holder_->GetMutex());
}

StaticMutexLock::~StaticMutexLock() {
    if (lock_.owns_lock()) lock_.unlock();
    lock_.release();
    if (ownCount_) holder_->Release();
}
