// Fatal faults of the process: the process-wide crash hook run on the faulting thread, the kind of fault
// it reports, ending the process, stack capture and symbol lookup. Used by the crash handler
// (log/StackTraceLogger).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// What went wrong, in the crash handler's terms. A fault the system does not describe further is
// reported with the general kind of its signal; a signal sent by another process or by raise() has no
// finer description and is Unknown where its signal has no general kind.
enum class CrashKind {
    Unknown,
    AccessViolation,        // access to memory that is not mapped or not allowed
    Misalignment,           // misaligned access
    InPageError,            // mapped memory whose backing store is gone
    IllegalInstruction,     // an instruction the processor does not know
    PrivilegedInstruction,  // an instruction or register reserved to the kernel
    IntegerDivideByZero,
    IntegerOverflow,
    FloatDivideByZero,
    FloatOverflow,
    FloatUnderflow,
    FloatInexactResult,
    FloatInvalidOperation,
    FloatSubscriptOutOfRange,
    Abort,  // the process asked to end abnormally (abort(), an uncaught C++ exception)
};

struct CrashInfo {
    CrashKind kind = CrashKind::Unknown;
    // The system's own code for the fault where the system gives one (the exception code of the
    // exception record on Windows), unchanged; 0 where the fault is known only by its kind (a signal).
    uint32_t code = 0;
    // The instruction at which the fault happened; the data address where the processor state is not
    // available.
    uint64_t address = 0;
};

// Runs on the faulting thread, inside the system's fault delivery: it should only do work that is safe
// there and is expected not to return (a hook that returns lets the fault end the process the system's
// way).
using CrashHook = void (*)(const CrashInfo& info);

// Installs the hook for every fatal fault of the process, replacing any handler installed before, and
// gives the calling thread a separate stack for the hook so that a stack overflow on it can still be
// reported. Prepares stack capture and the local time of a fault handler (Clock.h) so that their first use
// inside the hook needs no loading. A fault
// inside the hook itself ends the process the system's way. Returns 0 or the system error code.
unsigned InstallCrashHook(CrashHook hook) noexcept;

// Ends the process abnormally at once, bypassing every hook (the crash hook included).
[[noreturn]] void AbortProcess() noexcept;

// Return addresses of the calling thread, innermost first, starting with the caller of CaptureStack.
// Returns how many of at most maxFrames were stored.
size_t CaptureStack(void** frames, size_t maxFrames) noexcept;

// The name (demangled where it is a C++ name) and start address of the function that holds `address`;
// false when no known symbol covers it. A symbol counts only when its known extent holds the address:
// the nearest symbol below an address inside a function that has no name of its own is not taken.
bool FindSymbol(const void* address, std::string& name, uint64_t& symbolAddress);

// The same lookup for the crash hook: the name as the module's symbol tables hold it (not demangled:
// demangling allocates), cut to nameSize - 1 bytes and NUL-terminated. Allocates nothing and never waits
// for a lock that the calling thread holds itself.
bool FindSymbolName(const void* address, char* name, size_t nameSize, uint64_t& symbolAddress) noexcept;

}  // namespace plat
