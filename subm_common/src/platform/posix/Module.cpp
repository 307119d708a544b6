// POSIX backend of the module queries: the dynamic linker's address lookup. The main program reports no
// file name of its own there, so its path is read from the process's executable link instead.
#include "platform/Module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

std::string ExecutablePath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

std::string AbsolutePath(const char* path) {
    char buf[PATH_MAX];
    if (realpath(path, buf) == nullptr) return std::string(path);
    return std::string(buf);
}

void OwnAnchor() {}

}  // namespace

namespace plat {

const void* ModuleBaseOfAddress(const void* address) noexcept {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

std::string ModulePathOfAddress(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (address == nullptr || dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
        return std::string();
    }
    // The main program's link-map entry has an empty name.
    if (map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0')) return ExecutablePath();
    if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') return std::string();
    if (info.dli_fname[0] == '/') return std::string(info.dli_fname);
    return AbsolutePath(info.dli_fname);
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

// Resolves the library's own path while it is being loaded, before any thread of ours runs.
[[maybe_unused]] const std::string& g_ownPathAtLoad = plat::OwnModulePath();

}  // namespace
