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

namespace {

// Code unit values: wchar_t is signed on some systems and unsigned on others.
bool IsBlank(uint32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool IsControl(uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

HostTextKind ClassifyHostText(const std::wstring& text, uint8_t addr[4]) {
    if (text.empty()) return HostTextKind::Empty;
    if (text.find(L'\0') != std::wstring::npos) return HostTextKind::HasNul;
    for (wchar_t c : text)
        if (IsBlank(static_cast<uint32_t>(c))) return HostTextKind::HasBlank;
    for (wchar_t c : text)
        if (IsControl(static_cast<uint32_t>(c))) return HostTextKind::HasControl;
    if (ParseIpv4(text, addr)) return HostTextKind::Dotted;
    size_t end = text.size();
    if (end > 1 && text[end - 1] == L'.') --end;
    const size_t dot = text.rfind(L'.', end - 1);
    const size_t lastLabel = dot == std::wstring::npos ? 0 : dot + 1;
    if (lastLabel < end && text[lastLabel] >= L'0' && text[lastLabel] <= L'9') return HostTextKind::NumberLike;
    return HostTextKind::Name;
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
