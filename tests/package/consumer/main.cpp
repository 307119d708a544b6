// The consumer of the installed SDK: makes a device object through the exported factory and checks
// the documented defaults, so that a wrong header, library or package file fails to build or run.
#include <kestrune/Ql468Sdk.h>

#include <cstdio>
#include <memory>

int main() {
    std::unique_ptr<Kestrune::SDK::IQl468> dev(Kestrune::SDK::CreateQl468());
    Kestrune::SDK::DeviceStartSettings start;
    const bool ok = dev && dev->GetState() == Kestrune::SDK::Disconnected && dev->GetRecChansCount() == 0 &&
                    !dev->Start(start) && start.rtp_buf_size == 20 && start.rtp_buf_delay == 10;
    std::printf("consumer: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
