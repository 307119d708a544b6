// The host of the end fixture's DLL: holds one of the DLL's threads in its end, then ends the process
// with exit code 7, which its parent waits for.
#include <cstdio>

extern "C" __declspec(dllimport) void EndFixtureHoldAnEndingThread();

int main() {
    EndFixtureHoldAnEndingThread();
    std::puts("a thread of the DLL is held in its end; the process ends");
    return 7;
}
