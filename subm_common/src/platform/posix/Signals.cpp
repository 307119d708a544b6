// POSIX/Linux backend of the signal hooks. Fault and abort signals map to SIGILL, SIGFPE, SIGSEGV and
// SIGABRT; console events come from SIGINT, SIGTERM and SIGHUP, whose handler only writes the event into
// a pipe that the console-event thread reads.
#include "platform/Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace plat {
namespace {

// ---------------------------------------------------------------------------------------------------
// Fault and abort signals

constexpr int kFaultSignals[] = {SIGILL, SIGFPE, SIGSEGV, SIGABRT};  // in FaultSignal order
constexpr size_t kFaultCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);

std::mutex g_faultMutex;  // serialises the changes of the actions below
std::atomic<FaultSignalHook> g_faultHooks[kFaultCount];
// The action each signal had before our handler was set; written only under g_faultMutex while our
// handler is not the signal's action.
struct sigaction g_previous[kFaultCount];

int IndexOfFault(int sig) noexcept {
    for (size_t i = 0; i < kFaultCount; ++i)
        if (kFaultSignals[i] == sig) return static_cast<int>(i);
    return -1;
}

void OnFaultSignal(int sig, siginfo_t*, void*) {
    const int savedErrno = errno;
    const int index = IndexOfFault(sig);
    if (index >= 0) {
        // Once only: the earlier action is back before the hook runs.
        sigaction(sig, &g_previous[index], nullptr);
        if (const FaultSignalHook hook = g_faultHooks[index].load()) hook(static_cast<FaultSignal>(index));
    }
    errno = savedErrno;
}

bool IsOurs(const struct sigaction& action) noexcept {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &OnFaultSignal;
}

// ---------------------------------------------------------------------------------------------------
// Console events

constexpr int kConsoleSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr unsigned kConsoleEvents[] = {ConsoleInterrupt, ConsoleBreak, ConsoleClose};

std::mutex g_consoleMutex;  // installation
std::atomic<ConsoleEventHandler> g_consoleHandler{nullptr};
std::atomic<int> g_consoleWriteFd{-1};
bool g_consoleInstalled = false;  // under g_consoleMutex

void OnConsoleSignal(int sig) {
    const int savedErrno = errno;
    for (size_t i = 0; i < sizeof(kConsoleSignals) / sizeof(kConsoleSignals[0]); ++i) {
        if (kConsoleSignals[i] != sig) continue;
        const unsigned char event = static_cast<unsigned char>(kConsoleEvents[i]);
        const int fd = g_consoleWriteFd.load();
        // Non-blocking: with the pipe full the event is dropped rather than stalling the interrupted thread.
        if (fd >= 0) (void)!write(fd, &event, 1);
    }
    errno = savedErrno;
}

int SignalOfEvent(unsigned event) noexcept {
    for (size_t i = 0; i < sizeof(kConsoleEvents) / sizeof(kConsoleEvents[0]); ++i)
        if (kConsoleEvents[i] == event) return kConsoleSignals[i];
    return 0;
}

// Calls the handler for every event read; an event the handler leaves unhandled gets the signal's
// default action, which ends the process.
void ConsoleEventLoop(int readFd) {
    for (;;) {
        unsigned char event = 0;
        const ssize_t n = read(readFd, &event, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        const ConsoleEventHandler handler = g_consoleHandler.load();
        if (handler != nullptr && handler(event)) continue;
        const int sig = SignalOfEvent(event);
        if (sig == 0) continue;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
        raise(sig);
    }
}

// The pipe and the thread that reads it. Called under g_consoleMutex.
unsigned StartConsoleThread() noexcept {
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) return static_cast<unsigned>(errno);
    if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
        const unsigned err = static_cast<unsigned>(errno);
        close(fds[0]);
        close(fds[1]);
        return err;
    }
    try {
        // Lives as long as the process; never joined.
        std::thread(&ConsoleEventLoop, fds[0]).detach();
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        return EAGAIN;
    }
    g_consoleWriteFd.store(fds[1]);
    return 0;
}

}  // namespace

unsigned SetFaultSignalHook(FaultSignal signal, FaultSignalHook hook) noexcept {
    const size_t index = static_cast<size_t>(signal);
    if (index >= kFaultCount) return EINVAL;
    const int sig = kFaultSignals[index];
    std::lock_guard<std::mutex> lock(g_faultMutex);
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) != 0) return static_cast<unsigned>(errno);
    g_faultHooks[index].store(hook);
    if (hook == nullptr) {
        // Only our own handler is taken back; an action set since by someone else stays.
        if (IsOurs(current) && sigaction(sig, &g_previous[index], nullptr) != 0) return static_cast<unsigned>(errno);
        return 0;
    }
    if (IsOurs(current)) return 0;
    struct sigaction action {};
    action.sa_sigaction = &OnFaultSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    g_previous[index] = current;
    if (sigaction(sig, &action, nullptr) != 0) return static_cast<unsigned>(errno);
    return 0;
}

unsigned InstallConsoleEventHandler(ConsoleEventHandler handler) noexcept {
    std::lock_guard<std::mutex> lock(g_consoleMutex);
    g_consoleHandler.store(handler);
    if (g_consoleInstalled) return 0;
    if (g_consoleWriteFd.load() < 0) {
        if (const unsigned err = StartConsoleThread()) return err;
    }
    struct sigaction action {};
    action.sa_handler = &OnConsoleSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : kConsoleSignals)
        if (sigaction(sig, &action, nullptr) != 0) return static_cast<unsigned>(errno);
    g_consoleInstalled = true;
    return 0;
}

}  // namespace plat
