// Address settings that Init must refuse at once, before anything is sent, shared by the tests that
// drive the public library and those that read its log. Each case names the setting at fault and the
// texts its one log line carries. No text here needs a name look-up.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct UnusableAddressCase {
    std::string device_ip;
    std::string host_ip;
    std::vector<std::wstring> cause;  // texts of the refusal's log line, the setting's name first
};

// The other setting in each case is the usable "127.0.0.1".
inline std::vector<UnusableAddressCase> UnusableAddressCases() {
    using namespace std::string_literals;
    const std::wstring notDotted = L"is not an exact dotted IPv4 address";
    const std::wstring noStream = L"cannot carry the stream";
    std::vector<UnusableAddressCase> cases;
    const struct {
        std::string text;
        std::vector<std::wstring> cause;  // after the setting's name
    } texts[] = {
        {"", {L" is empty"}},
        {"300.1.1.1", {L" \"300.1.1.1\" ", notDotted}},
        {"1.2.3", {L" \"1.2.3\" ", notDotted}},
        {"127.0.0.1.5", {L" \"127.0.0.1.5\" ", notDotted}},
        {"127.1", {L" \"127.1\" ", notDotted}},
        {"017.0.0.1", {L" \"017.0.0.1\" ", notDotted}},
        {"0x7f.1", {L" \"0x7f.1\" ", notDotted}},
        {"0.0.0.0", {L" \"0.0.0.0\" ", noStream}},
        {"255.255.255.255", {L" \"255.255.255.255\" ", noStream}},
        {"224.0.0.1", {L" \"224.0.0.1\" ", noStream}},
        {"239.255.255.250", {L" \"239.255.255.250\" ", noStream}},
        {"127.0.0.1\0x"s, {L" \"127.0.0.1\\x00x\" ", L"holds a NUL character"}},
        {"127.0.0.1 ", {L" \"127.0.0.1 \" ", L"holds a blank"}},
        {"\t127.0.0.1", {L" \"\\x09127.0.0.1\" ", L"holds a blank"}},
        {"local host", {L" \"local host\" ", L"holds a blank"}},
        {"127.0.0.1\x01", {L" \"127.0.0.1\\x01\" ", L"holds a control character"}},
        {"127.0.0.\xC0\xB1", {L" is not valid UTF-8"}},
        {"\xFF", {L" is not valid UTF-8"}},
    };
    for (const std::wstring setting : {L"device_ip", L"host_ip"}) {
        for (const auto& t : texts) {
            UnusableAddressCase c;
            c.device_ip = setting == L"device_ip" ? t.text : "127.0.0.1";
            c.host_ip = setting == L"host_ip" ? t.text : "127.0.0.1";
            c.cause.push_back(setting + t.cause.front());
            c.cause.insert(c.cause.end(), t.cause.begin() + 1, t.cause.end());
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
