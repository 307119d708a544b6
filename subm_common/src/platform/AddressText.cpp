// The numeric IPv4 text conversions of platform/Address.h, the same on every system: written here, so
// their results never depend on the C library's locale or on the lenient legacy forms some parsers accept.
#include <cstring>

#include "platform/Address.h"

namespace plat {

bool ParseIpv4(const std::wstring& text, uint8_t addr[4]) {
    uint8_t out[4] = {0, 0, 0, 0};
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != L'.') return false;
            ++pos;
        }
        size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - L'0');
            ++pos;
        }
        size_t digits = pos - start;
        if (digits == 0 || value > 255) return false;
        // A leading zero ("010") is refused: some parsers read it as octal, so its meaning is unclear.
        if (digits > 1 && text[start] == L'0') return false;
        out[part] = static_cast<uint8_t>(value);
    }
    if (pos != text.size()) return false;
    std::memcpy(addr, out, 4);
    return true;
}

std::wstring Ipv4ToString(const uint8_t addr[4]) {
    std::wstring out;
    out.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out.push_back(L'.');
        unsigned v = addr[i];
        if (v >= 100) out.push_back(static_cast<wchar_t>(L'0' + v / 100));
        if (v >= 10) out.push_back(static_cast<wchar_t>(L'0' + (v / 10) % 10));
        out.push_back(static_cast<wchar_t>(L'0' + v % 10));
    }
    return out;
}

}  // namespace plat
