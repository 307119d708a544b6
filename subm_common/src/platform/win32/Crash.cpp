// Win32 backend of the crash hook: the unhandled-exception filter sees the faults with their exception
// codes, the C runtime's SIGABRT stands for abort(); RtlCaptureStackBackTrace captures stacks. Symbols
// come from a module's exports where the export begins the function that the unwind table says holds
// the address, else from the debug help library where it knows the symbol's extent.
#include "platform/Crash.h"

#include <cxxabi.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>

#include "platform/Clock.h"

// <windows.h> first: the debug help header needs its types.
// clang-format off
#include "platform/win32/WinText.h"
#include <dbghelp.h>
// clang-format on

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
    crash.code = record != nullptr ? static_cast<uint32_t>(record->ExceptionCode) : 0;
    crash.address = record != nullptr ? reinterpret_cast<uintptr_t>(record->ExceptionAddress) : 0;
    hook(crash);
    // The hook came back: the process ends the system's way.
    return EXCEPTION_CONTINUE_SEARCH;
}

// abort() and an uncaught C++ exception raise SIGABRT in the C runtime; they never reach the filter.
[[gnu::noinline]] void OnAbortSignal(int) {
    const CrashHook hook = g_hook.load();
    if (hook != nullptr && EnterHook(GetCurrentThreadId())) {
        CrashInfo crash;
        crash.kind = CrashKind::Abort;
        // No processor state comes with the signal: the place in the runtime that raised it stands in.
        crash.address = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
        hook(crash);
    }
    // The runtime has set SIGABRT back to its default; abort() ends the process from here.
}

// The debug help library is single-threaded: every call into it is made by the thread whose id is here
// (0: none). A thread that faults inside the library finds its own id and does not wait for itself.
std::atomic<DWORD> g_symbolOwner{0};

// Takes the debug help library for the calling thread; false when this thread holds it already.
bool LockSymbols() noexcept {
    const DWORD self = GetCurrentThreadId();
    if (g_symbolOwner.load() == self) return false;
    for (;;) {
        DWORD expected = 0;
        if (g_symbolOwner.compare_exchange_strong(expected, self)) return true;
        Sleep(1);
    }
}

void UnlockSymbols() noexcept {
    g_symbolOwner.store(0);
}

bool g_symbolsReady = false;  // under LockSymbols

// Loads the symbol tables once; called under LockSymbols. The crash hook finds them loaded: its
// installation loads them.
void PrepareSymbolsLocked() noexcept {
    if (g_symbolsReady) return;
    SymSetOptions(SymGetOptions() | SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    g_symbolsReady = SymInitialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
}

void PrepareSymbols() noexcept {
    if (!LockSymbols()) return;
    PrepareSymbolsLocked();
    UnlockSymbols();
}

// Copies text into name, cut to nameSize - 1 bytes and NUL-terminated.
void CopyName(const char* text, size_t textLength, char* name, size_t nameSize) noexcept {
    size_t n = 0;
    for (; n < textLength && text[n] != '\0' && n + 1 < nameSize; ++n) name[n] = text[n];
    name[n] = '\0';
}

}  // namespace

unsigned InstallCrashHook(CrashHook hook) noexcept {
    // No critical-error message box (a missing drive, a removed medium): the process error mode is
    // SEM_FAILCRITICALERRORS alone. A crash reaches the filter, which reports and ends the process.
    SetErrorMode(SEM_FAILCRITICALERRORS);
    // Room on the installing thread for the hook after a stack overflow.
    ULONG guarantee = 64 * 1024;
    SetThreadStackGuarantee(&guarantee);
    // Stack capture and the symbol tables are loaded now, not inside the hook.
    void* warmUp[2];
    RtlCaptureStackBackTrace(0, 2, warmUp, nullptr);
    PrepareSymbols();
    // The local time of the report's stamp comes from the zone offset found here or later.
    WallTime now;
    CivilTime local;
    if (WallClock(now)) (void)ToLocalTime(now.sec, local);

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

namespace {

// The start of the function that holds the address, from the module's table of function extents (the
// unwind table every x86-64 function that calls others has). A function split into parts has its first
// part's start. False when the table has no entry for the address: a leaf function, or code whose extent
// the module does not record.
bool FunctionStart(const void* address, uintptr_t& start) {
    DWORD64 imageBase = 0;
    const DWORD64 pc = reinterpret_cast<uintptr_t>(address);
    const RUNTIME_FUNCTION* entry = RtlLookupFunctionEntry(pc, &imageBase, nullptr);
    // The unwind record of a later part ends with the entry of the part before it (the chain flag);
    // bounded, so that a damaged table cannot loop.
    for (int depth = 0; entry != nullptr && depth < 32; ++depth) {
        if (entry->UnwindData & 1) {  // an entry that stands for another entry
            entry = reinterpret_cast<const RUNTIME_FUNCTION*>(imageBase + entry->UnwindData - 1);
            continue;
        }
        const auto* unwind = reinterpret_cast<const uint8_t*>(imageBase + entry->UnwindData);
        const unsigned flags = unwind[0] >> 3;
        if ((flags & UNW_FLAG_CHAININFO) == 0) break;
        const unsigned codes = unwind[2];
        entry = reinterpret_cast<const RUNTIME_FUNCTION*>(unwind + 4 + ((codes + 1) & ~1u) * 2);
    }
    if (entry == nullptr) return false;
    start = static_cast<uintptr_t>(imageBase + entry->BeginAddress);
    return true;
}

// The export of the module that holds the address whose entry point is exactly `start`. Only an export
// that begins the very function holding an address names it; the nearest export below an address
// inside an internal function names some other function.
const char* FindExportAt(const void* address, uintptr_t start) noexcept {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return nullptr;
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress == 0 || dir.Size == 0) return nullptr;
    if (start < reinterpret_cast<uintptr_t>(base)) return nullptr;
    const uintptr_t target = start - reinterpret_cast<uintptr_t>(base);
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const auto* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        if (ordinals[i] >= exports->NumberOfFunctions) continue;
        const DWORD rva = functions[ordinals[i]];
        // A forwarder names another module's export; its "address" is text inside the export table.
        if (rva >= dir.VirtualAddress && rva < dir.VirtualAddress + dir.Size) continue;
        if (rva != target) continue;
        return reinterpret_cast<const char*>(base + names[i]);
    }
    return nullptr;
}

// The debug help library's symbol for the address, from whatever debug information it can read. A
// symbol counts only when its size is known and covers the address: a symbol taken from an export table
// has no size, and the library hands out the nearest one below any address.
bool FindDebugSymbol(const void* address, char* name, size_t nameSize, uint64_t& symbolAddress) noexcept {
    if (!LockSymbols()) return false;
    PrepareSymbolsLocked();
    bool found = false;
    if (g_symbolsReady) {
        alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + MAX_SYM_NAME];
        auto* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
        symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
        symbol->MaxNameLen = MAX_SYM_NAME;
        DWORD64 displacement = 0;
        if (SymFromAddr(GetCurrentProcess(), reinterpret_cast<uintptr_t>(address), &displacement, symbol) &&
            symbol->Size != 0 && displacement < symbol->Size && symbol->NameLen != 0) {
            CopyName(symbol->Name, symbol->NameLen < MAX_SYM_NAME ? symbol->NameLen : MAX_SYM_NAME, name, nameSize);
            symbolAddress = symbol->Address;
            found = true;
        }
    }
    UnlockSymbols();
    return found;
}

}  // namespace

bool FindSymbolName(const void* address, char* name, size_t nameSize, uint64_t& symbolAddress) noexcept {
    if (address == nullptr || name == nullptr || nameSize == 0) return false;
    uintptr_t start = 0;
    if (FunctionStart(address, start)) {
        if (const char* exported = FindExportAt(address, start)) {
            CopyName(exported, static_cast<size_t>(-1), name, nameSize);
            symbolAddress = start;
            return true;
        }
    }
    return FindDebugSymbol(address, name, nameSize, symbolAddress);
}

bool FindSymbol(const void* address, std::string& name, uint64_t& symbolAddress) {
    char raw[MAX_SYM_NAME + 1];
    if (!FindSymbolName(address, raw, sizeof(raw), symbolAddress)) return false;
    // mingw's names are the Itanium ones; the tables hand them over mangled.
    int status = -1;
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    name = (status == 0 && demangled != nullptr) ? std::string(demangled) : std::string(raw);
    std::free(demangled);
    return true;
}

}  // namespace plat
