// The process environment: EnvironmentCommon with its services, the counted EnvironmentRef that creates
// it once, under the environment's StaticMutexHolder, and never destroys it, and the diagnostic outlet
// through which the core layer writes to the environment's debug log.
#include "log/Environment.h"

#include <atomic>

#include "core/Diagnostics.h"
#include "core/Flavour.h"
#include "core/Threads.h"
#include "log/DebugLog.h"
#include "log/DebugLogSettings.h"
#include "log/StackTraceLogger.h"
#include "log/UsageCounters.h"
#include "log/signals.h"
#include "platform/ProcessEnd.h"

namespace {

// Constant-initialised, so the holder works before static initialisation reaches this file.
constinit StaticMutexHolder g_environmentHolder;
std::atomic<IEnvironment*> g_environment{nullptr};
std::atomic<void (*)()> g_creationHook{nullptr};
constinit std::atomic<std::shared_ptr<IDebugLog> (*)()> g_logFactory{nullptr};

// Set while this thread is creating the environment: code run by the creation that asks for the
// environment again gets null instead of waiting on the holder's mutex, which this thread holds.
thread_local bool t_creatingEnvironment = false;

// How long the process's end waits for the log's writer to finish the records it is writing before it
// gives up and leaves the queued records to the writer: a writer that is stuck must not hold the exit
// much longer.
constexpr unsigned kProcessEndWaitMs = 1000;
// How long the end waits, when the system has ended the other threads, for a batch the writer was in the
// middle of to land in the file: the system may still be stopping the writer, which then finishes its
// write within moments. Only a writer ended before its write costs the whole wait.
constexpr unsigned kProcessEndedWaitMs = 200;

// At the process's end the environment is not destroyed (its threads are never joined), but the records
// that still wait in the log's queue are written: the lines of a host that fails a call and returns from
// main at once are kept.
void WriteLogAtProcessEnd(plat::ProcessEnd how) noexcept {
    IEnvironment* environment = EnvironmentRef::GetCreated();
    if (environment == nullptr) return;
    const std::shared_ptr<IDebugLog> log = environment->GetDebugLog();
    if (!log) return;
    // exit() lets the exiting thread wait for the write lock. At the DLL's detach the loader's lock is
    // held: at the process's end the wait is a short poll for the writer's own batch, and at an unload
    // nothing is waited for.
    switch (how) {
        case plat::ProcessEnd::Exit:
            log->WriteQueuedAtProcessEnd(kProcessEndWaitMs, false);
            break;
        case plat::ProcessEnd::Terminated:
            log->WriteQueuedAtProcessEnd(kProcessEndedWaitMs, true);
            break;
        case plat::ProcessEnd::Unloaded:
            log->WriteQueuedAtProcessEnd(0, false);
            break;
    }
}

class CreatingScope {
public:
    CreatingScope() noexcept { t_creatingEnvironment = true; }
    ~CreatingScope() { t_creatingEnvironment = false; }
    CreatingScope(const CreatingScope&) = delete;
    CreatingScope& operator=(const CreatingScope&) = delete;
};

class EnvironmentCommon final : public IEnvironment {
public:
    EnvironmentCommon() {
        // The debug log: the file-writing log named after the library, which reads (or writes with
        // defaults) its settings file beside the library and starts its writer thread.
        if (auto factory = g_logFactory.load())
            log_ = factory();
        else
            log_ = CreateDebugLog(nullptr);

        // The usage-counter manager, which starts its statistics thread.
        usageCounters_ = cmn::CreateUsageCounterManager();

        // The process's signal-handler collection.
        os::CreateSignalHandlerCollection();

        // The stack-trace logger (crash handler): installed always in the release library, in the
        // debug library only when "StackDumpInDebug" is set.
        stackTraceLogger_ = CreateStackTraceLogger();
        if (!subm::IsDebugLibrary() || (log_ && log_->IsStackDumpInDebug()))
            stackTraceLogger_->InstallExceptionFilter();

        // The log's queued records are written when the process ends.
        (void)plat::SetProcessEndHandler(&WriteLogAtProcessEnd);
    }

    ~EnvironmentCommon() override {
        stackTraceLogger_.reset();
        os::DestroySignalHandlerCollection();
        usageCounters_.reset();
        log_.reset();
    }

    std::shared_ptr<IDebugLog> GetDebugLog() const override { return log_; }
    std::shared_ptr<IStackTraceLogger> GetStackTraceLogger() const override { return stackTraceLogger_; }
    std::shared_ptr<cmn::IUsageCounterManager> GetUsageCounterManager() const override { return usageCounters_; }

private:
    std::shared_ptr<IDebugLog> log_;
    std::shared_ptr<IStackTraceLogger> stackTraceLogger_;
    std::shared_ptr<cmn::IUsageCounterManager> usageCounters_;
};

// The core layer's way to the environment's debug log. Inside the log's own write path, or inside the
// environment's creation, a line is dropped and the line break is the plain one: reaching the
// environment or the log from there would wait on a lock the thread already holds.
class EnvironmentOutlet final : public diag::IDiagnosticOutlet {
public:
    constexpr EnvironmentOutlet() = default;

    void WriteLine(int level, const std::function<std::wstring()>& makeLine) override {
        if (LogReentryGuard::IsActive()) return;
        const std::shared_ptr<IDebugLog> log = EnvironmentLog();
        if (!log) return;
        if (level != diag::kAnyLevel && static_cast<int>(log->GetLoggingLevel()) < level) return;
        std::wstring line = makeLine();
        // Whatever the write itself drops or traces is not written again.
        LogReentryGuard guard;
        log->Write(line);
    }

    std::wstring GetNewLine() override {
        if (LogReentryGuard::IsActive()) return L"\r\n";
        const std::shared_ptr<IDebugLog> log = EnvironmentLog();
        return log ? log->GetNewLine() : std::wstring(L"\r\n");
    }
};

constinit EnvironmentOutlet g_outlet;

// Installed as the program starts, so that an error record dropped before anything else asked for the
// environment still creates it and is logged. Installed again at the creation, for a program whose
// static initialisers have not reached this file yet.
[[maybe_unused]] const bool g_outletInstalled = (diag::SetOutlet(&g_outlet), true);

}  // namespace

std::shared_ptr<IDebugLog> EnvironmentLog() {
    EnvironmentRef env;
    IEnvironment* environment = env.Get();
    return environment != nullptr ? environment->GetDebugLog() : nullptr;
}

IEnvironment* CreateEnvironment() {
    return new EnvironmentCommon;
}

void SetEnvironmentCreationHook(void (*hook)()) {
    g_creationHook.store(hook);
}

void SetEnvironmentDebugLogFactory(std::shared_ptr<IDebugLog> (*factory)()) {
    g_logFactory.store(factory);
}

EnvironmentRef::EnvironmentRef() {
    g_environmentHolder.Acquire();
}

EnvironmentRef::EnvironmentRef(const EnvironmentRef&) {
    g_environmentHolder.Acquire();
}

EnvironmentRef::~EnvironmentRef() {
    Release();
}

IEnvironment* EnvironmentRef::Get() const {
    return GetInstance();
}

IEnvironment* EnvironmentRef::GetInstance() {
    if (t_creatingEnvironment) return nullptr;
    // Once made, the environment is never destroyed: it is handed out without the holder's lock, so a
    // log line takes no process-wide lock, and a thread that the system ended while it held that lock
    // keeps no one from logging at the process's end.
    if (IEnvironment* made = g_environment.load(std::memory_order_acquire)) return made;
    g_environmentHolder.Acquire();
    IEnvironment* env = nullptr;
    {
        StaticMutexLock lock(&g_environmentHolder);
        env = g_environment.load();
        if (env == nullptr) {
            // Error records dropped and traced locks released during the creation do not log: the log
            // is not there yet, and reaching for it would wait on the lock held here.
            CreatingScope creating;
            LogReentryGuard guard;
            try {
                if (void (*hook)() = g_creationHook.load()) hook();
                env = CreateEnvironment();
            } catch (...) {
                // A service that could not even be constructed: no environment now, another try at
                // the next call.
                env = nullptr;
            }
            g_environment.store(env);
            if (env != nullptr) diag::SetOutlet(&g_outlet);
        }
    }
    g_environmentHolder.Release();
    return env;
}

IEnvironment* EnvironmentRef::GetCreated() noexcept {
    return g_environment.load();
}

void EnvironmentRef::Release() {
    if (g_environmentHolder.Release()) delete g_environment.exchange(nullptr);
}
