// Whole-file text I/O: read a file's bytes into a string, or as UTF-8 into wide text, and write narrow or
// wide text as a file's UTF-8 content. Built on the binary whole-file functions (core/binary_files.h); the
// JSON file reader and the log settings use them.
#pragma once

#include <string>

#include "core/ErrInfo.h"
#include "core/binary_files.h"

namespace fs {

// The file's bytes; on a failure to read, bytes holds the file's size with what was read and zeros behind.
// Narrow paths are UTF-8.
ErrInfo ReadWholeFile(const wchar_t* path, std::string& bytes);
ErrInfo ReadWholeFile(const char* path, std::string& bytes);
// The bytes as above, decoded from UTF-8 (text is assigned even after a failure; invalid UTF-8 gives an
// empty text without an error). A byte-order mark stays as U+FEFF.
ErrInfo ReadWholeFile(const wchar_t* path, std::wstring& text);
ErrInfo ReadWholeFile(const char* path, std::wstring& text);
// The same as the byte forms of ReadWholeFile.
ErrInfo ReadTextFile(const wchar_t* path, std::string& bytes);
ErrInfo ReadTextFile(const char* path, std::string& bytes);

// Writes the text as the whole file (created or emptied, then flushed). A const char* text ends at its
// first NUL; a std::string is written whole, NUL bytes included; wide text is written as UTF-8.
ErrInfo WriteTextFile(const wchar_t* path, const char* text);
ErrInfo WriteTextFile(const wchar_t* path, const std::string& text);
ErrInfo WriteTextFile(const wchar_t* path, const wchar_t* text);
ErrInfo WriteTextFile(const wchar_t* path, const std::wstring& text);
ErrInfo WriteTextFile(const char* path, const char* text);
ErrInfo WriteTextFile(const char* path, const std::string& text);
ErrInfo WriteTextFile(const char* path, const wchar_t* text);
ErrInfo WriteTextFile(const char* path, const std::wstring& text);

}  // namespace fs
