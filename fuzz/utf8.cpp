// Fuzz target for the strict UTF-8 decoder that every received text passes through: any input is either
// rejected (empty result) or decoded to code points that encode back to exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/StrUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::wstring wide = Utf8ToWide(bytes);
    if (wide.empty()) return 0;
    for (wchar_t c : wide) {
        const uint32_t u = static_cast<uint32_t>(c);
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) abort();
    }
    if (WideToUtf8(wide) != bytes) abort();
    return 0;
}
