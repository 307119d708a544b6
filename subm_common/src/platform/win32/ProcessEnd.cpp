// Win32 backend of the process-end handler. In the library's DLL the module's entry point reports the
// detach: at the process's end (lpReserved set) every other thread has already been ended, and the
// loader's lock is held; at a FreeLibrary (lpReserved null) the threads still run. Linked into a program
// instead, an atexit function runs at exit(), while the other threads still run.
#include "platform/ProcessEnd.h"

#include <stdlib.h>

#include <atomic>

#include "platform/Module.h"
#include "platform/win32/ProcessEndHook.h"
#include "platform/win32/WinText.h"

namespace {

std::atomic<plat::ProcessEndHandler> g_handler{nullptr};
std::atomic<int> g_hook{0};  // 0 not made, 1 made, -1 refused

void RunHandler(plat::ProcessEnd how) noexcept {
    const plat::ProcessEndHandler handler = g_handler.exchange(nullptr);
    if (handler != nullptr) handler(how);
}

void AtExit() {
    RunHandler(plat::ProcessEnd::Exit);
}

// True when this code lives in a DLL rather than in the program's own module.
bool InDll() noexcept {
    return plat::OwnModuleBase() != static_cast<const void*>(GetModuleHandleW(nullptr));
}

}  // namespace

// The DLL's entry point, called by the C runtime's start-up code after its own attach and before the
// destruction of the DLL's static objects at detach. A DLL entered through SubmDllEntry (DllEntry.cpp)
// reaches it at attach and at a FreeLibrary only.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    if (reason == DLL_PROCESS_DETACH)
        RunHandler(reserved != nullptr ? plat::ProcessEnd::Terminated : plat::ProcessEnd::Unloaded);
    return TRUE;
}

namespace plat {

bool SetProcessEndHandler(ProcessEndHandler handler) noexcept {
    g_handler.store(handler);
    int expected = 0;
    if (g_hook.compare_exchange_strong(expected, 1)) {
        // In a DLL the entry point above is the hook; a program's own exit() needs one of its own.
        if (!InDll() && atexit(&AtExit) != 0) g_hook.store(-1);
    }
    return g_hook.load() == 1;
}

namespace win {

void RunProcessEndHandler(ProcessEnd how) noexcept {
    RunHandler(how);
}

}  // namespace win

}  // namespace plat
