// LogFileOpen on Windows: CreateFileW with write access, sharing reading only, so a second writer of
// the same file is refused by the system itself (ERROR_SHARING_VIOLATION) while readers that share
// writing stay welcome. A reparse point (a symbolic link or junction) under the name is refused, as
// is anything but a plain disk file. Compression is the file system's control request, sent on a
// handle that shares nothing.
#include "platform/LogFile.h"

#include "platform/SysError.h"
#include "platform/win32/WinText.h"
// After <windows.h>: the file-system control codes.
#include <winioctl.h>

namespace plat {

unsigned LogFileOpen(const char* path, bool createNew, FileHandle& out) {
    out = kInvalidFile;
    if (path == nullptr || *path == '\0') return ERROR_FILE_NOT_FOUND;
    std::wstring wide;
    if (!win::ToWide(path, wide)) return ERROR_NO_UNICODE_TRANSLATION;
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, createNew ? CREATE_NEW : OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return static_cast<unsigned>(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    unsigned err = 0;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        err = ERROR_INVALID_PARAMETER;
    } else if (!GetFileInformationByHandle(h, &info)) {
        err = static_cast<unsigned>(GetLastError());
    } else if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        err = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ACCESS_DENIED : ERROR_CANT_ACCESS_FILE;
    }
    // Appending: the writer is the only one, so the end found now stays the end.
    LARGE_INTEGER zero{};
    if (err == 0 && !SetFilePointerEx(h, zero, nullptr, FILE_END)) err = static_cast<unsigned>(GetLastError());
    if (err != 0) {
        CloseHandle(h);
        return err;
    }
    out = reinterpret_cast<FileHandle>(h);
    return 0;
}

unsigned LogFileSetCompression(const char* path, bool on) {
    if (path == nullptr || *path == '\0') return ERROR_FILE_NOT_FOUND;
    std::wstring wide;
    if (!win::ToWide(path, wide)) return ERROR_NO_UNICODE_TRANSLATION;
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return static_cast<unsigned>(GetLastError());
    USHORT format = on ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
    DWORD returned = 0;
    unsigned err = 0;
    if (!DeviceIoControl(h, FSCTL_SET_COMPRESSION, &format, sizeof(format), nullptr, 0, &returned, nullptr))
        err = static_cast<unsigned>(GetLastError());
    CloseHandle(h);
    return err;
}

unsigned LogFileGetCompression(const char* path, bool& on) {
    on = false;
    if (path == nullptr || *path == '\0') return ERROR_FILE_NOT_FOUND;
    std::wstring wide;
    if (!win::ToWide(path, wide)) return ERROR_NO_UNICODE_TRANSLATION;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return static_cast<unsigned>(GetLastError());
    on = (attributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
    return 0;
}

}  // namespace plat
