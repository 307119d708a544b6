// The consumer of the installed SDK: makes a device object through the exported factory and checks
// the documented defaults, so that a wrong header, library or package file fails to build or run. It
// is compiled as C++11 while the library is C++20: strings, vectors and callables cross the boundary
// both ways, so a layout that differed between the two would show here.
#include <kestrune/Ql468Sdk.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

int main() {
    std::unique_ptr<Kestrune::SDK::IQl468> dev(Kestrune::SDK::CreateQl468());
    Kestrune::SDK::DeviceStartSettings start;
    start.audio_callback = [](const std::vector<float*>&, uint64_t) {};
    Kestrune::SDK::DeviceInitSettings init;
    init.device_ip = "300.1.1.1";  // refused at once, without a lookup
    init.host_ip = "127.0.0.1";
    std::vector<Kestrune::SDK::DeviceInfoEx> found(2);
    found[0].ip = "kept only if the library failed to empty the vector";
    const bool ok = dev && dev->GetState() == Kestrune::SDK::Disconnected && dev->GetRecChansCount() == 0 &&
                    !dev->Start(start) && start.rtp_buf_size == 20 && start.rtp_buf_delay == 10 &&
                    !dev->Init(init) && dev->GetUnitId().empty() &&
                    !Kestrune::SDK::FindActiveDevices("", 0, "127.255.255.255", 15001, found) && found.empty();
    std::printf("consumer: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
