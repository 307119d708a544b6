// Child processes for tests (ChildProcess.h). Tests may call the operating system directly; this file
// keeps the two systems' process calls in one place.
#include "support/ChildProcess.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a child process, waits for it with a time limit and kills it when the limit passes, with
// one implementation for Windows and one for POSIX. A constructor that fails to start the child
// returns early without setting started_, and Wait then just returns the stored exit code. Wait
// and Kill both release the process handle or pid and set ended_, so later calls do not touch the
// system again. The destructor calls Kill, so a child does not outlive its object.
extern char** environ;
#endif

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
std::wstring Widen(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    // The first call only measures. The explicit source length means n counts no terminating zero,
    // so out has exactly the converted size.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// One argument quoted for the command line the child's C runtime splits again.
std::wstring Quote(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        // Backslashes are held back until the next character is known, because they are special
        // only in front of a quote.
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}
#endif

}  // namespace

#if defined(_WIN32)
ChildProcess::ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& outputFile) {
    std::wstring cmd = Quote(Widen(exe));
    for (const std::string& a : args) cmd += L" " + Quote(Widen(a));
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    HANDLE out = INVALID_HANDLE_VALUE;
    if (!outputFile.empty()) {
        // TRUE makes the file handle inheritable; without it the child could not use it as its
        // output.
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        out = CreateFileW(Widen(outputFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) return;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = out;
        si.hStdError = out;
    }
    PROCESS_INFORMATION pi{};
    // CreateProcessW may modify the command line in place, so it gets the writable buffer of cmd.
    const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // The child holds its own inherited copy, so this one is closed whether or not the start
    // succeeded.
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (!ok) return;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    started_ = true;
}

// Runs nothing here: inChild is not called and started_ is not set.
ChildProcess::ChildProcess(ForkThenExit fork) {
    (void)fork;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (!started_ || ended_) return exitCode_;
    const DWORD wait = WaitForSingleObject(static_cast<HANDLE>(process_), static_cast<DWORD>(timeout.count()));
    // A failed wait is treated like a timeout: the child is killed and the result is -1.
    if (wait != WAIT_OBJECT_0) {
        Kill();
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
    CloseHandle(static_cast<HANDLE>(process_));
    process_ = nullptr;
    ended_ = true;
    exitCode_ = static_cast<int>(code);
    return exitCode_;
}

// Waits up to ten seconds after terminating, since TerminateProcess returns before the process is
// gone. The recorded exit code is -1, not the 1 passed to the system.
void ChildProcess::Kill() {
    if (process_ == nullptr) return;
    TerminateProcess(static_cast<HANDLE>(process_), 1);
    WaitForSingleObject(static_cast<HANDLE>(process_), 10000);
    CloseHandle(static_cast<HANDLE>(process_));
    process_ = nullptr;
    ended_ = true;
    exitCode_ = -1;
}
#else
ChildProcess::ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::string& outputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Must follow the open: actions run in order, and this points stderr at the file just
        // opened as stdout.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of all, so all must be complete before this loop and
    // outlive the spawn call.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Uses exe as a path without searching PATH, and returns the error number directly instead of
    // -1.
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    pid_ = pid;
    started_ = true;
}

ChildProcess::ChildProcess(ForkThenExit fork) {
    std::fflush(nullptr);  // what the buffers hold is written once, by this process
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (fork.inChild) fork.inChild();
        // Ends the child here so that it never returns into the caller's code; std::exit still
        // runs exit handlers and flushes streams.
        std::exit(fork.exitCode);
    }
    if (pid < 0) return;
    pid_ = pid;
    started_ = true;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (!started_ || ended_) return exitCode_;
    const auto end = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 at once while the child runs, so the loop can check its deadline. Even
        // a zero timeout gets one poll.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            ended_ = true;
            // A child ended by a signal has no exit status and reports -1.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return exitCode_;
        }
        if (done < 0 || Clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Kill();
    return -1;
}

void ChildProcess::Kill() {
    // The guard matters beyond repeated calls: kill with pid 0 or -1 would signal a whole process
    // group or every process it may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Reaps the killed child, which would otherwise remain as a zombie.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ended_ = true;
    exitCode_ = -1;
}
#endif

ChildProcess::~ChildProcess() {
    Kill();
}

int RunChild(const std::string& exe, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
             const std::string& outputFile) {
    ChildProcess child(exe, args, outputFile);
    return child.Wait(timeout);
}

// A file that cannot be opened gives the same empty string as an empty file. Binary mode keeps
// line endings as written.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace testsupport
