// Tests of the API object built from its own sources: a re-Init that fails before the device's own Init
// (the device cannot be made, or has no tuner interface) leaves nothing of the previous connection behind:
// no tuner interface, no device record, no host callback.
#include <gtest/gtest.h>
#include <kestrune/Ql468Sdk.h>

#include <memory>
#include <string>
#include <vector>

#include "Ql468Seam.h"
#include "ql468-sim/Ql468Sim.h"

namespace {

namespace sdk = Kestrune::SDK;

Kestrune::IDevice* NoDevice(Kestrune::DeviceType, Network::INetManager&, Network::INetManager&) {
    return nullptr;
}

// A device of another model: it has no Ql468 tuner interface.
Kestrune::IDevice* OtherModel(Kestrune::DeviceType, Network::INetManager& control, Network::INetManager& audio) {
    return Kestrune::IDevice::CreateDevice(Kestrune::DeviceTypeQl196, control, audio);
}

// Restores the library's own factory however a test ends.
struct FactoryGuard {
    ~FactoryGuard() { Kestrune::SdkSeam::SetDeviceFactory(nullptr); }
};

TEST(SdkReinit, AReinitThatFailsBeforeTheDevicesInitClearsTunerRecordAndCallback) {
    sim::Ql468SimConfig cfg;
    cfg.tuners = 2;
    sim::Ql468Sim device(cfg);
    ASSERT_TRUE(device.Start()) << device.LastError();
    sdk::DeviceInitSettings init;
    init.device_ip = "127.0.0.1";
    init.device_port = device.ControlPort();
    init.host_ip = "127.0.0.1";

    const struct {
        const char* what;
        Kestrune::SdkSeam::DeviceFactory factory;
    } cases[] = {{"no device", NoDevice}, {"no tuner interface", OtherModel}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FactoryGuard guard;
        std::unique_ptr<sdk::IQl468> dev(sdk::CreateQl468());
        ASSERT_TRUE(dev->Init(init));
        // The host's callback holds a token: every copy of the callback that the object keeps holds it too.
        auto token = std::make_shared<int>(0);
        sdk::DeviceStartSettings start;
        start.audio_callback = [token](const std::vector<float*>&, uint64_t) {};
        ASSERT_TRUE(dev->Start(start));
        start = sdk::DeviceStartSettings();
        ASSERT_GT(token.use_count(), 1);

        Kestrune::SdkSeam::SetDeviceFactory(c.factory);
        EXPECT_FALSE(dev->Init(init));

        EXPECT_EQ(token.use_count(), 1);  // the callback is gone with the old device
        EXPECT_EQ(dev->GetState(), sdk::Disconnected);
        EXPECT_EQ(dev->GetUnitId(), "");
        EXPECT_EQ(dev->GetDeviceInfo().inputs, 0u);
        EXPECT_EQ(dev->GetDeviceInfo().unit_id, "");
        EXPECT_EQ(dev->GetRecChansCount(), 0u);
        uint32_t freqs[2] = {};
        sdk::Ql468TunerQualityValues quality[2];
        sdk::Ql468TunerRdsDataValues rds[2];
        EXPECT_FALSE(dev->GetFmFreq(freqs, false));
        EXPECT_FALSE(dev->SetFmFreq(freqs));
        EXPECT_FALSE(dev->GetFmQuality(quality, false));
        EXPECT_FALSE(dev->GetRdsData(rds, false));
        EXPECT_FALSE(dev->Start(sdk::DeviceStartSettings()));
        // The old connection was closed: the device was told to stop streaming.
        EXPECT_EQ(device.StreamTargets(), (std::vector<std::string>{"", ""}));

        // The same object connects again once devices can be made.
        Kestrune::SdkSeam::SetDeviceFactory(nullptr);
        ASSERT_TRUE(dev->Init(init));
        EXPECT_EQ(dev->GetRecChansCount(), 2u);
        EXPECT_TRUE(dev->GetFmFreq(freqs, false));
    }
}

}  // namespace
