// Win32 backend of the crash hook: the unhandled-exception filter sees the faults with their exception
// codes, the C runtime's SIGABRT stands for abort(); RtlCaptureStackBackTrace captures stacks and the
// debug help library names the symbols it knows.
#include "platform/Crash.h"

// <windows.h> first: the debug help header needs its types.
#include <cxxabi.h>
#include <dbghelp.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/win32/WinText.h"

namespace plat {
namespace {

std::atomic<CrashHook> g_hook{nullptr};

// Threads inside the hook. A thread found here faults again inside the hook: that fault must end the
// process instead of running the hook once more. Threads that crash at the same time each take a slot.
constexpr size_t kCrashSlots = 16;
std::atomic<DWORD> g_crashingThreads[kCrashSlots];

bool EnterHook(DWORD tid) noexcept {
    for (auto& slot : g_crashingThreads)
        if (slot.load() == tid) return false;
    for (auto& slot : g_crashingThreads) {
        DWORD expected = 0;
        if (slot.compare_exchange_strong(expected, tid)) break;
    }
    return true;
}

CrashKind KindOf(DWORD code) noexcept {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_STACK_OVERFLOW:
        case EXCEPTION_GUARD_PAGE:
            return CrashKind::AccessViolation;
        case EXCEPTION_DATATYPE_MISALIGNMENT:
            return CrashKind::Misalignment;
        case EXCEPTION_IN_PAGE_ERROR:
            return CrashKind::InPageError;
        case EXCEPTION_ILLEGAL_INSTRUCTION:
            return CrashKind::IllegalInstruction;
        case EXCEPTION_PRIV_INSTRUCTION:
            return CrashKind::PrivilegedInstruction;
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
            return CrashKind::IntegerDivideByZero;
        case EXCEPTION_INT_OVERFLOW:
            return CrashKind::IntegerOverflow;
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
            return CrashKind::FloatDivideByZero;
        case EXCEPTION_FLT_OVERFLOW:
            return CrashKind::FloatOverflow;
        case EXCEPTION_FLT_UNDERFLOW:
            return CrashKind::FloatUnderflow;
        case EXCEPTION_FLT_INEXACT_RESULT:
            return CrashKind::FloatInexactResult;
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_STACK_CHECK:
            return CrashKind::FloatInvalidOperation;
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
            return CrashKind::FloatSubscriptOutOfRange;
        default:
            return CrashKind::Unknown;
    }
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
    const CrashHook hook = g_hook.load();
    if (hook == nullptr || !EnterHook(GetCurrentThreadId())) return EXCEPTION_CONTINUE_SEARCH;
    CrashInfo crash;
    const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
    crash.kind = record != nullptr ? KindOf(record->ExceptionCode) : CrashKind::Unknown;
    crash.address = record != nullptr ? reinterpret_cast<uintptr_t>(record->ExceptionAddress) : 0;
    hook(crash);
    // The hook came back: the process ends the system's way.
    return EXCEPTION_CONTINUE_SEARCH;
}

// abort() and an uncaught C++ exception raise SIGABRT in the C runtime; they never reach the filter.
void OnAbortSignal(int) {
    const CrashHook hook = g_hook.load();
    if (hook != nullptr && EnterHook(GetCurrentThreadId())) {
        CrashInfo crash;
        crash.kind = CrashKind::Abort;
        crash.address = 0;
        hook(crash);
    }
    // The runtime has set SIGABRT back to its default; abort() ends the process from here.
}

// The debug help library is single-threaded: every call into it holds this lock.
std::mutex& SymbolMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

bool g_symbolsReady = false;  // under SymbolMutex

void PrepareSymbols() {
    std::lock_guard<std::mutex> lock(SymbolMutex());
    if (g_symbolsReady) return;
    SymSetOptions(SymGetOptions() | SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    g_symbolsReady = SymInitialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
}

}  // namespace

unsigned InstallCrashHook(CrashHook hook) noexcept {
    // No message box for a crash or a missing drive: the process reports and ends.
    SetErrorMode(SetErrorMode(0) | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // Room on the installing thread for the hook after a stack overflow.
    ULONG guarantee = 64 * 1024;
    SetThreadStackGuarantee(&guarantee);
    // Stack capture and the symbol tables are loaded now, not inside the hook.
    void* warmUp[2];
    RtlCaptureStackBackTrace(0, 2, warmUp, nullptr);
    PrepareSymbols();

    g_hook.store(hook);
    SetUnhandledExceptionFilter(&OnUnhandledException);
    if (signal(SIGABRT, &OnAbortSignal) == SIG_ERR) return ERROR_INVALID_PARAMETER;
    return 0;
}

void AbortProcess() noexcept {
    // Ends at once with abort()'s exit code; no filter, handler or hook runs.
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) Sleep(INFINITE);
}

[[gnu::noinline]] size_t CaptureStack(void** frames, size_t maxFrames) noexcept {
    if (frames == nullptr || maxFrames == 0) return 0;
    const DWORD n = maxFrames > 0xFFFF ? 0xFFFF : static_cast<DWORD>(maxFrames);
    return RtlCaptureStackBackTrace(0, n, frames, nullptr);
}

bool FindSymbol(const void* address, std::string& name, uint64_t& symbolAddress) {
    PrepareSymbols();
    std::lock_guard<std::mutex> lock(SymbolMutex());
    if (!g_symbolsReady) return false;
    alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + MAX_SYM_NAME];
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = MAX_SYM_NAME;
    DWORD64 displacement = 0;
    if (!SymFromAddr(GetCurrentProcess(), reinterpret_cast<uintptr_t>(address), &displacement, symbol)) return false;
    const std::string raw(symbol->Name, symbol->NameLen < MAX_SYM_NAME ? symbol->NameLen : MAX_SYM_NAME);
    if (raw.empty()) return false;
    // mingw's names are the Itanium ones; the symbol tables may hand them over mangled.
    int status = -1;
    char* demangled = abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status);
    name = (status == 0 && demangled != nullptr) ? std::string(demangled) : raw;
    std::free(demangled);
    symbolAddress = symbol->Address;
    return true;
}

}  // namespace plat
