// Win32 backend of the growing wide formatter: vswprintf into a buffer that grows until the text fits.
// The C library here may return the full length of a text that did not fit, or -1; either way only
// a result below the buffer's size counts, and nothing past the buffer is read.
#include "platform/TextFormat.h"

#include <cstdio>
#include <cwchar>
#include <vector>

namespace plat {

bool FormatWideGrowing(std::wstring& out, const wchar_t* fmt, va_list args) {
    out.clear();
    // Far beyond any text of the system; a formatter that still fails has failed for another reason.
    constexpr size_t kMaxChars = size_t(1) << 26;
    size_t cap = 1024;
    try {
        std::vector<wchar_t> buf;
        while (cap <= kMaxChars) {
            buf.resize(cap);
            va_list copy;
            va_copy(copy, args);
            const int n = vswprintf(buf.data(), cap, fmt, copy);
            va_end(copy);
            if (n >= 0 && static_cast<size_t>(n) < cap) {
                out.assign(buf.data(), static_cast<size_t>(n));
                return true;
            }
            cap = (n >= 0 && static_cast<size_t>(n) + 1 > cap * 2) ? static_cast<size_t>(n) + 1 : cap * 2;
        }
    } catch (...) {
    }
    out.clear();
    return false;
}

}  // namespace plat
