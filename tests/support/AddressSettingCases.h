// Address settings that Init and FindActiveDevices must refuse at once, before anything is sent, shared
// by the tests that drive the public library and those that read its log. Each case names the setting at
// fault and the texts its one log line carries. No text here needs a name look-up.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A setting's text and the texts of its refusal after the setting's name: by Init (as device_ip or
// host_ip), and by FindActiveDevices as host_ip and as broadcast_ip, where an empty list means that the
// search takes the text.
struct AddressSettingText {
    std::string text;
    std::vector<std::wstring> init;
    std::vector<std::wstring> findHost;
    std::vector<std::wstring> findBroadcast;
};

inline std::vector<AddressSettingText> AddressSettingTexts() {
    using namespace std::string_literals;
    const std::wstring notDotted = L"is not an exact dotted IPv4 address";
    // Every use refuses the text in the same words.
    const auto refused = [](std::string text, std::vector<std::wstring> cause) {
        return AddressSettingText{std::move(text), cause, cause, cause};
    };
    // The refusal of an exact dotted address of a class that cannot serve: its kind and why.
    const auto unfit = [](const std::string& text, const std::wstring& kind, const wchar_t* why) {
        return std::vector<std::wstring>{L" \"" + std::wstring(text.begin(), text.end()) + L"\" is " + kind +
                                         L", which " + why};
    };
    const wchar_t* noStream = L"cannot carry the stream";
    const wchar_t* noSource = L"a search cannot be sent from";
    const wchar_t* noTarget = L"a search cannot be sent to";
    const std::wstring thisNetwork = L"an address of \"this network\" (0.0.0.0/8)";
    const std::wstring limited = L"the limited broadcast address";
    const std::wstring multicast = L"a multicast address";
    return {
        refused("", {L" is empty"}),
        refused("300.1.1.1", {L" \"300.1.1.1\" ", notDotted}),
        refused("1.2.3", {L" \"1.2.3\" ", notDotted}),
        refused("127.0.0.1.5", {L" \"127.0.0.1.5\" ", notDotted}),
        refused("127.1", {L" \"127.1\" ", notDotted}),
        refused("017.0.0.1", {L" \"017.0.0.1\" ", notDotted}),
        refused("0x7f.1", {L" \"0x7f.1\" ", notDotted}),
        {"0.0.0.0", unfit("0.0.0.0", thisNetwork, noStream), {}, unfit("0.0.0.0", thisNetwork, noTarget)},
        {"0.1.2.3", unfit("0.1.2.3", thisNetwork, noStream),
         unfit("0.1.2.3", thisNetwork + L" other than the wildcard 0.0.0.0", noSource),
         unfit("0.1.2.3", thisNetwork, noTarget)},
        {"255.255.255.255",
         unfit("255.255.255.255", limited, noStream),
         unfit("255.255.255.255", limited, noSource),
         {}},
        {"224.0.0.1", unfit("224.0.0.1", multicast, noStream), unfit("224.0.0.1", multicast, noSource), {}},
        {"239.255.255.250",
         unfit("239.255.255.250", multicast, noStream),
         unfit("239.255.255.250", multicast, noSource),
         {}},
        refused("127.0.0.1\0x"s, {L" \"127.0.0.1\\x00x\" ", L"holds a NUL character"}),
        refused("127.0.0.1 ", {L" \"127.0.0.1 \" ", L"holds a blank"}),
        refused("\t127.0.0.1", {L" \"\\x09127.0.0.1\" ", L"holds a blank"}),
        refused("local host", {L" \"local host\" ", L"holds a blank"}),
        refused("127.0.0.1\x01", {L" \"127.0.0.1\\x01\" ", L"holds a control character"}),
        refused("127.0.0.\xC0\xB1", {L" is not valid UTF-8"}),
        refused("\xFF", {L" is not valid UTF-8"}),
    };
}

// The texts of a refusal's log line: the setting's name with the first part, then the others.
inline std::vector<std::wstring> NamedCause(const std::wstring& setting, const std::vector<std::wstring>& parts) {
    std::vector<std::wstring> cause{setting + parts.front()};
    cause.insert(cause.end(), parts.begin() + 1, parts.end());
    return cause;
}

struct UnusableAddressCase {
    std::string device_ip;
    std::string host_ip;
    std::vector<std::wstring> cause;  // texts of the refusal's log line, the setting's name first
};

// Init's settings; the other setting in each case is the usable "127.0.0.1".
inline std::vector<UnusableAddressCase> UnusableAddressCases() {
    std::vector<UnusableAddressCase> cases;
    for (const std::wstring setting : {L"device_ip", L"host_ip"}) {
        for (const AddressSettingText& t : AddressSettingTexts()) {
            UnusableAddressCase c;
            c.device_ip = setting == L"device_ip" ? t.text : "127.0.0.1";
            c.host_ip = setting == L"host_ip" ? t.text : "127.0.0.1";
            c.cause = NamedCause(setting, t.init);
            cases.push_back(c);
        }
    }
    return cases;
}

struct UnusableFindCase {
    std::string host_ip;
    std::string broadcast_ip;
    std::vector<std::wstring> cause;  // texts of the refusal's log line, the setting's name first
};

// FindActiveDevices's addresses wherever the search refuses the text; the other setting in each case is
// the usable "127.0.0.1", where a search sent to the simulated device's control port reaches it.
inline std::vector<UnusableFindCase> UnusableFindCases() {
    std::vector<UnusableFindCase> cases;
    for (const std::wstring setting : {L"host_ip", L"broadcast_ip"}) {
        for (const AddressSettingText& t : AddressSettingTexts()) {
            const std::vector<std::wstring>& cause = setting == L"host_ip" ? t.findHost : t.findBroadcast;
            if (cause.empty()) continue;
            UnusableFindCase c;
            c.host_ip = setting == L"host_ip" ? t.text : "127.0.0.1";
            c.broadcast_ip = setting == L"broadcast_ip" ? t.text : "127.0.0.1";
            c.cause = NamedCause(setting, cause);
            cases.push_back(c);
        }
    }
    return cases;
}

// A printable form of a setting's text for test traces: bytes outside printable ASCII as \xNN.
inline std::string PrintableSetting(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace testsupport
