// POSIX backend of the process-end handler: an atexit function, so it runs when exit() begins (after a
// return from main), while the process's other threads still run, and before the static objects
// constructed ahead of its registration are destroyed. A child made by fork() inherits the atexit
// function, which does nothing there.
#include "platform/ProcessEnd.h"

#include <stdlib.h>

#include <atomic>

#include "platform/Thread.h"

namespace {

std::atomic<plat::ProcessEndHandler> g_handler{nullptr};
std::atomic<int> g_hook{0};              // 0 not made, 1 made, -1 refused
std::atomic<unsigned> g_hookProcess{0};  // the process that made the hook

void AtExit() {
    if (plat::CurrentProcessId() != g_hookProcess.load()) return;
    const plat::ProcessEndHandler handler = g_handler.exchange(nullptr);
    if (handler != nullptr) handler(plat::ProcessEnd::Exit);
}

}  // namespace

namespace plat {

bool SetProcessEndHandler(ProcessEndHandler handler) noexcept {
    g_handler.store(handler);
    int expected = 0;
    if (g_hook.compare_exchange_strong(expected, 1)) {
        g_hookProcess.store(CurrentProcessId());
        if (atexit(&AtExit) != 0) g_hook.store(-1);
    }
    return g_hook.load() == 1;
}

}  // namespace plat
