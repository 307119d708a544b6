// POSIX backend of the growing wide formatter: a wide memory stream sized by the C library itself.
#include "platform/TextFormat.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace plat {

bool FormatWideGrowing(std::wstring& out, const wchar_t* fmt, va_list args) {
    out.clear();
    wchar_t* buf = nullptr;
    size_t size = 0;
    FILE* stream = open_wmemstream(&buf, &size);
    if (stream == nullptr) return false;
    const int n = vfwprintf(stream, fmt, args);
    const bool closed = fclose(stream) == 0;
    bool ok = n >= 0 && closed && buf != nullptr && static_cast<size_t>(n) <= size;
    if (ok) {
        try {
            out.assign(buf, static_cast<size_t>(n));
        } catch (...) {
            ok = false;
        }
    }
    free(buf);
    return ok;
}

}  // namespace plat
