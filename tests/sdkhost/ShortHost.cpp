// A command-line host of the SDK for tests that run it as a child process: it makes one call through the
// public header and the shared library, prints what came of it and returns from main at once, the way a
// host that fails and exits does.
//   short-host find-refused                                    FindActiveDevices from a refused host_ip
//   short-host init-refused                                    Init with an unusable host_ip
//   short-host find-refused-at-exit | init-refused-at-exit     the same call, made by the destructor of an
//                                                              object at namespace scope while the process
//                                                              ends; main only starts a device object
//                                                              that was never Init (refused, one line)
//   short-host init <device_ip> <device_port> <host_port>      Init on a fixed host port, then Close
//   short-host busy-end <threads> <lines> [<pad>]              <threads> host threads fail FindActiveDevices
//                                                              in a loop (host_ip "t<thread> <call>"), main
//                                                              fails it <lines> times (host_ip "m <call>"),
//                                                              prints how many calls of each thread had
//                                                              returned ("returned <n> <n> ...") and
//                                                              returns while they go on; the destructor of
//                                                              an object at namespace scope fails it once
//                                                              more (host_ip "end 0"); with <pad>, each
//                                                              host_ip ends in a blank and <pad> letters x
// Exit code: 0 when the call came out as the mode expects (false for the refused ones, true for init),
// 1 when not, 2 for bad arguments.
#include <kestrune/Ql468Sdk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sdk = Kestrune::SDK;

namespace {

bool FindRefused() {
    std::vector<sdk::DeviceInfoEx> found;
    const bool ok = sdk::FindActiveDevices("255.255.255.255", 0, "127.255.255.255", 15001, found);
    std::printf("FindActiveDevices: %s\n", ok ? "true" : "false");
    return ok;
}

// FindActiveDevices from a host_ip with a blank, which it refuses with one line that quotes host_ip.
bool FindRefusedAs(const std::string& hostIp) {
    std::vector<sdk::DeviceInfoEx> found;
    return sdk::FindActiveDevices(hostIp, 0, "127.255.255.255", 15001, found);
}

// What ends each host_ip of busy-end (null: nothing); never destroyed, as the threads outlive main.
const std::string* g_pad = nullptr;

std::string Pad() {
    return g_pad != nullptr ? *g_pad : std::string();
}

bool FindRefusedAtEnd() {
    return FindRefusedAs("end 0" + Pad());
}

// Calls returned so far by each busy thread; trivially destructible, as the threads outlive main.
constexpr int kMaxBusyThreads = 16;
std::atomic<long> g_returned[kMaxBusyThreads];

// Init with the settings given (device_ip, device_port, host_port) or, without them, an unusable host_ip;
// then Close.
bool Init(char** settingsArgs) {
    std::unique_ptr<sdk::IQl468> device(sdk::CreateQl468());
    if (!device) return false;
    sdk::DeviceInitSettings settings;
    settings.device_ip = "127.0.0.1";
    settings.host_ip = "255.255.255.255";
    if (settingsArgs != nullptr) {
        settings.device_ip = settingsArgs[0];
        settings.device_port = static_cast<uint16_t>(std::atoi(settingsArgs[1]));
        settings.host_ip = "127.0.0.1";
        settings.host_port = static_cast<uint16_t>(std::atoi(settingsArgs[2]));
    }
    const bool ok = device->Init(settings);
    std::printf("Init: %s\n", ok ? "true" : "false");
    device->Close();
    return ok;
}

bool InitRefused() {
    return Init(nullptr);
}

struct RefusedCall {
    const char* mode;
    bool (*call)();
};
const RefusedCall kRefusedCalls[] = {{"find-refused", &FindRefused}, {"init-refused", &InitRefused}};

// Constructed before main, and so before the library's first use: its destructor runs while the process
// ends, on Linux after the library's process-end handler, on Windows before the library's DLL detaches.
struct CallAtExit {
    bool (*call)() = nullptr;
    ~CallAtExit() {
        if (call == nullptr || !call()) return;
        std::fflush(stdout);
        std::_Exit(1);  // a refused call that succeeded
    }
} g_callAtExit;

}  // namespace

// busy-end: see the file's comment. The threads are never joined: they are still writing when the
// process ends.
int BusyEnd(int threads, long lines, long pad) {
    if (threads < 0 || threads > kMaxBusyThreads || lines < 0 || pad < 0 || pad > 1000000) return 2;
    if (pad > 0) g_pad = new std::string(" " + std::string(static_cast<size_t>(pad), 'x'));
    for (int t = 0; t < threads; ++t) {
        std::thread([t] {
            const std::string prefix = "t" + std::to_string(t) + " ";
            for (long i = 0;; ++i) {
                if (FindRefusedAs(prefix + std::to_string(i) + Pad())) std::_Exit(1);
                g_returned[t].store(i + 1);
            }
        }).detach();
    }
    for (int t = 0; t < threads; ++t)
        while (g_returned[t].load() == 0) std::this_thread::yield();
    for (long i = 0; i < lines; ++i)
        if (FindRefusedAs("m " + std::to_string(i) + Pad())) return 1;
    std::string returned = "returned";
    for (int t = 0; t < threads; ++t) returned += " " + std::to_string(g_returned[t].load());
    std::printf("%s\n", returned.c_str());
    std::fflush(stdout);
    g_callAtExit.call = &FindRefusedAtEnd;
    return 0;
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "busy-end" && (argc == 4 || argc == 5))
        return BusyEnd(std::atoi(argv[2]), std::atol(argv[3]), argc == 5 ? std::atol(argv[4]) : 0);
    for (const RefusedCall& refused : kRefusedCalls) {
        if (mode == refused.mode && argc == 2) return refused.call() ? 1 : 0;
        if (mode == std::string(refused.mode) + "-at-exit" && argc == 2) {
            // The library's first use (the log's making) comes after the construction of g_callAtExit.
            std::unique_ptr<sdk::IQl468> device(sdk::CreateQl468());
            if (!device || device->Start(sdk::DeviceStartSettings())) return 1;
            g_callAtExit.call = refused.call;
            return 0;
        }
    }
    if (mode == "init" && argc == 5) return Init(argv + 2) ? 0 : 1;
    std::fprintf(stderr,
                 "usage: short-host find-refused | init-refused | find-refused-at-exit | init-refused-at-exit\n"
                 "     | init <device_ip> <device_port> <host_port> | busy-end <threads> <lines> [<pad>]\n");
    return 2;
}
