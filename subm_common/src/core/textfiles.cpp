// The text forms of the whole-file functions: reads into std::string and std::wstring (UTF-8) and the
// WriteTextFile overloads, which write UTF-8 bytes through fs::WriteToFile.
#include "core/textfiles.h"

#include <cstring>

#include "core/StrUtils.h"
#include "core/fsapi.h"

namespace fs {

namespace {

// Keeps the file-system object's holder for this source file.
FSLifetime s_fsLifetime;

// Builds the text of an error record: prefix "open error: file " with path a.txt gives open error:
// file "a.txt". A null path leaves empty quotes, since a null pointer must not be appended to a
// wstring.
std::wstring FileText(const wchar_t* prefix, const wchar_t* path) {
    std::wstring text(prefix);
    text += L'"';
    if (path != nullptr) text += path;
    text += L'"';
    return text;
}

// A null path becomes an empty one. The narrow overloads take c_str() of the returned temporary,
// which lives until the whole call expression ends, so the wide overload can use the pointer while
// it runs.
std::wstring PathFromUtf8(const char* path) {
    return path != nullptr ? Utf8ToWide(path) : std::wstring();
}

}  // namespace

ErrInfo ReadWholeFile(const wchar_t* path, std::string& bytes) {
    bytes.clear();
    FSLifetime guard;
    FilePtr file(GetFS()->Open(path, OpenMode::ReadExisting, 0));
    if (!file)
        return ERRINFO("fs::ReadWholeFile").SetSysErr(GetFS()->GetLastError(), FileText(L"open error: file ", path));
    uint64_t size = 0;
    if (!file->GetSize(&size)) {
        // The code is copied first because Reset deletes the file object that holds it.
        const unsigned code = file->GetLastError();
        file.Reset();
        return ERRINFO("fs::ReadWholeFile").SetSysErr(code, FileText(L"getsize error: file ", path));
    }
    bytes.resize(static_cast<size_t>(size), '\0');
    if (size != 0) {
        uint64_t done = 0;
        // A read error and a file that ends before the size taken above share this path. An empty
        // file skips the read and succeeds.
        if (!detail::ReadChunked(*file.Get(), bytes.data(), size, done) || done < size) {
            const unsigned code = file->GetLastError();
            file.Reset();
            return ERRINFO("fs::ReadWholeFile").SetSysErr(code, FileText(L"read error: file ", path));
        }
        bytes.resize(static_cast<size_t>(done));
    }
    file.Reset();
    return ERRINFO("fs::ReadWholeFile").Ok();
}

ErrInfo ReadWholeFile(const char* path, std::string& bytes) {
    return ReadWholeFile(PathFromUtf8(path).c_str(), bytes);
}

ErrInfo ReadWholeFile(const wchar_t* path, std::wstring& text) {
    std::string bytes;
    ErrInfo err = ReadWholeFile(path, bytes);
    // bytes is cleared before the open, so after a failed open text does not keep its earlier
    // content.
    text = Utf8ToWide(bytes);
    return err;
}

ErrInfo ReadWholeFile(const char* path, std::wstring& text) {
    return ReadWholeFile(PathFromUtf8(path).c_str(), text);
}

ErrInfo ReadTextFile(const wchar_t* path, std::string& bytes) {
    return ReadWholeFile(path, bytes);
}

ErrInfo ReadTextFile(const char* path, std::string& bytes) {
    return ReadWholeFile(path, bytes);
}

ErrInfo WriteTextFile(const wchar_t* path, const std::string& text) {
    return WriteToFile(path, text.data(), text.size());
}

ErrInfo WriteTextFile(const wchar_t* path, const char* text) {
    // strlen must not be given a null pointer, so a null text counts as length 0.
    return WriteToFile(path, text, text != nullptr ? std::strlen(text) : 0);
}

ErrInfo WriteTextFile(const wchar_t* path, const std::wstring& text) {
    return WriteTextFile(path, WideToUtf8(text));
}

ErrInfo WriteTextFile(const wchar_t* path, const wchar_t* text) {
    return WriteTextFile(path, text != nullptr ? WideToUtf8(text) : std::string());
}

// The four narrow-path forms convert the path and hand the text on unchanged to the wide-path form
// of the same text type.
ErrInfo WriteTextFile(const char* path, const char* text) {
    return WriteTextFile(PathFromUtf8(path).c_str(), text);
}

ErrInfo WriteTextFile(const char* path, const std::string& text) {
    return WriteTextFile(PathFromUtf8(path).c_str(), text);
}

ErrInfo WriteTextFile(const char* path, const wchar_t* text) {
    return WriteTextFile(PathFromUtf8(path).c_str(), text);
}

ErrInfo WriteTextFile(const char* path, const std::wstring& text) {
    return WriteTextFile(PathFromUtf8(path).c_str(), text);
}

}  // namespace fs
