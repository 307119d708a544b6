// Fuzz target for the strict UTF-8 codec that every received text passes through, at both widths of its
// wide side: any input is either rejected at every width or decoded to text that holds only code points
// (32-bit units) or well-formed UTF-16 (16-bit units), both of which encode back to exactly the same
// bytes; the wide conversions of the system agree with them.
#include "core/Utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/StrUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const bool valid = utf8::IsValid(data, data + size);

    std::u32string wide32;
    std::u16string wide16;
    const bool ok32 = utf8::DecodeText(bytes.data(), bytes.size(), wide32);
    const bool ok16 = utf8::DecodeText(bytes.data(), bytes.size(), wide16);
    if (ok32 != valid || ok16 != valid) abort();

    const std::wstring wide = Utf8ToWide(bytes);
    if (!valid) {
        if (!wide.empty()) abort();
        return 0;
    }

    for (const char32_t c : wide32) {
        if (c > utf8::kMaxCodePoint || utf8::IsSurrogate(c)) abort();
    }
    // Every surrogate of the 16-bit form is part of a pair, and the pairs give the 32-bit form.
    std::u32string joined;
    for (const char16_t *p = wide16.data(), *end = p + wide16.size(); p < end;) {
        char32_t c = 0;
        p += utf8::DecodeWide(p, end, c);
        if (utf8::IsSurrogate(c)) abort();
        joined.push_back(c);
    }
    if (joined != wide32) abort();

    std::string back32, back16;
    if (!utf8::EncodeText(wide32.data(), wide32.size(), back32) || back32 != bytes) abort();
    if (!utf8::EncodeText(wide16.data(), wide16.size(), back16) || back16 != bytes) abort();
    if (WideToUtf8(wide) != bytes) abort();

    // Wide text with arbitrary units (lone surrogates included) always encodes, at either width, to valid
    // UTF-8, and the two widths agree on the same units.
    std::u16string units16;
    std::u32string units32;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const char16_t u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        units16.push_back(u);
        units32.push_back(u);
    }
    std::string enc16, enc32;
    if (!utf8::EncodeText(units16.data(), units16.size(), enc16)) abort();
    if (!utf8::EncodeText(units32.data(), units32.size(), enc32)) abort();
    if (enc16 != enc32) abort();
    const auto* e = reinterpret_cast<const uint8_t*>(enc16.data());
    if (!utf8::IsValid(e, e + enc16.size())) abort();
    return 0;
}
