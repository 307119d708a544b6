// Child processes for tests: starts a program with arguments, its output going to a file, or (POSIX)
// makes a copy of this process with fork() that exits at once; waits for its exit with a timeout and
// gives its exit code. POSIX posix_spawn, fork and waitpid; Win32 CreateProcessW.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Whether this system can make a process by fork() without exec (Windows cannot).
#if defined(_WIN32)
constexpr bool kCanFork = false;
#else
constexpr bool kCanFork = true;
#endif

// A child made by fork() without exec that runs inChild (when set), then calls exit(exitCode): it runs
// this process's atexit functions and static destructors, in a copy of the process that has only the
// forking thread.
struct ForkThenExit {
    int exitCode;
    std::function<void()> inChild;
};

// One child process. The destructor kills a child that is still running.
class ChildProcess {
public:
    // Starts exe with args (UTF-8). Standard output and error go to outputFile (created anew), or stay
    // this process's own when it is empty. Started() tells whether the system started it.
    ChildProcess(const std::string& exe, const std::vector<std::string>& args, const std::string& outputFile = {});
    // Not started where kCanFork is false.
    explicit ChildProcess(ForkThenExit fork);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return started_; }
    // Waits for the child's end: its exit code, or -1 when it was ended by a signal, was not started, or
    // did not end within the timeout (it is then killed).
    int Wait(std::chrono::milliseconds timeout);

private:
    void Kill();

    bool started_ = false;
    bool ended_ = false;
    int exitCode_ = -1;
#if defined(_WIN32)
    void* process_ = nullptr;
#else
    int pid_ = -1;
#endif
};

// Starts exe with args, waits for its end and returns its exit code (-1 as Wait says).
int RunChild(const std::string& exe, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
             const std::string& outputFile = {});

// The whole content of a text file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace testsupport
