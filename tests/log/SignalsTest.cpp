// Tests of signal and console-event handling: signal names, registration rules of the signal-handler
// collection, console events mapped to signals, and real signals delivered to registered objects.
// Registering installs process-wide hooks, so those cases run in re-executed child processes.
#include <gtest/gtest.h>
#include <signal.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "log/signals.h"
#include "platform/Thread.h"

namespace {

// Records the signals it is called with and the threads that called it.
class Recorder : public os::SignalHandler {
public:
    void OnSignal(int signal) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            signals_.push_back(signal);
            threads_.push_back(plat::CurrentThreadId());
        }
        changed_.notify_all();
    }
    std::vector<int> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int> out;
        out.swap(signals_);
        threads_.clear();
        return out;
    }
    // Waits for the first call; the calling thread's id, or 0 after a generous timeout.
    unsigned WaitForCall() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !signals_.empty(); })) return 0;
        return threads_.front();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> signals_;
    std::vector<unsigned> threads_;
};

// A check inside a child process: reports the failed condition and ends the child with the line number.
#define CHILD_CHECK(cond)                                                                 \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond); \
            std::fflush(stderr);                                                          \
            _exit(__LINE__ % 250 + 1);                                                    \
        }                                                                                 \
    } while (0)

using Signals = std::vector<int>;

class SignalChildTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST(SignalNamesTest, FormatSignal) {
    const struct {
        int signal;
        const char* text;
    } cases[] = {
        {2, "2(SIGINT)"},        {3, "3(SIGQUIT)"},       {4, "4(SIGILL)"},
        {8, "8(SIGFPE)"},        {11, "11(SIGSEGV)"},     {15, "15(SIGTERM)"},
        {21, "21(SIGBREAK)"},    {22, "22(SIGABRT)"},     {128, "128(SIGLOGOFF)"},
        {129, "129(SIGSHTDWN)"}, {256, "256(SIGUNUSED)"}, {7, "7(*UNKNOWN*)"},
        {0, "0(*UNKNOWN*)"},     {-1, "-1(*UNKNOWN*)"},   {INT_MIN, "-2147483648(*UNKNOWN*)"},
    };
    for (const auto& c : cases) {
        char text[32];
        EXPECT_STREQ(c.text, os::FormatSignal(c.signal, text));
    }
}

TEST(ConsoleEventTest, UnlistedEventsAreNotHandled) {
    for (unsigned event : {3u, 4u, 7u, 100u}) EXPECT_FALSE(os::ConsoleCtrlHandler(event)) << event;
}

static void RegistrationRulesChild() {
    Recorder first, second;
    // 256 is never registered.
    CHILD_CHECK(first.Register(os::SignalUnused) == nullptr);
    os::CrtSignalHandler(os::SignalUnused);
    CHILD_CHECK(first.Take().empty());

    // A list skips 256.
    const int list[] = {2, 256, 15};
    first.Register(list, 3);
    for (int s : {2, 256, 15}) os::CrtSignalHandler(s);
    CHILD_CHECK((first.Take() == Signals{2, 15}));

    // A second object takes signal 2 over and gets the first back.
    CHILD_CHECK(second.Register(2) == &first);
    os::CrtSignalHandler(2);
    CHILD_CHECK(first.Take().empty());
    CHILD_CHECK((second.Take() == Signals{2}));

    // Unregistering a signal held by another object changes nothing.
    first.Unregister(2);
    os::CrtSignalHandler(2);
    CHILD_CHECK((second.Take() == Signals{2}));

    // UnregisterAll removes only the object's own entries.
    second.UnregisterAll();
    os::CrtSignalHandler(2);
    os::CrtSignalHandler(15);
    CHILD_CHECK(second.Take().empty());
    CHILD_CHECK((first.Take() == Signals{15}));
    first.Unregister(15);
    CHILD_CHECK(first.Register(15) == nullptr);  // the entry was gone
    first.UnregisterAll();
    _exit(0);
}

TEST_F(SignalChildTest, RegistrationRules) {
    EXPECT_EXIT(RegistrationRulesChild(), ::testing::ExitedWithCode(0), "");
}

static void ConsoleEventsMapToSignalsChild() {
    Recorder breakOnly, terminate, other;
    // Break with a handler for 21 only reaches it with 21.
    breakOnly.Register(os::SignalBreak);
    CHILD_CHECK(os::ConsoleCtrlHandler(1));
    CHILD_CHECK((breakOnly.Take() == Signals{21}));
    // With handlers for 15 and 21 only the one for 15 is called.
    terminate.Register(os::SignalTerminate);
    CHILD_CHECK(os::ConsoleCtrlHandler(1));
    CHILD_CHECK((terminate.Take() == Signals{15}));
    CHILD_CHECK(breakOnly.Take().empty());

    // Interrupt, close, log-off and shutdown; an event with no handler is not handled.
    CHILD_CHECK(!os::ConsoleCtrlHandler(0));
    const int list[] = {2, 3, 128, 129};
    other.Register(list, 4);
    for (unsigned event : {0u, 2u, 5u, 6u}) CHILD_CHECK(os::ConsoleCtrlHandler(event));
    CHILD_CHECK((other.Take() == Signals{2, 3, 128, 129}));
    CHILD_CHECK(!os::ConsoleCtrlHandler(4));
    CHILD_CHECK(other.Take().empty());
    _exit(0);
}

TEST_F(SignalChildTest, ConsoleEventsMapToSignals) {
    EXPECT_EXIT(ConsoleEventsMapToSignalsChild(), ::testing::ExitedWithCode(0), "");
}

#if !defined(_WIN32)
static void ConsoleSignalsReachTheirHandlerOnAThreadOfTheirOwnChild() {
    Recorder interrupt;
    interrupt.Register(os::SignalInterrupt);
    kill(getpid(), SIGINT);
    const unsigned thread = interrupt.WaitForCall();
    CHILD_CHECK(thread != 0);
    CHILD_CHECK(thread != plat::CurrentThreadId());
    CHILD_CHECK((interrupt.Take() == Signals{2}));

    Recorder breakOnly;
    breakOnly.Register(os::SignalBreak);
    kill(getpid(), SIGTERM);
    CHILD_CHECK(breakOnly.WaitForCall() != 0);
    CHILD_CHECK((breakOnly.Take() == Signals{21}));

    // Once nobody handles the event, its default action ends the process.
    interrupt.UnregisterAll();
    breakOnly.UnregisterAll();
    kill(getpid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::seconds(10));  // bounded: the signal ends the process first
    _exit(0);
}

#endif

TEST_F(SignalChildTest, ConsoleSignalsReachTheirHandlerOnAThreadOfTheirOwn) {
#if defined(_WIN32)
    GTEST_SKIP() << "console events come only from a console, and a test run has none to send them";
#else
    EXPECT_EXIT(ConsoleSignalsReachTheirHandlerOnAThreadOfTheirOwnChild(), ::testing::KilledBySignal(SIGHUP), "");
#endif
}

static void FaultSignalHookRunsOnceOnTheRaisingThreadChild() {
    Recorder abortHandler;
    abortHandler.Register(os::SignalAbort);
    raise(SIGABRT);
    CHILD_CHECK(abortHandler.WaitForCall() == plat::CurrentThreadId());
    CHILD_CHECK((abortHandler.Take() == Signals{22}));
    std::fprintf(stderr, "hook ran once\n");
    std::fflush(stderr);
    // The signal's earlier action is back: the second one ends the process.
    raise(SIGABRT);
    _exit(0);
}

TEST_F(SignalChildTest, FaultSignalHookRunsOnceOnTheRaisingThread) {
#if defined(__SANITIZE_THREAD__)
    // The hook runs inside the signal handler and allocates; ThreadSanitizer reports that call.
    GTEST_SKIP() << "ThreadSanitizer reports the hook's signal-unsafe calls";
#endif
#if defined(_WIN32)
    // The C runtime's default action for SIGABRT ends the process with exit code 3.
    EXPECT_EXIT(FaultSignalHookRunsOnceOnTheRaisingThreadChild(), ::testing::ExitedWithCode(3), "hook ran once");
#else
    EXPECT_EXIT(FaultSignalHookRunsOnceOnTheRaisingThreadChild(), ::testing::KilledBySignal(SIGABRT), "hook ran once");
#endif
}
