// Tests of the device layer's tables and factory: the type and state names both ways, the name map's
// lookups, CreateDevice for every code, the model interfaces and the log cleaning of device texts.
#include <gtest/gtest.h>

#include <memory>

#include "audiodevs/IKestruneDevice.h"
#include "audiodevs/KestruneDeviceBase.h"
#include "net/INet.h"

namespace {

using namespace Kestrune;

TEST(DeviceNames, TypeNamesBothWays) {
    EXPECT_EQ(DeviceTypeToString(DeviceTypeQl196), L"QL196");
    EXPECT_EQ(DeviceTypeToString(DeviceTypeQl468), L"QL468");
    EXPECT_EQ(DeviceTypeToString(DeviceTypeQl4), L"QL4");
    const std::wstring& unknown = DeviceTypeToString(static_cast<DeviceType>(3));
    EXPECT_EQ(unknown, L"");
    EXPECT_EQ(&unknown, &DeviceTypeToString(static_cast<DeviceType>(77)));  // one lasting default

    const struct {
        const wchar_t* name;
        DeviceType type;
    } cases[] = {{L"QL468", DeviceTypeQl468}, {L"QL4", DeviceTypeQl4}, {L"QL196", DeviceTypeQl196},
                 {L"ql468", DeviceTypeQl196}, {L"", DeviceTypeQl196},  {L"QL468 ", DeviceTypeQl196},
                 {L"QL46", DeviceTypeQl196}};
    for (const auto& c : cases) EXPECT_EQ(DeviceTypeFromString(c.name), c.type) << c.name;
}

TEST(DeviceNames, StateNamesBothWays) {
    EXPECT_EQ(DeviceStateToString(DeviceStateDisconnected), L"Disconnected");
    EXPECT_EQ(DeviceStateToString(DeviceStateConnected), L"Connected");
    EXPECT_EQ(DeviceStateToString(DeviceStateRtpActive), L"RtpActive");
    EXPECT_EQ(DeviceStateToString(static_cast<DeviceState>(9)), L"");
    EXPECT_EQ(DeviceStateFromString(L"RtpActive"), DeviceStateRtpActive);
    EXPECT_EQ(DeviceStateFromString(L"connected"), DeviceStateDisconnected);
}

TEST(DeviceNames, NameMapThrowsOnlyWhenAskedAndKeepsLowestValueOfADuplicateName) {
    const EnumNameMap<int> map({{5, L"five"}, {2, L"same"}, {7, L"same"}});
    EXPECT_EQ(map.FromName(L"same", -1, false), 2);
    EXPECT_EQ(map.ToName(7), L"same");
    EXPECT_NO_THROW(EXPECT_EQ(map.FromName(L"five", -1, true), 5));
    EXPECT_EQ(map.FromName(L"six", -1, false), -1);
    bool thrown = true;
    try {
        map.FromName(L"six", -1, true);
        ADD_FAILURE() << "no throw";
    } catch (bool value) {
        thrown = value;
    }
    EXPECT_FALSE(thrown);
}

TEST(DeviceFactory, MakesTheQl468AndNothingForOtherCodes) {
    std::unique_ptr<Network::INetManager> control(Network::CreateNetManager(L"factory control", false, 0));
    std::unique_ptr<Network::INetManager> audio(Network::CreateNetManager(L"factory audio", false, 0));
    ASSERT_TRUE(control && audio);

    std::unique_ptr<IDevice> device(IDevice::CreateDevice(DeviceTypeQl468, *control, *audio));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetDeviceType(), DeviceTypeQl468);
    EXPECT_EQ(device->GetPacketSmplSize(), 192u);
    EXPECT_EQ(device->GetState(), DeviceStateDisconnected);
    EXPECT_NE(device->GetIDeviceQl468(), nullptr);
    EXPECT_EQ(device->GetIDeviceQl196(), nullptr);
    EXPECT_EQ(device->GetIDeviceQl4(), nullptr);
    EXPECT_EQ(device->GetRecChansCount(), 0u);
    EXPECT_EQ(device->GetSampleFreq(), 0u);

    // Unknown codes give nothing.
    for (uint32_t code : {3u, 0xFFFFFFFFu})
        EXPECT_EQ(IDevice::CreateDevice(static_cast<DeviceType>(code), *control, *audio), nullptr) << code;
}

TEST(DeviceTexts, ControlCharactersAreRemovedForTheLog) {
    EXPECT_EQ(TextForLog(L"SIM\r\n468\x01\x1b[31m\x7f\x85-\x9f\xa0Ok"), L"SIM468[31m-\xa0Ok");
    EXPECT_EQ(TextForLog(L"Grüße \u2014 ✓"), L"Grüße \u2014 ✓");
    EXPECT_EQ(TextForLog(std::wstring(L"a\0b", 3)), L"ab");
}

}  // namespace
