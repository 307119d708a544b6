// The end of the process: one handler that the process environment sets, called once while the process
// ends, so that what the library still holds in memory (the debug log's queued records) can be written
// out. Used by log/Environment.cpp.
#pragma once

namespace plat {

// How the process is ending when the handler runs.
enum class ProcessEnd {
    // exit() (a return from main): the other threads still run, and the handler may wait for them for a
    // bounded time. Linux always; Windows when this code is linked into the program itself.
    Exit,
    // The system has ended every other thread of the process and holds the module loader's lock
    // (Windows, the library's DLL detached at the process's end): the handler must not wait for any
    // thread or lock, and a lock that another thread held stays held.
    Terminated,
    // The library's module is being unloaded while the process goes on (Windows: FreeLibrary of a module
    // that could not pin itself): the other threads still run, but the loader's lock is held, so the
    // handler must not wait either.
    Unloaded,
};

using ProcessEndHandler = void (*)(ProcessEnd how) noexcept;

// Sets the handler (null removes it). The hook into the process's end is made at the first call; the
// handler runs at most once, and only in the process that made the hook: a process made by fork()
// without exec (POSIX; Windows has no fork) inherits the hook, but not the threads whose work the handler
// finishes, nor the file that work belongs to, and runs no handler when it ends. False when the system
// refused the hook (no handler will run).
bool SetProcessEndHandler(ProcessEndHandler handler) noexcept;

}  // namespace plat
