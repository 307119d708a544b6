// The exported API used from several host threads at once: each thread drives its own object against
// its own simulated device through the whole road, while other threads search for devices. Every
// object must see only its own device and its own audio.
#include <gtest/gtest.h>
#include <kestrune/Ql468Sdk.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ql468-sim/Ql468Sim.h"
#include "support/Tolerances.h"

namespace {

namespace sdk = Kestrune::SDK;

constexpr int kHosts = 3;
constexpr int kRounds = 2;
constexpr uint64_t kBlocks = 30;

// One host thread's road against its own device: connect, set and read back the tuners, receive audio
// until kBlocks callbacks came, stop and close; twice. Failures are collected as text, since a
// GoogleTest assertion belongs on the test's own thread.
void Road(sim::Ql468Sim& device, int host, std::vector<std::string>& failures) {
    auto fail = [&](const std::string& what) { failures.push_back("host " + std::to_string(host) + ": " + what); };
    std::unique_ptr<sdk::IQl468> dev(sdk::CreateQl468());
    if (!dev) return fail("CreateQl468 gave null");
    for (int round = 0; round < kRounds; ++round) {
        sdk::DeviceInitSettings init;
        init.device_ip = "127.0.0.1";
        init.device_port = device.ControlPort();
        init.host_ip = "127.0.0.1";
        if (!dev->Init(init)) return fail("Init failed");
        const std::string unit = "SIM468-000" + std::to_string(host + 1);
        if (dev->GetUnitId() != unit) return fail("connected to " + dev->GetUnitId() + ", not " + unit);
        const uint32_t tuners = dev->GetRecChansCount();
        std::vector<uint32_t> wanted(tuners), got(tuners);
        for (uint32_t t = 0; t < tuners; ++t) wanted[t] = 88000 + 1000 * static_cast<uint32_t>(host) + 100 * t + round;
        if (!dev->SetFmFreq(wanted.data())) return fail("SetFmFreq failed");
        if (!dev->GetFmFreq(got.data(), true) || got != wanted) return fail("GetFmFreq did not read back the set values");

        std::atomic<uint64_t> calls{0};
        std::atomic<bool> wrongLayout{false};
        sdk::DeviceStartSettings start;
        start.rtp_buf_size = testsupport::kHostRtpBufSize;
        start.rtp_buf_delay = testsupport::kHostRtpBufDelay;
        start.audio_callback = [&](const std::vector<float*>& recv, uint64_t frames) {
            if (recv.size() != 2 * tuners || frames != sim::kFramesPerPacket) wrongLayout = true;
            ++calls;
        };
        if (!dev->Start(start)) return fail("Start failed");
        // Bounded: at the device's 250 blocks a second, kBlocks take a fraction of a second.
        for (int i = 0; i < 1000 && calls < kBlocks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        dev->Stop();
        if (calls < kBlocks) fail("only " + std::to_string(calls.load()) + " audio blocks in 10 s");
        if (wrongLayout) fail("a callback had another layout than its own device's");
        dev->Close();
        if (dev->GetState() != sdk::Disconnected) return fail("not disconnected after Close");
    }
}

TEST(SdkThreads, ObjectsAndSearchesOnSeveralHostThreadsAtOnce) {
    std::vector<std::unique_ptr<sim::Ql468Sim>> devices;
    for (int h = 0; h < kHosts; ++h) {
        sim::Ql468SimConfig cfg;
        cfg.unit_id = "SIM468-000" + std::to_string(h + 1);
        cfg.tuners = 2 + static_cast<uint32_t>(h);  // each object must size everything from its own device
        cfg.discovery_port = 0;
        devices.push_back(std::make_unique<sim::Ql468Sim>(cfg));
        ASSERT_TRUE(devices.back()->Start()) << devices.back()->LastError();
    }

    std::vector<std::vector<std::string>> failures(kHosts + 2);
    std::vector<std::thread> threads;
    for (int h = 0; h < kHosts; ++h)
        threads.emplace_back([&, h] { Road(*devices[h], h, failures[h]); });
    // Two searches at the same time, each of its own device, beside the connected objects.
    for (int s = 0; s < 2; ++s) {
        threads.emplace_back([&, s] {
            std::vector<sdk::DeviceInfoEx> found;
            auto& out = failures[kHosts + s];
            if (!sdk::FindActiveDevices("127.0.0.1", 0, "127.255.255.255", devices[s]->DiscoveryPort(), found))
                out.push_back("search " + std::to_string(s) + " failed");
            else if (found.size() != 1 || found[0].unit_id != "SIM468-000" + std::to_string(s + 1))
                out.push_back("search " + std::to_string(s) + " found " + std::to_string(found.size()) + " devices");
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& list : failures)
        for (const auto& f : list) ADD_FAILURE() << f;
}

}  // namespace
