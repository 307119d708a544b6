// Wide printf into a growing buffer, for Format in core/StrUtils when its first attempt into a fixed
// buffer overflows: the C library's wide formatter cannot report the length it would need.
#pragma once

#include <cstdarg>
#include <string>

namespace plat {

// Formats `fmt` (C library conventions) with `args` into `out`, whatever the output length. Returns false,
// with `out` empty, when the C library reports a formatting failure. `args` is consumed.
bool FormatWideGrowing(std::wstring& out, const wchar_t* fmt, va_list args);

}  // namespace plat
