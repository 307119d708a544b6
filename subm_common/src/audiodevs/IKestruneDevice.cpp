// The device layer's entry points: the device type and state name tables, the device factory, and
// IDevice::FindActiveDevices, which runs one broadcast discovery (KestruneDiscovery.cpp).
#include "audiodevs/IKestruneDevice.h"

#include <cstring>

#include "audiodevs/KestruneDeviceQl196.h"
#include "audiodevs/KestruneDeviceQl4.h"
#include "audiodevs/KestruneDeviceQl468.h"
#include "audiodevs/KestruneDiscovery.h"
#include "core/StrUtils.h"
#include "platform/Address.h"

namespace Kestrune {

// Leaked on purpose: never destroyed, so threads still running at exit can read them.
const EnumNameMap<DeviceType>& g_DeviceTypeNames = *new EnumNameMap<DeviceType>({
    {DeviceTypeQl196, L"QL196"},
    {DeviceTypeQl468, L"QL468"},
    {DeviceTypeQl4, L"QL4"},
});

// Bound during static initialization, so a static initializer in another source file must not
// count on this table being ready.
const EnumNameMap<DeviceState>& g_DeviceStateNames = *new EnumNameMap<DeviceState>({
    {DeviceStateDisconnected, L"Disconnected"},
    {DeviceStateConnected, L"Connected"},
    {DeviceStateRtpActive, L"RtpActive"},
});

namespace {

// Why address `a` cannot serve `use`, or null when it can.
const wchar_t* UnfitKind(const uint8_t a[4], AddressUse use) {
    const bool thisNetwork = a[0] == 0;
    const bool wildcard = thisNetwork && a[1] == 0 && a[2] == 0 && a[3] == 0;
    const bool limitedBroadcast = a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
    const bool multicast = (a[0] & 0xF0) == 0xE0;
    switch (use) {
        case AddressUse::Connection:
            if (thisNetwork) return L"an address of \"this network\" (0.0.0.0/8)";
            break;
        case AddressUse::DiscoveryHost:
            // The wildcard binds every interface; the rest of 0.0.0.0/8 is no source of a datagram.
            if (thisNetwork && !wildcard)
                return L"an address of \"this network\" (0.0.0.0/8) other than the wildcard 0.0.0.0";
            break;
        case AddressUse::DiscoveryTarget:
            // Broadcast and multicast destinations are what a discovery is for.
            if (thisNetwork) return L"an address of \"this network\" (0.0.0.0/8)";
            return nullptr;
    }
    if (limitedBroadcast) return L"the limited broadcast address";
    if (multicast) return L"a multicast address";
    return nullptr;
}

// The end of the cause that refuses an address for `use`: what the address cannot do there.
const wchar_t* UsePurpose(AddressUse use) {
    switch (use) {
        case AddressUse::Connection:
            return L"cannot carry the stream";
        case AddressUse::DiscoveryHost:
            return L"a search cannot be sent from";
        case AddressUse::DiscoveryTarget:
            return L"a search cannot be sent to";
    }
    // Reached only for a value outside the enumeration; without it such a call would run off the
    // end of the function.
    return L"cannot be used";
}

}  // namespace

// Works in stages: the text is classified, a dotted address is taken directly or a name is
// resolved, and the four address bytes are then tested against the use. Both routes meet at the
// same test, so a name cannot bring in an address that would be refused when written out.
bool AddressFromSetting(const wchar_t* name, const std::wstring& text, uint16_t port, AddressUse use,
                        Network::SockAddr& out, std::wstring& cause) {
    // Clearing both results first lets the early returns below set only the cause. The text must
    // not be the same string as the cause, since it is read after this.
    out.Clear();
    cause.clear();
    // Escaped for the log and ended with a space, so each cause below can be appended directly.
    const std::wstring quoted = Format(L"%s \"%s\" ", name, SettingTextForLog(text).c_str());
    uint8_t addr[4];
    // For dotted text nothing else here fills the address bytes, so UnfitKind relies on this call
    // having done it.
    const plat::HostTextKind kind = plat::ClassifyHostText(text, addr);
    switch (kind) {
        case plat::HostTextKind::Empty:
            cause = Format(L"%s is empty", name);
            return false;
        case plat::HostTextKind::HasNul:
            cause = quoted + L"holds a NUL character";
            return false;
        case plat::HostTextKind::HasBlank:
            cause = quoted + L"holds a blank";
            return false;
        case plat::HostTextKind::HasControl:
            cause = quoted + L"holds a control character";
            return false;
        case plat::HostTextKind::NumberLike:
            cause = quoted +
                    L"is not an exact dotted IPv4 address (four decimal numbers from 0 to 255 without leading "
                    L"zeros), nor can it be a host name";
            return false;
        case plat::HostTextKind::Dotted:
            // Refuses only 0.255.255.0, the marker of an unset address; see below.
            (void)out.SetNumeric(text + L":" + std::to_wstring(port));
            break;
        case plat::HostTextKind::Name: {
            if (!out.Set(text, port)) {
                cause = quoted + L"is neither a dotted IPv4 address nor a host name that resolves";
                return false;
            }
            const uint32_t resolved = out.GetAddr();
            // Copies the bytes in memory order, which relies on GetAddr giving network byte order:
            // the first byte must be the first number of the address.
            std::memcpy(addr, &resolved, 4);
            break;
        }
    }
    if (const wchar_t* unfit = UnfitKind(addr, use)) {
        // The address was already stored above, so it has to be taken back before the refusal.
        out.Clear();
        if (kind == plat::HostTextKind::Dotted)
            cause = quoted + Format(L"is %s, which %s", unfit, UsePurpose(use));
        else
            cause = quoted +
                    Format(L"resolves to %s, %s, which %s", plat::Ipv4ToString(addr).c_str(), unfit, UsePurpose(use));
        return false;
    }
    if (!out.IsValid()) {
        cause = quoted + L"is the address that marks an unset address";
        return false;
    }
    return true;
}

std::wstring SettingTextForLog(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        // Code unit values: wchar_t is signed on some systems and unsigned on others.
        const uint32_t u = static_cast<uint32_t>(c);
        // Covers the control characters below 0x20, DEL and 0x80 to 0x9F. The largest is 0x9F, so
        // two hex digits always suffice: a tab becomes \x09.
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            out += Format(L"\\x%02X", u);
        else
            out.push_back(c);
    }
    return out;
}

// The reference points into a table that is never destroyed, so it may be kept; an unknown code
// gives a reference to an empty string.
const std::wstring& DeviceTypeToString(DeviceType type) {
    return g_DeviceTypeNames.ToName(type);
}

// A result of DeviceTypeQl196 does not prove that the name was "QL196"; a caller that must tell
// them apart has to compare the text itself.
DeviceType DeviceTypeFromString(const std::wstring& name) {
    return g_DeviceTypeNames.FromName(name, DeviceTypeQl196, false);
}

const std::wstring& DeviceStateToString(DeviceState state) {
    return g_DeviceStateNames.ToName(state);
}

// An unknown name reads as Disconnected, and with the last argument false nothing is thrown for
// it.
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
        // The enumeration has a fixed 32-bit base, so a cast can carry in any number: code 3 ends
        // here, and the caller must test for null.
        default:
            return nullptr;
    }
}

ErrInfo IDevice::FindActiveDevices(const Network::SockAddr& localAddr, const Network::SockAddr& broadcastAddr,
                                   std::vector<DeviceInfoEx>& found) {
    // The receiver lives only for this call, so searches share no receiver object. The list is
    // handed on as it is, without being emptied here.
    BroadcastReceiver receiver;
    return receiver.FindActiveDevices(localAddr, broadcastAddr, found);
}

}  // namespace Kestrune
