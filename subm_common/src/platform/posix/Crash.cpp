// POSIX/Linux backend of the crash hook: fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) with
// their siginfo codes stand for the faults, backtrace() for stack capture and dladdr for symbols.
#include "platform/Crash.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/Clock.h"

namespace plat {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<CrashHook> g_hook{nullptr};

// Threads inside the hook. A thread found here faults again inside the hook: that fault must end the
// process instead of running the hook once more. Threads that crash at the same time each take a slot.
constexpr size_t kCrashSlots = 16;
std::atomic<long> g_crashingThreads[kCrashSlots];

// A separate stack for the hook of the installing thread (a stack overflow leaves no room on its own).
alignas(16) char g_altStack[64 * 1024];

// False when the calling thread is already inside the hook; otherwise records it (when a slot is free).
bool EnterHook(long tid) noexcept {
    for (auto& slot : g_crashingThreads)
        if (slot.load() == tid) return false;
    for (auto& slot : g_crashingThreads) {
        long expected = 0;
        if (slot.compare_exchange_strong(expected, tid)) break;
    }
    return true;
}

// The default action for the signal, delivered as soon as the handler returns (a hardware fault repeats
// at its instruction anyway).
void EndTheSystemsWay(int sig) noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    raise(sig);
}

CrashKind KindOf(int sig, int code) noexcept {
    switch (sig) {
        case SIGSEGV:
            return CrashKind::AccessViolation;
        case SIGBUS:
            return code == BUS_ADRALN ? CrashKind::Misalignment : CrashKind::InPageError;
        case SIGILL:
            return code == ILL_PRVOPC || code == ILL_PRVREG ? CrashKind::PrivilegedInstruction
                                                            : CrashKind::IllegalInstruction;
        case SIGABRT:
            return CrashKind::Abort;
        case SIGFPE:
            switch (code) {
                case FPE_INTDIV:
                    return CrashKind::IntegerDivideByZero;
                case FPE_INTOVF:
                    return CrashKind::IntegerOverflow;
                case FPE_FLTDIV:
                    return CrashKind::FloatDivideByZero;
                case FPE_FLTOVF:
                    return CrashKind::FloatOverflow;
                case FPE_FLTUND:
                    return CrashKind::FloatUnderflow;
                case FPE_FLTRES:
                    return CrashKind::FloatInexactResult;
                case FPE_FLTINV:
                    return CrashKind::FloatInvalidOperation;
                case FPE_FLTSUB:
                    return CrashKind::FloatSubscriptOutOfRange;
                default:
                    return CrashKind::Unknown;
            }
        default:
            return CrashKind::Unknown;
    }
}

uint64_t InstructionAddress(const siginfo_t* info, void* context) noexcept {
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    if (uc != nullptr) return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (uc != nullptr) return static_cast<uint64_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
#endif
    return reinterpret_cast<uintptr_t>(info->si_addr);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const CrashHook hook = g_hook.load();
    if (hook == nullptr || !EnterHook(static_cast<long>(syscall(SYS_gettid)))) {
        EndTheSystemsWay(sig);
        errno = savedErrno;
        return;
    }
    CrashInfo crash;
    crash.kind = KindOf(sig, info != nullptr ? info->si_code : 0);
    crash.address = info != nullptr ? InstructionAddress(info, context) : 0;
    hook(crash);
    // The hook came back: the process ends as it would have without it.
    EndTheSystemsWay(sig);
    errno = savedErrno;
}

}  // namespace

unsigned InstallCrashHook(CrashHook hook) noexcept {
    // backtrace() loads its unwinder at its first call; do that here, not inside the hook.
    void* warmUp[2];
    backtrace(warmUp, 2);
    // The local time of the report's stamp comes from the zone offset found here or later.
    WallTime now;
    CivilTime local;
    if (WallClock(now)) (void)ToLocalTime(now.sec, local);

    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t stack{};
        stack.ss_sp = g_altStack;
        stack.ss_size = sizeof(g_altStack);
        sigaltstack(&stack, nullptr);  // without it the hook still runs, only not after a stack overflow
    }

    g_hook.store(hook);
    struct sigaction action {};
    action.sa_sigaction = &OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals)
        if (sigaction(sig, &action, nullptr) != 0) return static_cast<unsigned>(errno);
    return 0;
}

void AbortProcess() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGABRT);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    abort();
}

size_t CaptureStack(void** frames, size_t maxFrames) noexcept {
    if (frames == nullptr || maxFrames == 0) return 0;
    const int n = backtrace(frames, static_cast<int>(maxFrames));
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool FindSymbol(const void* address, std::string& name, uint64_t& symbolAddress) {
    // dladdr names a symbol only when the symbol's size covers the address (or the address is the start
    // of a symbol without size): a hidden or static function is not named after a symbol below it.
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) return false;
    int status = -1;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr)
        name = demangled;
    else
        name = info.dli_sname;
    free(demangled);
    symbolAddress = reinterpret_cast<uintptr_t>(info.dli_saddr);
    return true;
}

bool FindSymbolName(const void* address, char* name, size_t nameSize, uint64_t& symbolAddress) noexcept {
    if (name == nullptr || nameSize == 0) return false;
    // dladdr reads the loaded modules' dynamic symbol tables under the loader's recursive lock and
    // allocates nothing.
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) return false;
    size_t n = 0;
    for (const char* s = info.dli_sname; *s != '\0' && n + 1 < nameSize; ++s) name[n++] = *s;
    name[n] = '\0';
    symbolAddress = reinterpret_cast<uintptr_t>(info.dli_saddr);
    return true;
}

}  // namespace plat
