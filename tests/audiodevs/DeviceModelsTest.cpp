// The life cycle that the Ql4 and Ql196 models share with every device, run for each against its
// scripted device on loopback: the factory and the model's own interface, the refusal of a model
// request while disconnected, and connection, audio start and stop, and Close.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "audiodevs/KestruneDeviceQl196.h"
#include "audiodevs/KestruneDeviceQl4.h"
#include "audiodevs/ScriptedModels.h"
#include "net/INet.h"
#include "ql468-sim/SimNet.h"
#include "support/LogCapture.h"

namespace {

// Takes its own copy and marks that as checked, so a result can be compared by text in one
// expression and the caller's object can still be asked for GetMethod afterwards.
std::wstring TextOf(ErrInfo err) {
    err.SetChecked();
    return err.GetErrStr();
}

// What differs between the models in the shared life cycle.
struct Ql4Model {
    using Device = Kestrune::DeviceQl4;
    using Peer = modeltest::ScriptedQl4;
    static constexpr Kestrune::DeviceType kType = Kestrune::DeviceTypeQl4;
    static constexpr const wchar_t* kUnitId = L"SIM4-0042";
    static bool HasItsInterfaceOnly(Kestrune::IDevice& d) {
        // The accessors for the other two models must give null, so an accessor that answers for
        // the wrong model fails here.
        return d.GetIDeviceQl4() != nullptr && d.GetIDeviceQl196() == nullptr && d.GetIDeviceQl468() == nullptr;
    }
    // A request of the model's own that needs a connection, the message it sends, and the method its
    // refusal names (null: not checked).
    static ErrInfo OwnRequest(Device& d) { return d.SendCurrentTimeToDevice(); }
    static constexpr const char* kOwnMessage = "cur_time";
    static constexpr const char* kOwnMethod = "Kestrune::DeviceQl4::SendCurrentTimeToDevice";
};

struct Ql196Model {
    using Device = Kestrune::DeviceQl196;
    using Peer = modeltest::ScriptedQl196;
    static constexpr Kestrune::DeviceType kType = Kestrune::DeviceTypeQl196;
    static constexpr const wchar_t* kUnitId = L"SIM196-0007";
    static bool HasItsInterfaceOnly(Kestrune::IDevice& d) {
        return d.GetIDeviceQl196() != nullptr && d.GetIDeviceQl4() == nullptr && d.GetIDeviceQl468() == nullptr;
    }
    // The argument true makes the request wait for the "state" reply instead of returning on the
    // acknowledgement.
    static ErrInfo OwnRequest(Device& d) { return d.SendMsgGetState(true); }
    static constexpr const char* kOwnMessage = "get_state";
    static constexpr const char* kOwnMethod = nullptr;  // the refusal comes from the device base
};

// Members are destroyed in reverse order of declaration: the device goes first, then its peer and
// the managers, and the log last. Keep that order when adding members.
template <typename Model>
class DeviceModel : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests may use dev_ without a
    // null check. The device is made but left unconnected, because two tests first check its
    // refusals.
    void SetUp() override {
        control_.reset(Network::CreateNetManager(L"model control", true, 0));
        audio_.reset(Network::CreateNetManager(L"model audio", true, 0));
        ASSERT_TRUE(control_ && audio_);
        ASSERT_TRUE(peer_.Start());
        dev_ = std::make_unique<typename Model::Device>(*control_, *audio_);
    }

    // An ASSERT in this helper leaves only the helper, not the calling test, which then goes on
    // with a device that is not connected.
    void ConnectOk() {
        Kestrune::DeviceInitSettings s;
        s.device_ip = L"127.0.0.1";
        // The port is known only once the peer runs, which SetUp has seen to.
        s.device_port = peer_.Port();
        s.host_ip = L"127.0.0.1";
        ErrInfo err = dev_->Init(s);
        ASSERT_TRUE(err.IsOk()) << TextOf(err);
        ASSERT_EQ(dev_->GetState(), Kestrune::DeviceStateConnected);
    }

    // Declared first so that it outlives everything that writes to the log.
    testsupport::LogCapture log_;
    std::unique_ptr<Network::INetManager> control_;
    std::unique_ptr<Network::INetManager> audio_;
    typename Model::Peer peer_;
    std::unique_ptr<typename Model::Device> dev_;  // destroyed first
};

struct ModelNames {
    template <typename Model>
    static std::string GetName(int) {
        // Every type but Ql4Model is named "Ql196", so a further entry in Models needs a case of
        // its own here.
        return std::is_same_v<Model, Ql4Model> ? "Ql4" : "Ql196";
    }
};

using Models = ::testing::Types<Ql4Model, Ql196Model>;
// Each TYPED_TEST below runs once per type in Models, with that type as TypeParam. The fixture is
// then a dependent base class, which is why its members are reached through this->.
TYPED_TEST_SUITE(DeviceModel, Models, ModelNames);

TYPED_TEST(DeviceModel, FactoryMakesItWithItsOwnInterfaceOnly) {
    std::unique_ptr<Network::INetManager> control(Network::CreateNetManager(L"model factory", false, 0));
    ASSERT_TRUE(control);
    // One manager serves for both control and audio, as this test never connects.
    std::unique_ptr<Kestrune::IDevice> device(Kestrune::IDevice::CreateDevice(TypeParam::kType, *control, *control));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetDeviceType(), TypeParam::kType);
    EXPECT_EQ(device->GetPacketSmplSize(), 192u);
    EXPECT_TRUE(TypeParam::HasItsInterfaceOnly(*device));
    EXPECT_EQ(device->GetState(), Kestrune::DeviceStateDisconnected);
}

TYPED_TEST(DeviceModel, ItsOwnRequestNeedsAConnection) {
    auto& dev = *this->dev_;
    auto& peer = this->peer_;
    ErrInfo err = TypeParam::OwnRequest(dev);
    EXPECT_EQ(TextOf(err), L"Device is not connected");
    // The method is compared only where the model names one; a null pointer would not do for
    // EXPECT_STREQ here.
    if (TypeParam::kOwnMethod != nullptr) {
        EXPECT_STREQ(err.GetMethod(), TypeParam::kOwnMethod);
    }

    this->ConnectOk();
    // Connecting may already send the same message: Ql196 asks "get_state" once on its own, so its
    // count goes from 1 to 2. Only the difference is checked.
    const size_t before = peer.Count(TypeParam::kOwnMessage);
    err = TypeParam::OwnRequest(dev);
    EXPECT_TRUE(err.IsOk()) << TextOf(err);
    EXPECT_EQ(peer.Count(TypeParam::kOwnMessage), before + 1);

    dev.Close();
    EXPECT_EQ(TextOf(TypeParam::OwnRequest(dev)), L"Device is not connected");
    // The unchanged count shows that the refused request sent nothing to the peer.
    EXPECT_EQ(peer.Count(TypeParam::kOwnMessage), before + 1);
}

TYPED_TEST(DeviceModel, ConnectsStartsStopsAndClosesLikeEveryDevice) {
    auto& dev = *this->dev_;
    auto& peer = this->peer_;
    Kestrune::DeviceStartSettings start;
    EXPECT_EQ(TextOf(dev.Start(start)), L"Cannot start: device not connected");

    this->ConnectOk();
    EXPECT_EQ(dev.GetDeviceInfo().unit_id, TypeParam::kUnitId);
    EXPECT_EQ(dev.GetRecChansCount(), 1u);
    EXPECT_EQ(dev.GetSampleFreq(), 48000u);
    // The settings are empty, yet the expected text is about the connection, so the state must be
    // checked before the addresses.
    EXPECT_EQ(TextOf(dev.Init(Kestrune::DeviceInitSettings())), L"Can not init object, device already connected");

    const uint16_t base = sim::FreeRtpBase(1);
    // Zero means that no base port was found, and the test ends before it would start audio on it.
    ASSERT_NE(base, 0);
    start.rtp_port = base;
    ErrInfo err = dev.Start(start);
    ASSERT_TRUE(err.IsOk()) << TextOf(err);
    EXPECT_EQ(dev.GetState(), Kestrune::DeviceStateRtpActive);
    auto setInputs = peer.Of("set_inputs");
    ASSERT_EQ(setInputs.size(), 1u);
    EXPECT_NE(setInputs[0].text.find("\"127.0.0.1:" + std::to_string(base + 2) + "\""), std::string::npos)
        << setInputs[0].text;

    dev.Stop();
    EXPECT_EQ(dev.GetState(), Kestrune::DeviceStateConnected);
    // The list is a copy of what had arrived by then, so it is fetched again. Entry 0 is still the
    // message from Start, entry 1 the one from Stop.
    setInputs = peer.Of("set_inputs");
    ASSERT_EQ(setInputs.size(), 2u);
    EXPECT_NE(setInputs[1].text.find("[\"off\"]"), std::string::npos) << setInputs[1].text;

    dev.Close();
    EXPECT_EQ(dev.GetState(), Kestrune::DeviceStateDisconnected);
    EXPECT_EQ(dev.GetRecChansCount(), 0u);
    // Close leads back to the same refusal as before the first connection, although the settings
    // now hold a usable port.
    EXPECT_EQ(TextOf(dev.Start(start)), L"Cannot start: device not connected");
}

}  // namespace
