// The helpers of FolderPlants.h: symbolic links and lchown on POSIX; junctions made with the file system's
// set-reparse-point request on Windows, and no owners.
#include "support/FolderPlants.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace testsupport {

#if defined(_WIN32)

namespace {

// The host system's name of a path under Wine (empty where there is none): Wine's own export, whose
// result lies on the process heap.
std::string HostPath(const std::filesystem::path& path) {
    using ToUnix = char*(__cdecl*)(const wchar_t*);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto toUnix =
        kernel == nullptr
            ? nullptr
            : reinterpret_cast<ToUnix>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, "wine_get_unix_file_name")));
    if (toUnix == nullptr) return std::string();
    char* name = toUnix(path.wstring().c_str());
    if (name == nullptr) return std::string();
    std::string out(name);
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// Under Wine: runs a program of the host system (Wine starts one like any program) with the command line
// given, and waits until done() says its work is there, for at most 10 s. (A host program's process
// handle tells neither its end nor its exit code under Wine.)
template <typename Done>
bool RunOnHost(const wchar_t* program, std::wstring commandLine, Done done) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int waited = 0; waited < 1000; ++waited) {
        if (done()) return true;
        Sleep(10);
    }
    return done();
}

std::wstring Quoted(const std::string& hostPath) {
    return L"\"" + std::filesystem::path(hostPath).wstring() + L"\"";
}

bool IsReparsePoint(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Under Wine: a symbolic link of the host system at link to target, which Wine shows as a reparse point
// by name.
bool MakeHostLink(const std::filesystem::path& target, const std::filesystem::path& link) {
    const std::string from = HostPath(target);
    const std::string at = HostPath(link);
    if (from.empty() || at.empty()) return false;
    return RunOnHost(L"Z:\\usr\\bin\\ln", L"ln -sT " + Quoted(from) + L" " + Quoted(at),
                     [&] { return IsReparsePoint(link); });
}

}  // namespace

bool MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
    if (ec || !std::filesystem::create_directory(link, ec)) return false;
    // A mount point's data: the substitute name "\??\<absolute target>" and an empty print name, each
    // followed by a zero, after the tag, the length and four offsets.
    const std::wstring substitute = L"\\??\\" + absolute.wstring();
    const size_t nameBytes = (substitute.size() + 1 + 1) * sizeof(wchar_t);
    const size_t dataBytes = 4 * sizeof(WORD) + nameBytes;
    std::vector<unsigned char> buffer(8 + dataBytes, 0);
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    const WORD fields[] = {static_cast<WORD>(dataBytes),
                           0,
                           0,
                           static_cast<WORD>(substitute.size() * sizeof(wchar_t)),
                           static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t)),
                           0};
    std::memcpy(buffer.data(), &tag, sizeof(tag));
    std::memcpy(buffer.data() + 4, fields, sizeof(fields));
    std::memcpy(buffer.data() + 16, substitute.c_str(), substitute.size() * sizeof(wchar_t));
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool made = false;
    if (h != INVALID_HANDLE_VALUE) {
        DWORD returned = 0;
        made = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                               &returned, nullptr) != 0;
        CloseHandle(h);
    }
    const DWORD attributes = GetFileAttributesW(link.c_str());
    made = made && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!made) std::filesystem::remove(link, ec);
    // Wine makes no junctions; there the host system's own symbolic link stands for one.
    if (!made && RunningUnderWine()) made = MakeHostLink(absolute, link);
    return made;
}

bool CanChangeOwner() {
    return false;
}

bool ChangeOwner(const std::filesystem::path&, unsigned) {
    return false;
}

std::string UserIdText() {
    return std::string();
}

bool MakeFifo(const std::filesystem::path&) {
    return false;
}

void RemoveHostLinks(const std::filesystem::path& tree) {
    if (!RunningUnderWine()) return;
    const auto noLinks = [&] {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (IsReparsePoint(it->path())) return false;
        }
        return true;
    };
    const std::string at = HostPath(tree);
    if (at.empty() || noLinks()) return;
    // Wine's own removal follows a host link to a folder and removes what it points to instead.
    (void)RunOnHost(L"Z:\\usr\\bin\\find", L"find " + Quoted(at) + L" -type l -delete", noLinks);
}

bool MovePlant(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (RunningUnderWine() && IsReparsePoint(from)) {
        // Wine moves what a host link points to, not the link.
        const std::string source = HostPath(from);
        const std::string destination = HostPath(to);
        if (source.empty() || destination.empty()) return false;
        return RunOnHost(L"Z:\\usr\\bin\\mv", L"mv -T " + Quoted(source) + L" " + Quoted(destination), [&] {
            return IsReparsePoint(to) && GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES;
        });
    }
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return !ec;
}

bool RunningUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

ActingAsUser::ActingAsUser(unsigned) {}
ActingAsUser::~ActingAsUser() = default;

#else

bool MakeFolderLink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code ec;
    std::filesystem::create_directory_symlink(target, link, ec);
    return !ec;
}

bool CanChangeOwner() {
    return ::geteuid() == 0;
}

bool ChangeOwner(const std::filesystem::path& path, unsigned id) {
    return ::lchown(path.c_str(), static_cast<uid_t>(id), static_cast<gid_t>(id)) == 0;
}

std::string UserIdText() {
    return std::to_string(static_cast<unsigned long>(::geteuid()));
}

bool MakeFifo(const std::filesystem::path& path) {
    return ::mkfifo(path.c_str(), 0600) == 0;
}

bool RunningUnderWine() {
    return false;
}

void RemoveHostLinks(const std::filesystem::path&) {}

bool MovePlant(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return !ec;
}

ActingAsUser::ActingAsUser(unsigned id) {
    if (::geteuid() != 0) return;
    // The group first: once the user is another, the group can no longer be changed.
    if (::setegid(static_cast<gid_t>(id)) != 0) return;
    if (::seteuid(static_cast<uid_t>(id)) != 0) {
        (void)::setegid(0);
        return;
    }
    acting = true;
}

ActingAsUser::~ActingAsUser() {
    if (!acting) return;
    (void)::seteuid(0);
    (void)::setegid(0);
}

#endif

}  // namespace testsupport
