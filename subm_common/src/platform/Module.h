// Loaded modules: the file path and base address of the module (shared library or executable) that holds
// a given address, and this library's own path, resolved once. Used by os::GetModuleFileName and
// os::GetModuleOfAddress in core/OsUtils.
#pragma once

#include <string>

namespace plat {

// Base address of the loaded module that holds `address`; null when no module holds it.
const void* ModuleBaseOfAddress(const void* address) noexcept;
// Full path (UTF-8) of the module that holds `address` (a base address included); empty when unknown.
std::string ModulePathOfAddress(const void* address);
// Base address and full path of the module that holds this library's code; the path is resolved once,
// when the library is loaded.
const void* OwnModuleBase() noexcept;
const std::string& OwnModulePath();

}  // namespace plat
