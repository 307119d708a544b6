// A DLL made like the library's (the same static runtime, the library's layers, the same entry point)
// for a test of the process's end: one export starts a thread of this DLL and returns once that thread,
// having ended its work, is held inside the destruction of its thread-local objects, where the thread
// library holds its key lock. A process that then ends has that thread ended by the system with the lock
// still held.
#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<bool> g_held{false};

// Destroyed as its thread ends; never returns.
struct HeldAsItsThreadEnds {
    ~HeldAsItsThreadEnds() {
        g_held.store(true);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
};

}  // namespace

// The thread ends only once it is made and detached: the thread library holds the thread's own lock while
// the thread ends, and the creating thread's calls would wait for it.
extern "C" __declspec(dllexport) void EndFixtureHoldAnEndingThread() {
    static std::atomic<bool> detached{false};
    std::thread([] {
        thread_local HeldAsItsThreadEnds held;
        (void)held;
        while (!detached.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }).detach();
    detached.store(true);
    while (!g_held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
