// Operating-system helpers shared by the core and diagnostics code (namespace os): error codes and their
// texts, the temporary folder, the file name of a loaded module and the module of an address, and
// long-running work items. The named error codes and predicates come from platform/SysError.h.
#pragma once

#include <cstddef>
#include <string>

#include "platform/SysError.h"

namespace os {

// A loaded module, identified by its base address; null for "this library".
using ModuleHandle = const void*;
// A work item's routine; its result is ignored.
using WorkItemRoutine = unsigned (*)(void* context);

// The calling thread's last system error code. Read it right after the failing call.
unsigned GetLastErrorCode() noexcept;

// The system's message for a code in buf (at most size - 1 characters and a NUL), with every control
// character replaced by a blank: the wide form in the user's default language, the narrow form in US
// English. Where the system has no text for the code, the text names the code ("WSAEADDRINUSE (10048)"
// for a WinSock code, "error 1234" for any other). Returns buf.
wchar_t* FormatErrorMessage(unsigned code, wchar_t* buf, size_t size);
char* FormatErrorMessageA(unsigned code, char* buf, size_t size);
// The same into a buffer of 512 characters, returned as a string.
std::wstring GetErrorText(unsigned code);
std::string GetErrorTextA(unsigned code);

// The temporary folder with its trailing separator; empty when the system gives none.
std::wstring GetTempDir();
std::string GetTempDirA();

// The module's file name: without the folder unless withDirectory (then normalised), without the
// extension unless withExtension. A "." in a folder name is never taken for an extension. A null module
// is this library. Empty when the name cannot be had.
std::wstring GetModuleFileName(bool withDirectory, bool withExtension, ModuleHandle module = nullptr);
std::string GetModuleFileNameA(bool withDirectory, bool withExtension, ModuleHandle module = nullptr);
void GetModuleFileName(std::string& out, bool withDirectory, bool withExtension, ModuleHandle module = nullptr);
// The part of a module's full path that GetModuleFileName returns (see there).
std::wstring TrimModulePath(const std::wstring& path, bool withDirectory, bool withExtension);
// The base of the module that holds the address; for null, this library. Null when no module holds it.
ModuleHandle GetModuleOfAddress(const void* address = nullptr);

// Runs routine(context) in the background as a long-running item. False when it could not be started.
bool QueueWorkItem(WorkItemRoutine routine, void* context);

}  // namespace os
