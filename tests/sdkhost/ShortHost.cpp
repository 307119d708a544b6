// A command-line host of the SDK for tests that run it as a child process: it makes one call through the
// public header and the shared library, prints what came of it and returns from main at once, the way a
// host that fails and exits does.
//   short-host find-refused                                    FindActiveDevices from a refused host_ip
//   short-host init-refused                                    Init with an unusable host_ip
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

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "find-refused") {
        std::vector<sdk::DeviceInfoEx> found;
        const bool ok = sdk::FindActiveDevices("255.255.255.255", 0, "127.255.255.255", 15001, found);
        std::printf("FindActiveDevices: %s\n", ok ? "true" : "false");
        return ok ? 1 : 0;
    }
    if (mode == "init-refused" || (mode == "init" && argc == 5)) {
        std::unique_ptr<sdk::IQl468> device(sdk::CreateQl468());
        if (!device) return 1;
        sdk::DeviceInitSettings settings;
        settings.device_ip = "127.0.0.1";
        settings.host_ip = "255.255.255.255";
        if (mode == "init") {
            settings.device_ip = argv[2];
            settings.device_port = static_cast<uint16_t>(std::atoi(argv[3]));
            settings.host_ip = "127.0.0.1";
            settings.host_port = static_cast<uint16_t>(std::atoi(argv[4]));
        }
        const bool ok = device->Init(settings);
        std::printf("Init: %s\n", ok ? "true" : "false");
        device->Close();
        return ok == (mode == "init") ? 0 : 1;
    }
    std::fprintf(stderr,
                 "usage: short-host find-refused | init-refused | init <device_ip> <device_port> <host_port>\n");
    return 2;
}
