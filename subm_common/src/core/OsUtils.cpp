// Operating-system helpers (see OsUtils.h), written on the platform layer.
#include "core/OsUtils.h"

#include <type_traits>

#include "core/Paths.h"
#include "core/StrUtils.h"
#include "platform/Module.h"
#include "platform/TempDir.h"
#include "platform/WorkItem.h"

namespace os {

namespace {

// Copies text into buf (cut to size - 1 code units), every control character a blank.
template <typename Ch>
Ch* CopyErrorText(const std::basic_string<Ch>& text, Ch* buf, size_t size) {
    // A size of 0 leaves no room even for the NUL, so nothing is written.
    if (buf == nullptr || size == 0) return buf;
    size_t n = 0;
    // One place stays free for the NUL: a size of 4 cuts "abcdef" to "abc".
    for (; n < text.size() && n + 1 < size; ++n) {
        const Ch c = text[n];
        // Where char is signed, UTF-8 bytes from 80h up are negative and would be blanked too
        // without the unsigned cast. A line break "\r\n" becomes two blanks.
        buf[n] = static_cast<std::make_unsigned_t<Ch>>(c) < 0x20 ? static_cast<Ch>(' ') : c;
    }
    buf[n] = 0;
    return buf;
}

}  // namespace

unsigned GetLastErrorCode() noexcept {
    return plat::LastErrorCode();
}

// The system's texts are UTF-8 here; the wide form decodes them, so a text in the user's language keeps
// its letters.
wchar_t* FormatErrorMessage(unsigned code, wchar_t* buf, size_t size) {
    // Decoding comes before the cut, so the cut cannot split a UTF-8 sequence.
    return CopyErrorText(Utf8ToWide(plat::ErrorText(code, plat::ErrorLanguage::UserDefault)), buf, size);
}

char* FormatErrorMessageA(unsigned code, char* buf, size_t size) {
    return CopyErrorText(plat::ErrorText(code, plat::ErrorLanguage::UsEnglish), buf, size);
}

std::wstring GetErrorText(unsigned code) {
    // A message longer than 511 characters is cut.
    wchar_t buf[512];
    return std::wstring(FormatErrorMessage(code, buf, 512));
}

std::string GetErrorTextA(unsigned code) {
    char buf[512];
    return std::string(FormatErrorMessageA(code, buf, 512));
}

std::wstring GetTempDir() {
    return Utf8ToWide(plat::TempDir());
}

std::string GetTempDirA() {
    return plat::TempDir();
}

std::wstring TrimModulePath(const std::wstring& path, bool withDirectory, bool withExtension) {
    const wchar_t sep = fs::GetPathSeparator();
    const size_t lastSep = path.rfind(sep);
    const size_t lastDot = path.rfind(L'.');
    size_t end = path.size();
    // A dot counts only after the last separator: with "/" as separator, "/opt/my.app/tool" keeps
    // its name whole, while "/opt/lib/libx.so" without folder and extension gives "libx". Only the
    // last extension goes: "libx.so.1" becomes "libx.so".
    if (!withExtension && lastDot != std::wstring::npos && (lastSep == std::wstring::npos || lastDot > lastSep)) {
        end = lastDot;
    }
    size_t begin = 0;
    if (!withDirectory && lastSep != std::wstring::npos) begin = lastSep + 1;
    std::wstring result = path.substr(begin, end - begin);
    // The positions above were found in the path as given, so normalising has to come last.
    if (withDirectory) fs::NormalizePath(result);
    return result;
}

std::wstring GetModuleFileName(bool withDirectory, bool withExtension, ModuleHandle module) {
    const std::string path = module == nullptr ? plat::OwnModulePath() : plat::ModulePathOfAddress(module);
    if (path.empty()) return std::wstring();
    return TrimModulePath(Utf8ToWide(path), withDirectory, withExtension);
}

std::string GetModuleFileNameA(bool withDirectory, bool withExtension, ModuleHandle module) {
    return WideToUtf8(GetModuleFileName(withDirectory, withExtension, module));
}

void GetModuleFileName(std::string& out, bool withDirectory, bool withExtension, ModuleHandle module) {
    out = GetModuleFileNameA(withDirectory, withExtension, module);
}

ModuleHandle GetModuleOfAddress(const void* address) {
    // Null asks for this library, but a null result means that no module was found. Check it
    // before passing it to GetModuleFileName, which would take it for this library.
    if (address == nullptr) return plat::OwnModuleBase();
    return plat::ModuleBaseOfAddress(address);
}

bool QueueWorkItem(WorkItemRoutine routine, void* context) {
    // The routine may still run after this returns, so the context must live until the routine is
    // done with it.
    return plat::RunDetached(routine, context);
}

}  // namespace os
