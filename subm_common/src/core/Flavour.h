// Which flavour of the library this is: the debug library (sdk-kestrune-468d) or the release library
// (sdk-kestrune-468). Compiled once per shared library; tests link the debug flavour.
#pragma once

namespace subm {
// True in the debug library, false in the release library.
bool IsDebugLibrary() noexcept;
// The library's base name for its flavour: "sdk-kestrune-468d" or "sdk-kestrune-468".
const char* LibraryBaseName() noexcept;
}  // namespace subm
