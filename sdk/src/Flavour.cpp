// The flavour switch: compiled once for each shared library with SUBM_DEBUG_LIBRARY set to 0 or 1.
#include "core/Flavour.h"

#ifndef SUBM_DEBUG_LIBRARY
#error "SUBM_DEBUG_LIBRARY must be defined to 0 or 1"
#endif

namespace subm {
bool IsDebugLibrary() noexcept { return SUBM_DEBUG_LIBRARY != 0; }
const char* LibraryBaseName() noexcept { return SUBM_DEBUG_LIBRARY ? "sdk-kestrune-468d" : "sdk-kestrune-468"; }
}  // namespace subm
