// The entry point of a DLL made of these layers, linked into the DLL alone (cmake/Layers.cmake,
// subm_dll_entry): a program has an entry point of its own and no DLL start-up code to call.
//
// At the process's end it runs the process-end handler and returns, leaving out the C runtime's detach:
// the static destructors that detach would run have nothing left to do for a process that ends, and
// they are not safe to run then. The system has ended every other thread wherever it stood, and a thread
// that ended while it held a lock leaves it held for good: a thread that was itself ending holds the
// thread library's key lock while its thread-local objects are destroyed, and the destructor that deletes
// the key for thread-local objects takes that lock and would wait for ever. Every other call goes to the
// C runtime's entry point (its start-up, DllMain, and at a FreeLibrary its detach).
#include "platform/win32/ProcessEndHook.h"
#include "platform/win32/WinText.h"

extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI SubmDllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        plat::win::RunProcessEndHandler(plat::ProcessEnd::Terminated);
        return TRUE;
    }
    return DllMainCRTStartup(instance, reason, reserved);
}
