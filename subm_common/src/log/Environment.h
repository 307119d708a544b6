// The process environment: the one object per process that owns the shared diagnostic services (debug
// log, stack-trace logger, usage-counter manager). Every component reaches it through a local
// EnvironmentRef: make the handle, call Get(), copy the service pointer needed, let the handle go.
#pragma once

#include <memory>

class IDebugLog;
class IStackTraceLogger;
namespace cmn {
class IUsageCounterManager;
}

// The shared diagnostic services. The pointers never change after construction; the getters return
// copies and need no lock. A service that is not available gives an empty pointer.
class IEnvironment {
public:
    virtual ~IEnvironment() = default;
    virtual std::shared_ptr<IDebugLog> GetDebugLog() const = 0;
    virtual std::shared_ptr<IStackTraceLogger> GetStackTraceLogger() const = 0;
    virtual std::shared_ptr<cmn::IUsageCounterManager> GetUsageCounterManager() const = 0;
};

// The process environment's debug log, creating the environment on first use: what a component keeps as
// its log. Empty when there is no log, or when called by code that the environment's creation runs.
std::shared_ptr<IDebugLog> EnvironmentLog();

// A new environment with its services. Only EnvironmentRef::GetInstance calls it.
IEnvironment* CreateEnvironment();

// For tests: a function run on the creating thread just before the environment is built, inside the
// same lock and guards as the creation itself. Null removes it.
void SetEnvironmentCreationHook(void (*hook)());

// For test programs: the function that makes the environment's debug log, in place of the file-writing
// log that reads its settings file beside the library. Set it before the environment is first used
// (a static initialiser of the test program does); null restores the file-writing log.
void SetEnvironmentDebugLogFactory(std::shared_ptr<IDebugLog> (*factory)());

// A counted handle on the process environment. Each live handle holds one count in the environment's
// process-wide holder. The environment is created at the first Get() of the process and, because the
// holder keeps a count of its own, lives until the process ends.
class EnvironmentRef {
public:
    EnvironmentRef();
    EnvironmentRef(const EnvironmentRef& other);
    // Each handle already holds its own count: assignment changes nothing.
    EnvironmentRef& operator=(const EnvironmentRef&) noexcept { return *this; }
    ~EnvironmentRef();

    // The process environment, created on first use. Null only when called on a thread that is itself
    // creating the environment (from code run by that creation): that call must not wait for itself.
    IEnvironment* Get() const;

    static IEnvironment* GetInstance();
    // The process environment when it has been created, else null: never creates it, takes no lock and
    // counts nothing, so a crashing thread may call it (the environment, once created, is never deleted
    // while the process runs).
    static IEnvironment* GetCreated() noexcept;
    // Gives back one count of the holder; on the holder's last release the environment is deleted
    // (which never happens: the holder keeps a count of its own).
    static void Release();
};
