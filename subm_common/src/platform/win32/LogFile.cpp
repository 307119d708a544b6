// LogFileOpen on Windows: write access, sharing reading only, so a second writer of the same file is
// refused by the system itself (ERROR_SHARING_VIOLATION) while readers that share writing stay welcome.
// A reparse point (a symbolic link or junction) under the name is refused, as is anything but a plain
// disk file. Compression is the file system's control request, sent on a handle that shares nothing. A
// held log folder is a directory handle opened without following a reparse point. Its files are opened
// and created relative to that handle (NtCreateFile with the handle as the root directory and a reparse
// point at the name opened as itself), so neither a link nor another folder put under the folder's name
// after the check is ever reached through it. A file deleted or compressed through the held folder must
// also have, as its final path, the held folder's final path and the name: the system deletes a file by
// name when its last handle closes, and Wine takes that name from the folder's path as it was opened.
#include "platform/LogFile.h"

#include <cstring>
#include <new>

#include "platform/SysError.h"
#include "platform/win32/WinText.h"
// After <windows.h>: the file-system control codes, and the native open relative to a folder handle.
#include <winioctl.h>
#include <winternl.h>

namespace plat {

struct LogFolder {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring path;  // as opened, without a trailing separator
};

namespace {

// The attributes of an open file or folder, read from the open object alone. (Wine's
// GetFileInformationByHandle also looks the object up by the name it was opened by, and fails for one
// reached through a folder that was moved since.)
unsigned Attributes(HANDLE h, DWORD& out) {
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic))) {
        out = 0;
        return static_cast<unsigned>(GetLastError());
    }
    out = basic.FileAttributes;
    return 0;
}

// Which object an open handle is: its volume and file id. The 128-bit id where the file system gives
// one, the volume serial number and file index otherwise.
struct Identity {
    ULONGLONG volume = 0;
    FILE_ID_128 id{};
    bool operator==(const Identity& other) const {
        return volume == other.volume && std::memcmp(id.Identifier, other.id.Identifier, sizeof(id.Identifier)) == 0;
    }
};
unsigned Identify(HANDLE h, Identity& out) {
    out = Identity{};
    FILE_ID_INFO ids{};
    if (GetFileInformationByHandleEx(h, FileIdInfo, &ids, sizeof(ids))) {
        out.volume = ids.VolumeSerialNumber;
        out.id = ids.FileId;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return static_cast<unsigned>(GetLastError());
    out.volume = info.dwVolumeSerialNumber;
    const ULONGLONG index = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    std::memcpy(out.id.Identifier, &index, sizeof(index));
    return 0;
}

// Checks a log file just opened as h: a plain disk file, no reparse point, no folder. Moves to its end
// for appending: the writer is the only one, so the end found now stays the end. 0 or an error code.
unsigned CheckLogHandle(HANDLE h) {
    if (GetFileType(h) != FILE_TYPE_DISK) return ERROR_INVALID_PARAMETER;
    DWORD attributes = 0;
    if (const unsigned err = Attributes(h, attributes)) return err;
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ACCESS_DENIED : ERROR_CANT_ACCESS_FILE;
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_END)) return static_cast<unsigned>(GetLastError());
    return 0;
}

// Opens a log file by its wide path for LogFileOpen.
unsigned OpenLogPath(const std::wstring& wide, bool createNew, HANDLE& out) {
    out = INVALID_HANDLE_VALUE;
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, createNew ? CREATE_NEW : OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return static_cast<unsigned>(GetLastError());
    if (const unsigned err = CheckLogHandle(h)) {
        CloseHandle(h);
        return err;
    }
    out = h;
    return 0;
}

// Opens or creates the entry `name` of a held folder relative to the folder's handle, not by a path: a
// reparse point under the name is opened as itself and a folder is refused. `disposition` is the native
// one (FILE_OPEN, FILE_CREATE, FILE_OPEN_IF). The handle is synchronous, as CreateFileW's are, and may
// read the file's attributes.
unsigned OpenRelative(LogFolder* folder, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                      HANDLE& out) {
    out = INVALID_HANDLE_VALUE;
    if (name.size() * sizeof(wchar_t) > 0xFFFE) return ERROR_FILENAME_EXCED_RANGE;  // a UNICODE_STRING's limit
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder->handle, nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE h = INVALID_HANDLE_VALUE;
    const NTSTATUS result = NtCreateFile(
        &h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL, share,
        disposition, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (result < 0) {
        const ULONG err = RtlNtStatusToDosError(result);
        return err != 0 ? static_cast<unsigned>(err) : ERROR_ACCESS_DENIED;
    }
    out = h;
    return 0;
}

// The final path of an open file or folder, as the system resolves it (links and junctions followed,
// long names); 0 or the system's error code.
unsigned FinalPath(HANDLE h, std::wstring& out) {
    out.clear();
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return static_cast<unsigned>(GetLastError());
        if (n < buffer.size()) {
            buffer.resize(n);
            out = std::move(buffer);
            return 0;
        }
        buffer.assign(n + 1, L'\0');  // n counts the terminating zero when the buffer was too small
    }
    return ERROR_INSUFFICIENT_BUFFER;
}

// Whether the file open as h is the entry `name` of the held folder: its final path is the folder's
// final path and the name (compared as the file system compares names, without case). 0, a mismatch
// (ERROR_CANT_ACCESS_FILE) or the system's error code.
unsigned CheckInFolder(HANDLE h, LogFolder* folder, const std::wstring& name) {
    std::wstring filePath;
    std::wstring folderPath;
    if (const unsigned err = FinalPath(h, filePath)) return err;
    if (const unsigned err = FinalPath(folder->handle, folderPath)) return err;
    if (!folderPath.empty() && folderPath.back() != L'\\') folderPath += L'\\';
    folderPath += name;
    const int same = CompareStringOrdinal(filePath.data(), static_cast<int>(filePath.size()), folderPath.data(),
                                          static_cast<int>(folderPath.size()), TRUE);
    return same == CSTR_EQUAL ? 0 : ERROR_CANT_ACCESS_FILE;
}

// A name inside a held folder: one component, never "." or "..".
bool ToPlainName(const char* name, std::wstring& wide, unsigned& err) {
    err = 0;
    if (name == nullptr || *name == '\0') {
        err = ERROR_INVALID_NAME;
        return false;
    }
    if (!win::ToWide(name, wide)) {
        err = ERROR_NO_UNICODE_TRANSLATION;
        return false;
    }
    if (wide == L"." || wide == L".." || wide.find_first_of(L"\\/:") != std::wstring::npos) {
        err = ERROR_INVALID_NAME;
        return false;
    }
    return true;
}

// Opens the existing entry `name` of a held folder relative to its handle with the given access and
// sharing, never following a reparse point, and checks that it is a plain file of that very folder, by
// its final path too.
unsigned OpenInFolder(LogFolder* folder, const char* name, DWORD access, DWORD share, HANDLE& out) {
    out = INVALID_HANDLE_VALUE;
    if (folder == nullptr) return ERROR_INVALID_HANDLE;
    std::wstring wide;
    unsigned err = 0;
    if (!ToPlainName(name, wide, err)) return err;
    HANDLE h = INVALID_HANDLE_VALUE;
    if ((err = OpenRelative(folder, wide, access, share, FILE_OPEN, h)) != 0) return err;
    DWORD attributes = 0;
    err = Attributes(h, attributes);
    if (err == 0 && (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        err = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ACCESS_DENIED : ERROR_CANT_ACCESS_FILE;
    if (err == 0) err = CheckInFolder(h, folder, wide);
    if (err != 0) {
        CloseHandle(h);
        return err;
    }
    out = h;
    return 0;
}

}  // namespace

unsigned LogFileOpen(const char* path, bool createNew, FileHandle& out) {
    out = kInvalidFile;
    if (path == nullptr || *path == '\0') return ERROR_FILE_NOT_FOUND;
    std::wstring wide;
    if (!win::ToWide(path, wide)) return ERROR_NO_UNICODE_TRANSLATION;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (const unsigned err = OpenLogPath(wide, createNew, h)) return err;
    out = reinterpret_cast<FileHandle>(h);
    return 0;
}

unsigned LogFileOpen(LogFolder* folder, const char* name, bool createNew, FileHandle& out) {
    out = kInvalidFile;
    if (folder == nullptr) return ERROR_INVALID_HANDLE;
    std::wstring wide;
    unsigned err = 0;
    if (!ToPlainName(name, wide, err)) return err;
    // Relative to the held folder's handle: wherever that folder is now, the file is its entry, and a
    // reparse point under the name is opened as itself and refused.
    HANDLE h = INVALID_HANDLE_VALUE;
    if ((err = OpenRelative(folder, wide, GENERIC_WRITE, FILE_SHARE_READ, createNew ? FILE_CREATE : FILE_OPEN_IF, h)) !=
        0)
        return err;
    if ((err = CheckLogHandle(h)) != 0) {
        CloseHandle(h);
        return err;
    }
    out = reinterpret_cast<FileHandle>(h);
    return 0;
}

unsigned LogFolderOpen(const char* path, LogFolder*& out, LogFolderRefusal& refusal) {
    out = nullptr;
    refusal = LogFolderRefusal::None;
    if (path == nullptr || *path == '\0') return ERROR_FILE_NOT_FOUND;
    std::wstring wide;
    if (!win::ToWide(path, wide)) return ERROR_NO_UNICODE_TRANSLATION;
    while (wide.size() > 1 && (wide.back() == L'\\' || wide.back() == L'/')) wide.pop_back();
    // What the name itself is, links not followed. A plain file under the name is refused without being
    // opened: an open handle, even one that shares deletion, would keep the file from being replaced by a
    // folder until it is closed. A reparse point is refused here too: Wine reports a link of the host's
    // file system as one by name, but not through a handle opened on it.
    const DWORD found = GetFileAttributesW(wide.c_str());
    if (found == INVALID_FILE_ATTRIBUTES) {
        const unsigned err = static_cast<unsigned>(GetLastError());
        if (err == ERROR_ACCESS_DENIED) refusal = LogFolderRefusal::NoAccess;
        return err;
    }
    if (found & FILE_ATTRIBUTE_REPARSE_POINT) {
        refusal = LogFolderRefusal::Link;
        return ERROR_ACCESS_DENIED;
    }
    if (!(found & FILE_ATTRIBUTE_DIRECTORY)) {
        refusal = LogFolderRefusal::NotAFolder;
        return ERROR_DIRECTORY;
    }
    // Sharing everything, deletion included: the folder may still be removed while it is held (a
    // cleaner of the temporary folder); the log then finds it gone and makes it anew.
    HANDLE h = CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A folder whose access list does not let this user list it.
        const unsigned err = static_cast<unsigned>(GetLastError());
        if (err == ERROR_ACCESS_DENIED) refusal = LogFolderRefusal::NoAccess;
        return err;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    unsigned err = 0;
    if (!GetFileInformationByHandle(h, &info)) {
        err = static_cast<unsigned>(GetLastError());
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        refusal = LogFolderRefusal::Link;
        err = ERROR_ACCESS_DENIED;
    } else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        refusal = LogFolderRefusal::NotAFolder;
        err = ERROR_DIRECTORY;
    }
    if (err == 0) {
        out = new (std::nothrow) LogFolder;
        if (out == nullptr) err = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (err != 0) {
        CloseHandle(h);
        return err;
    }
    out->handle = h;
    out->path = std::move(wide);
    return 0;
}

unsigned LogFolderRecheck(LogFolder* folder, const char* path, LogFolderStanding& standing, LogFolderRefusal& refusal) {
    standing = LogFolderStanding::Moved;
    refusal = LogFolderRefusal::None;
    if (folder == nullptr) return ERROR_INVALID_HANDLE;
    Identity held;
    DWORD attributes = 0;
    if (const unsigned err = Identify(folder->handle, held)) return err;
    if (const unsigned err = Attributes(folder->handle, attributes)) return err;
    std::wstring wide;
    if (path == nullptr || !win::ToWide(path, wide)) return 0;
    while (wide.size() > 1 && (wide.back() == L'\\' || wide.back() == L'/')) wide.pop_back();
    // What stands under the name, a reparse point not followed: a junction or link put in the folder's
    // place is another object, whatever it points to.
    const DWORD found = GetFileAttributesW(wide.c_str());
    if (found == INVALID_FILE_ATTRIBUTES || (found & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
    HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    Identity named;
    const bool same = Identify(h, named) == 0 && named == held;
    CloseHandle(h);
    if (!same) return 0;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        refusal = LogFolderRefusal::Link;
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        refusal = LogFolderRefusal::NotAFolder;
    }
    standing = refusal == LogFolderRefusal::None ? LogFolderStanding::Kept : LogFolderStanding::Refused;
    return 0;
}

void LogFolderClose(LogFolder* folder) {
    if (folder == nullptr) return;
    CloseHandle(folder->handle);
    delete folder;
}

unsigned LogFolderMake(const char* path) {
    if (path == nullptr || *path == '\0') return ERROR_PATH_NOT_FOUND;
    std::wstring wide;
    if (!win::ToWide(path, wide)) return ERROR_NO_UNICODE_TRANSLATION;
    // The folder takes the access rules its parent passes on: the user's own temporary folder gives
    // them to the user alone.
    if (!CreateDirectoryW(wide.c_str(), nullptr)) return static_cast<unsigned>(GetLastError());
    return 0;
}

unsigned LogFolderList(LogFolder* folder, std::vector<LogFolderFile>& out) {
    out.clear();
    if (folder == nullptr) return ERROR_INVALID_HANDLE;
    // Read through the held handle itself, from the start: the folder that was checked, not its name.
    std::vector<unsigned char> buffer(64 * 1024);
    FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
    unsigned err = 0;
    try {
        for (;;) {
            if (!GetFileInformationByHandleEx(folder->handle, cls, buffer.data(), static_cast<DWORD>(buffer.size()))) {
                err = static_cast<unsigned>(GetLastError());
                if (err == ERROR_NO_MORE_FILES) err = 0;
                break;
            }
            cls = FileFullDirectoryInfo;
            size_t at = 0;
            for (;;) {
                const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.data() + at);
                const DWORD attributes = entry->FileAttributes;
                if (!(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
                    LogFolderFile file;
                    file.name = win::ToUtf8(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
                    file.size = static_cast<uint64_t>(entry->EndOfFile.QuadPart);
                    if (!file.name.empty()) out.push_back(std::move(file));
                }
                if (entry->NextEntryOffset == 0) break;
                at += entry->NextEntryOffset;
            }
        }
    } catch (const std::bad_alloc&) {
        err = ERROR_NOT_ENOUGH_MEMORY;
    }
    return err;
}

unsigned LogFileDelete(LogFolder* folder, const char* name) {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (const unsigned err = OpenInFolder(folder, name, DELETE | FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, h))
        return err;
    // Deleted through the handle that was checked, not by its name again.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    unsigned err = 0;
    if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof(disposition)))
        err = static_cast<unsigned>(GetLastError());
    CloseHandle(h);
    return err;
}

unsigned FolderOthersMayWrite(const char* path, bool& others) {
    others = false;
    if (path == nullptr || *path == '\0') return ERROR_PATH_NOT_FOUND;
    return 0;
}

std::string EffectiveUserIdText() {
    return std::string();
}

void WriteStandardError(const char* text, size_t len) {
    const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    while (text != nullptr && len != 0) {
        DWORD written = 0;
        const DWORD chunk = len > 0x10000000u ? 0x10000000u : static_cast<DWORD>(len);
        if (!WriteFile(h, text, chunk, &written, nullptr) || written == 0) return;
        text += written;
        len -= written;
    }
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

unsigned LogFileSetCompression(LogFolder* folder, const char* name, bool on) {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (const unsigned err = OpenInFolder(folder, name, GENERIC_READ | GENERIC_WRITE, 0, h)) return err;
    USHORT format = on ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
    DWORD returned = 0;
    unsigned err = 0;
    if (!DeviceIoControl(h, FSCTL_SET_COMPRESSION, &format, sizeof(format), nullptr, 0, &returned, nullptr))
        err = static_cast<unsigned>(GetLastError());
    CloseHandle(h);
    return err;
}

unsigned LogFileGetCompression(LogFolder* folder, const char* name, bool& on) {
    on = false;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (const unsigned err =
            OpenInFolder(folder, name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, h))
        return err;
    DWORD attributes = 0;
    const unsigned err = Attributes(h, attributes);
    on = err == 0 && (attributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
    CloseHandle(h);
    return err;
}

}  // namespace plat
