// Tests of the ql468-sim program's stop: it runs as a child process, answers a request, and on a stop
// event (SIGHUP, SIGTERM and SIGINT on Linux; Ctrl+C through a console of the test's own on Windows) stops
// its devices, prints its summary and exits with 0.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimTestClient.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(SUBM_SIM_EXE)

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The simulator as a child process with its standard output on a pipe.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& args) { started_ = Start(args); }
    ~SimProcess() { Kill(); }
    bool Started() const { return started_; }
    const std::string& Output() const { return out_; }

    // Reads the output until it holds text; false when the child ends or the time runs out first.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (out_.find(text) == std::string::npos) {
            if (Clock::now() >= end || !ReadSome(50ms)) {
                if (out_.find(text) != std::string::npos) return true;
                if (Clock::now() >= end || Ended()) return false;
            }
        }
        return true;
    }

    // Waits for the child's end, reading its output; its exit code, or -1 when it was ended by a signal
    // or did not end in time (it is then killed).
    int WaitForExit(std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            ReadSome(50ms);
            if (Ended()) {
                while (ReadSome(0ms)) {
                }
                return exitCode_;
            }
        }
        Kill();
        return -1;
    }

#if defined(_WIN32)
    // Ctrl+C to every process of the console that the child shares with this one.
    bool SendCtrlC() {
        return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
    }
#else
    bool Signal(int sig) {
        return kill(pid_, sig) == 0;
    }
#endif

private:
#if defined(_WIN32)
    bool Start(const std::vector<std::string>& args) {
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        HANDLE writeEnd = nullptr;
        if (!CreatePipe(&read_, &writeEnd, &sa, 0)) return false;
        SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
        std::string exe = SUBM_SIM_EXE;
        for (char& c : exe)
            if (c == '/') c = '\\';
        std::string cmd = "\"" + exe + "\"";
        for (const std::string& a : args) cmd += " " + a;
        std::wstring wcmd(cmd.begin(), cmd.end());
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = writeEnd;
        si.hStdError = writeEnd;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        // The child shares this process's console and process group, so Ctrl+C reaches it.
        const BOOL ok = CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi_);
        CloseHandle(writeEnd);
        return ok != FALSE;
    }
    bool ReadSome(std::chrono::milliseconds wait) {
        const auto end = Clock::now() + wait;
        for (;;) {
            DWORD avail = 0;
            if (!PeekNamedPipe(read_, nullptr, 0, nullptr, &avail, nullptr)) return false;
            if (avail > 0) {
                char buf[4096];
                DWORD got = 0;
                if (!ReadFile(read_, buf, avail < sizeof(buf) ? avail : sizeof(buf), &got, nullptr) || got == 0)
                    return false;
                out_.append(buf, got);
                return true;
            }
            if (Clock::now() >= end) return false;
            Sleep(5);
        }
    }
    bool Ended() {
        if (pi_.hProcess == nullptr) return true;
        if (WaitForSingleObject(pi_.hProcess, 0) != WAIT_OBJECT_0) return false;
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        exitCode_ = static_cast<int>(code);
        return true;
    }
    void Kill() {
        if (pi_.hProcess != nullptr) {
            if (WaitForSingleObject(pi_.hProcess, 0) != WAIT_OBJECT_0) {
                TerminateProcess(pi_.hProcess, 1);
                WaitForSingleObject(pi_.hProcess, 10000);
            }
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
            pi_.hProcess = nullptr;
        }
        if (read_ != nullptr) CloseHandle(read_);
        read_ = nullptr;
    }
    PROCESS_INFORMATION pi_{};
    HANDLE read_ = nullptr;
#else
    bool Start(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<std::string> all{SUBM_SIM_EXE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, SUBM_SIM_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        read_ = fds[0];
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    bool ReadSome(std::chrono::milliseconds wait) {
        pollfd p{read_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(read_, buf, sizeof(buf));
        if (n <= 0) return false;
        out_.append(buf, static_cast<size_t>(n));
        return true;
    }
    bool Ended() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (read_ >= 0) close(read_);
        read_ = -1;
    }
    pid_t pid_ = -1;
    int read_ = -1;
#endif
    bool started_ = false;
    std::string out_;
    int exitCode_ = -1;
};

// A control port that was free a moment ago.
uint16_t FreePort() {
    testsupport::UdpPeer probe;
    return probe.Bind() ? probe.Port() : 0;
}

// Starts the simulator, checks that it answers a request, and returns it ready for the stop event.
std::unique_ptr<SimProcess> StartServing(uint16_t& port) {
    port = FreePort();
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{
        "--ip", "127.0.0.1", "--port", std::to_string(port), "--no-discovery", "--tuners", "1"});
    EXPECT_TRUE(sim->Started());
    EXPECT_TRUE(sim->WaitForOutput("ql468-sim: ready", 20s)) << sim->Output();
    simtest::Client client;
    EXPECT_TRUE(client.Send(testsupport::Loopback(port), "get_state", 1));
    auto reply = client.Recv(5s);
    EXPECT_TRUE(reply.has_value()) << "the simulator did not answer";
    return sim;
}

// The summary comes after the devices were stopped, and counts the one request.
void ExpectCleanStop(SimProcess& sim) {
    EXPECT_EQ(sim.WaitForExit(20s), 0) << sim.Output();
    EXPECT_NE(sim.Output().find("ql468-sim: 127.0.0.1: 1 messages received, 0 malformed"), std::string::npos)
        << sim.Output();
}

}  // namespace

#if !defined(_WIN32)
TEST(SimStop, EachStopSignalEndsTheRunCleanly) {
    // SIGHUP is the end of the terminal: the simulator's console-close event.
    for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        uint16_t port = 0;
        auto sim = StartServing(port);
        ASSERT_TRUE(sim->Signal(sig));
        ExpectCleanStop(*sim);
    }
}
#else
BOOL WINAPI IgnoreCtrlC(DWORD event) {
    return event == CTRL_C_EVENT ? TRUE : FALSE;
}

TEST(SimStop, CtrlCEndsTheRunCleanly) {
    // Ctrl+C reaches every process of a console, so the test takes a console of its own that only it and
    // the simulator share, and handles the event itself. Leaving a console whose window shows this
    // program's output would lose the rest of it.
    if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR)
        GTEST_SKIP() << "the output goes to a console window; run with the output to a file or pipe, as CTest does";
    FreeConsole();
    // Under Wine, with other test programs starting and ending at the same time, the first request for
    // a console is now and then refused (error 1); it is the test's setting up, not what it checks.
    bool haveConsole = false;
    for (int attempt = 0; attempt < 5 && !haveConsole; ++attempt) {
        if (attempt > 0) Sleep(100);
        haveConsole = AllocConsole() != FALSE;
    }
    ASSERT_TRUE(haveConsole) << "error " << GetLastError();
    ASSERT_TRUE(SetConsoleCtrlHandler(IgnoreCtrlC, TRUE));
    {
        uint16_t port = 0;
        auto sim = StartServing(port);
        ASSERT_TRUE(sim->SendCtrlC()) << "error " << GetLastError();
        ExpectCleanStop(*sim);
    }
    SetConsoleCtrlHandler(IgnoreCtrlC, FALSE);
    FreeConsole();
}
#endif

#endif  // SUBM_SIM_EXE
