// Win32 backend of the module queries: the memory-region query gives the module of an address,
// GetModuleFileNameW its path. The library pins itself while it is loaded, so that it stays in the
// process until the process ends: its threads are never joined and may outlive a FreeLibrary.
#include "platform/Module.h"

#include "platform/win32/WinText.h"

namespace {

void OwnAnchor() {}

HMODULE ModuleHandleOf(const void* address) noexcept {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return nullptr;
    return module;
}

}  // namespace

namespace plat {

const void* ModuleBaseOfAddress(const void* address) noexcept {
    if (address == nullptr) return nullptr;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(address, &info, sizeof(info)) != sizeof(info)) return nullptr;
    return info.AllocationBase;
}

std::string ModulePathOfAddress(const void* address) {
    if (address == nullptr) return std::string();
    HMODULE module = ModuleHandleOf(address);
    if (module == nullptr) return std::string();
    std::wstring path(260, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::string();
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        if (path.size() >= 32768) return std::string();
        path.resize(path.size() * 2);
    }
    return win::ToUtf8(path);
}

const void* OwnModuleBase() noexcept {
    return ModuleBaseOfAddress(reinterpret_cast<const void*>(&OwnAnchor));
}

const std::string& OwnModulePath() {
    // Never destroyed: threads that outlive static destruction may still ask.
    static const std::string* path = new std::string(ModulePathOfAddress(reinterpret_cast<const void*>(&OwnAnchor)));
    return *path;
}

}  // namespace plat

namespace {

// Pins the module that holds this code (the DLL, or the program it is linked into) once it is loaded.
bool PinOwnModule() noexcept {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&OwnAnchor), &module) != FALSE;
}

[[maybe_unused]] const bool g_pinned = PinOwnModule();
// Resolves the library's own path while it is being loaded, before any thread of ours runs.
[[maybe_unused]] const std::string& g_ownPathAtLoad = plat::OwnModulePath();

}  // namespace
