// libFuzzer target for the JSON parser: any bytes go to JSON::Parse. An accepted document must
// write out and read back to the same text, and the wide-text parser must agree with the UTF-8 one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/Json.h"

namespace {

// Strict UTF-8 to code points; false for anything invalid.
bool DecodeUtf8(const uint8_t* p, size_t n, std::wstring& out) {
    size_t i = 0;
    while (i < n) {
        const uint32_t b = p[i];
        uint32_t cp = 0, len = 0, min = 0;
        if (b < 0x80) {
            cp = b, len = 1, min = 0;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F, len = 2, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F, len = 3, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07, len = 4, min = 0x10000;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (uint32_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return true;
}

// The text of v, or false when v has none (only a number beyond the double range can cause that).
bool Write(const JSON::Value& v, std::string& out) {
    try {
        v.Serialize(out);
        return true;
    } catch (const JSON::Exception& e) {
        if (std::strstr(e.what(), "not a finite number") == nullptr) abort();
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JSON::Value value;
    const bool accepted = JSON::Parse(reinterpret_cast<const char*>(data), size, value);

    std::wstring wide;
    if (DecodeUtf8(data, size, wide)) {
        JSON::Value wideValue;
        if (JSON::Parse(wide, wideValue) != accepted) abort();
        if (accepted) {
            std::string a, b;
            if (Write(value, a) != Write(wideValue, b) || a != b) abort();
        }
    } else if (accepted) {
        abort();  // invalid UTF-8 anywhere must be refused
    }
    if (!accepted) return 0;

    std::string text;
    if (!Write(value, text)) return 0;
    JSON::Value again;
    if (!JSON::Parse(text, again)) abort();
    std::string text2;
    if (!Write(again, text2) || text != text2) abort();
    if (again.ToString() != value.ToString()) abort();
    return 0;
}
