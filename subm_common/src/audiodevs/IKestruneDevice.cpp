// The device layer's entry points: the device type and state name tables, the device factory, and
// IDevice::FindActiveDevices, which runs one broadcast discovery (KestruneDiscovery.cpp).
#include "audiodevs/IKestruneDevice.h"

#include "audiodevs/KestruneDeviceQl196.h"
#include "audiodevs/KestruneDeviceQl4.h"
#include "audiodevs/KestruneDeviceQl468.h"
#include "audiodevs/KestruneDiscovery.h"

namespace Kestrune {

// Leaked on purpose: never destroyed, so threads still running at exit can read them.
const EnumNameMap<DeviceType>& g_DeviceTypeNames = *new EnumNameMap<DeviceType>({
    {DeviceTypeQl196, L"QL196"},
    {DeviceTypeQl468, L"QL468"},
    {DeviceTypeQl4, L"QL4"},
});

const EnumNameMap<DeviceState>& g_DeviceStateNames = *new EnumNameMap<DeviceState>({
    {DeviceStateDisconnected, L"Disconnected"},
    {DeviceStateConnected, L"Connected"},
    {DeviceStateRtpActive, L"RtpActive"},
});

bool AddressFromSetting(const std::wstring& text, uint16_t port, Network::SockAddr& out) {
    out.Clear();
    if (text.empty()) return false;
    // Digits and dots only: meant as a dotted address. The resolver would take "1.2.3" as 1.2.0.3 and
    // look "300.1.1.1" up as a name; both are refused here instead.
    if (text.find_first_not_of(L"0123456789.") == std::wstring::npos)
        return out.SetNumeric(text + L":" + std::to_wstring(port));
    return out.Set(text, port);
}

const std::wstring& DeviceTypeToString(DeviceType type) {
    return g_DeviceTypeNames.ToName(type);
}

DeviceType DeviceTypeFromString(const std::wstring& name) {
    return g_DeviceTypeNames.FromName(name, DeviceTypeQl196, false);
}

const std::wstring& DeviceStateToString(DeviceState state) {
    return g_DeviceStateNames.ToName(state);
}

DeviceState DeviceStateFromString(const std::wstring& name) {
    return g_DeviceStateNames.FromName(name, DeviceStateDisconnected, false);
}

IDevice* IDevice::CreateDevice(DeviceType type, Network::INetManager& control, Network::INetManager& audio) {
    switch (type) {
        case DeviceTypeQl196:
            return new DeviceQl196(control, audio);
        case DeviceTypeQl468:
            return new DeviceQl468(control, audio);
        case DeviceTypeQl4:
            return new DeviceQl4(control, audio);
        default:
            return nullptr;
    }
}

ErrInfo IDevice::FindActiveDevices(const Network::SockAddr& localAddr, const Network::SockAddr& broadcastAddr,
                                   std::vector<DeviceInfoEx>& found) {
    BroadcastReceiver receiver;
    return receiver.FindActiveDevices(localAddr, broadcastAddr, found);
}

}  // namespace Kestrune
