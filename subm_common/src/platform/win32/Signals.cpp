// Win32 backend of the signal hooks. Fault and abort hooks use the C runtime's signal() for SIGILL,
// SIGFPE, SIGSEGV and SIGABRT, which resets a signal to its default before calling its handler; console
// events come from SetConsoleCtrlHandler, whose handler the system calls on a thread of its own.
#include "platform/Signals.h"

#include <signal.h>

#include <atomic>
#include <mutex>

#include "platform/win32/WinText.h"

namespace plat {
namespace {

// ---------------------------------------------------------------------------------------------------
// Fault and abort signals

constexpr int kFaultSignals[] = {SIGILL, SIGFPE, SIGSEGV, SIGABRT};  // in FaultSignal order
constexpr size_t kFaultCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);

using SignalHandler = void (*)(int);

std::mutex g_faultMutex;  // serialises the changes of the handlers below
std::atomic<FaultSignalHook> g_faultHooks[kFaultCount];
// The handler each signal had before ours was set; written only under g_faultMutex.
SignalHandler g_previous[kFaultCount];
bool g_ours[kFaultCount];  // our handler was set (the runtime may have reset it since)

int IndexOfFault(int sig) noexcept {
    for (size_t i = 0; i < kFaultCount; ++i)
        if (kFaultSignals[i] == sig) return static_cast<int>(i);
    return -1;
}

void OnFaultSignal(int sig) {
    const int index = IndexOfFault(sig);
    if (index < 0) return;
    // Once only: the earlier handler is back before the hook runs.
    signal(sig, g_previous[index]);
    if (const FaultSignalHook hook = g_faultHooks[index].load()) hook(static_cast<FaultSignal>(index));
}

// ---------------------------------------------------------------------------------------------------
// Console events

std::mutex g_consoleMutex;  // installation
std::atomic<ConsoleEventHandler> g_consoleHandler{nullptr};
bool g_consoleInstalled = false;  // under g_consoleMutex

BOOL WINAPI OnConsoleEvent(DWORD event) {
    const ConsoleEventHandler handler = g_consoleHandler.load();
    return handler != nullptr && handler(static_cast<unsigned>(event)) ? TRUE : FALSE;
}

}  // namespace

unsigned SetFaultSignalHook(FaultSignal signalKind, FaultSignalHook hook) noexcept {
    const size_t index = static_cast<size_t>(signalKind);
    if (index >= kFaultCount) return ERROR_INVALID_PARAMETER;
    const int sig = kFaultSignals[index];
    std::lock_guard<std::mutex> lock(g_faultMutex);
    g_faultHooks[index].store(hook);
    if (hook == nullptr) {
        if (!g_ours[index]) return 0;
        // Only our own handler is taken back; a handler set since by someone else stays.
        const SignalHandler current = signal(sig, g_previous[index]);
        if (current == SIG_ERR) return ERROR_INVALID_PARAMETER;
        if (current != &OnFaultSignal) signal(sig, current);
        g_ours[index] = false;
        return 0;
    }
    const SignalHandler previous = signal(sig, &OnFaultSignal);
    if (previous == SIG_ERR) return ERROR_INVALID_PARAMETER;
    if (previous != &OnFaultSignal) g_previous[index] = previous;
    g_ours[index] = true;
    return 0;
}

unsigned InstallConsoleEventHandler(ConsoleEventHandler handler) noexcept {
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    g_consoleHandler.store(handler);
    if (g_consoleInstalled) return 0;
    if (!SetConsoleCtrlHandler(&OnConsoleEvent, TRUE)) return static_cast<unsigned>(GetLastError());
    g_consoleInstalled = true;
    return 0;
}

}  // namespace plat
