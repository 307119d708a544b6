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
// Exit code: 0 when the call came out as the mode expects (false for the refused ones, true for init),
// 1 when not, 2 for bad arguments.
#include <kestrune/Ql468Sdk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace sdk = Kestrune::SDK;

namespace {

bool FindRefused() {
    std::vector<sdk::DeviceInfoEx> found;
    const bool ok = sdk::FindActiveDevices("255.255.255.255", 0, "127.255.255.255", 15001, found);
    std::printf("FindActiveDevices: %s\n", ok ? "true" : "false");
    return ok;
}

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

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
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
                 "     | init <device_ip> <device_port> <host_port>\n");
    return 2;
}
