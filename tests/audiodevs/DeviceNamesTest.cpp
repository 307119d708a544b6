// Tests of the device layer's tables and factory: the type and state names both ways, the name map's
// lookups, CreateDevice for every code, the model interfaces, the log cleaning of device texts and the
// reading of address settings.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "audiodevs/IKestruneDevice.h"
#include "audiodevs/KestruneDeviceBase.h"
#include "net/INet.h"

namespace {

using namespace Kestrune;

// An unknown type gives an empty name, while an unknown name gives Ql196, so that result alone
// does not tell a caller whether the name was known.
TEST(DeviceNames, TypeNamesBothWays) {
    EXPECT_EQ(DeviceTypeToString(DeviceTypeQl196), L"QL196");
    EXPECT_EQ(DeviceTypeToString(DeviceTypeQl468), L"QL468");
    EXPECT_EQ(DeviceTypeToString(DeviceTypeQl4), L"QL4");
    // Held by reference, because the next check compares addresses: two different unknown codes
    // must return the same string object, not two equal temporaries.
    const std::wstring& unknown = DeviceTypeToString(static_cast<DeviceType>(3));
    EXPECT_EQ(unknown, L"");
    EXPECT_EQ(&unknown, &DeviceTypeToString(static_cast<DeviceType>(77)));  // one lasting default

    // Names match exactly: another case, a trailing space or a missing last digit all fall back to
    // Ql196.
    const struct {
        const wchar_t* name;
        DeviceType type;
    } cases[] = {{L"QL468", DeviceTypeQl468}, {L"QL4", DeviceTypeQl4}, {L"QL196", DeviceTypeQl196},
                 {L"ql468", DeviceTypeQl196}, {L"", DeviceTypeQl196},  {L"QL468 ", DeviceTypeQl196},
                 {L"QL46", DeviceTypeQl196}};
    for (const auto& c : cases) EXPECT_EQ(DeviceTypeFromString(c.name), c.type) << c.name;
}

// What an address setting names for each use: a connection refuses the addresses that cannot carry a
// stream, a discovery's host those that no search is sent from but the wildcard, its target only
// 0.0.0.0/8; no use takes text that a resolver would read as a number.
TEST(DeviceNames, AddressSettings) {
    using namespace std::string_literals;
    const struct {
        std::wstring text;
        // The address taken, or null: refused; for a connection, a discovery's host and its target.
        const wchar_t* connection;
        const wchar_t* host;
        // The target also takes the broadcast address and the two multicast rows, which the other
        // uses refuse, but not 0.0.0.0.
        const wchar_t* target;
    } cases[] = {
        {L"10.1.2.3", L"10.1.2.3:5000", L"10.1.2.3:5000", L"10.1.2.3:5000"},
        {L"localhost", L"127.0.0.1:5000", L"127.0.0.1:5000", L"127.0.0.1:5000"},
        {L"0.0.0.0", nullptr, L"0.0.0.0:5000", nullptr},
        {L"0.1.2.3", nullptr, nullptr, nullptr},
        {L"0.255.255.0", nullptr, nullptr, nullptr},  // also the marker of an unset address
        {L"255.255.255.255", nullptr, nullptr, L"255.255.255.255:5000"},
        {L"10.255.255.255", L"10.255.255.255:5000", L"10.255.255.255:5000", L"10.255.255.255:5000"},
        {L"224.0.0.1", nullptr, nullptr, L"224.0.0.1:5000"},
        {L"239.255.255.255", nullptr, nullptr, L"239.255.255.255:5000"},
        {L"240.0.0.1", L"240.0.0.1:5000", L"240.0.0.1:5000", L"240.0.0.1:5000"},
        {L"", nullptr, nullptr, nullptr},
        {L"10.1.2.3\0x"s, nullptr, nullptr, nullptr},
        {L"10.1.2.3 ", nullptr, nullptr, nullptr},
        {L"10.1.2.3\u00A0", nullptr, nullptr, nullptr},
        {L"10.1.2.3\x7F", nullptr, nullptr, nullptr},
        {L"127.1", nullptr, nullptr, nullptr},
        {L"0x7f.1", nullptr, nullptr, nullptr},
        {L"017.0.0.1", nullptr, nullptr, nullptr},
        {L"2130706433", nullptr, nullptr, nullptr},
        {L"127.0.0.1.", nullptr, nullptr, nullptr},
        {L"127.0.0.1:5000", nullptr, nullptr, nullptr},
    };
    // Each of the 21 texts is tried for all three uses, which makes 63 calls, each with a fresh
    // output address and cause.
    for (const auto& c : cases) {
        const struct {
            AddressUse use;
            const wchar_t* expected;
            const wchar_t* what;
        } uses[] = {{AddressUse::Connection, c.connection, L" for a connection"},
                    {AddressUse::DiscoveryHost, c.host, L" for a discovery's host"},
                    {AddressUse::DiscoveryTarget, c.target, L" for a discovery's target"}};
        for (const auto& u : uses) {
            SCOPED_TRACE(SettingTextForLog(c.text) + u.what);
            // The output starts as a valid address that no row expects. A refusal must therefore
            // clear it, and an accepted text must overwrite it, for the checks below to hold.
            Network::SockAddr out(L"10.9.9.9", 1);
            std::wstring cause;
            const bool ok = AddressFromSetting(L"device_ip", c.text, 5000, u.use, out, cause);
            if (u.expected) {
                EXPECT_TRUE(ok) << cause;
                EXPECT_EQ(out.ToString(), u.expected);
                // Success leaves the cause empty, so a cause with text in it always belongs to a
                // refusal in these cases.
                EXPECT_EQ(cause, L"");
            } else {
                EXPECT_FALSE(ok) << out.ToString();
                EXPECT_FALSE(out.IsValid());
                // With a start position of 0, rfind matches only at the beginning, so this is a
                // prefix test: the cause must open with the setting's name as passed in, followed
                // by a space.
                EXPECT_EQ(cause.rfind(L"device_ip ", 0), 0u) << cause;
            }
        }
    }
}

TEST(DeviceNames, StateNamesBothWays) {
    EXPECT_EQ(DeviceStateToString(DeviceStateDisconnected), L"Disconnected");
    EXPECT_EQ(DeviceStateToString(DeviceStateConnected), L"Connected");
    EXPECT_EQ(DeviceStateToString(DeviceStateRtpActive), L"RtpActive");
    EXPECT_EQ(DeviceStateToString(static_cast<DeviceState>(9)), L"");
    EXPECT_EQ(DeviceStateFromString(L"RtpActive"), DeviceStateRtpActive);
    // State names are case-sensitive too, and an unmatched one reads as Disconnected.
    EXPECT_EQ(DeviceStateFromString(L"connected"), DeviceStateDisconnected);
}

TEST(DeviceNames, NameMapThrowsOnlyWhenAskedAndKeepsLowestValueOfADuplicateName) {
    // Values 2 and 7 share a name. Looking up "same" gives 2, the lower one, while each value
    // still finds its name. The second argument of FromName is the result for an unknown name, the
    // third asks for a throw instead.
    const EnumNameMap<int> map({{5, L"five"}, {2, L"same"}, {7, L"same"}});
    EXPECT_EQ(map.FromName(L"same", -1, false), 2);
    EXPECT_EQ(map.ToName(7), L"same");
    // The inner check compares the value and the outer one catches a throw, so both are tested by
    // a single call.
    EXPECT_NO_THROW(EXPECT_EQ(map.FromName(L"five", -1, true), 5));
    EXPECT_EQ(map.FromName(L"six", -1, false), -1);
    // Starts as true because the exception is a plain bool with the value false: the final check
    // passes only if the handler ran and stored it.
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
    // The managers are declared before the device and so are destroyed after it, which keeps them
    // alive for as long as the device exists.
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
    // Channel count and sample frequency are zero until a connection is made, whereas the packet
    // size above is already known.
    EXPECT_EQ(device->GetRecChansCount(), 0u);
    EXPECT_EQ(device->GetSampleFreq(), 0u);

    // Unknown codes give nothing.
    for (uint32_t code : {3u, 0xFFFFFFFFu})
        EXPECT_EQ(IDevice::CreateDevice(static_cast<DeviceType>(code), *control, *audio), nullptr) << code;
}

TEST(DeviceTexts, ControlCharactersAreRemovedForTheLog) {
    // Only the control characters go, here from \x01 up to \x1b and from \x7f to \x9f. The escape
    // sequence loses its first character but keeps "[31m", and \xa0, just past the range, stays.
    EXPECT_EQ(TextForLog(L"SIM\r\n468\x01\x1b[31m\x7f\x85-\x9f\xa0Ok"), L"SIM468[31m-\xa0Ok");
    EXPECT_EQ(TextForLog(L"Grüße \u2014 ✓"), L"Grüße \u2014 ✓");
    // The length is given because the constructor would otherwise stop at the null and leave just
    // "a". The null is removed and the text after it kept.
    EXPECT_EQ(TextForLog(std::wstring(L"a\0b", 3)), L"ab");
}

}  // namespace
