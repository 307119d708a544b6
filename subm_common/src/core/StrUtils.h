// Text helpers shared by every component: printf-style Format (wide and narrow), strict UTF-8 <-> wide
// conversion, the single-byte Cyrillic conversion, and the decimal/hexadecimal number writers and parsers.
// Every function here is stateless and re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace strutils_detail {

// Format passes its arguments through a C variadic call, so only scalars, pointers and arrays may go
// there. A std::wstring or std::string object does not satisfy FormatArgument and so does not compile:
// pass .c_str().
template <typename T>
concept FormatArgument = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T> ||
    std::is_null_pointer_v<T> || std::is_array_v<T>;

// Enumerations travel as their underlying integer; everything else as it is.
template <typename T>
constexpr auto FormatArg(const T& v) noexcept {
    if constexpr (std::is_enum_v<T>) {
        return static_cast<std::underlying_type_t<T>>(v);
    } else if constexpr (std::is_array_v<T>) {
        return static_cast<const std::remove_extent_t<T>*>(v);
    } else {
        return v;
    }
}

// The non-template cores of Format. `fmt` uses the system's conventions ("%s" in a wide format is a
// wide string, "%I64d"/"%I64u"/"%I64X" are 64-bit); they are translated for the C library here.
std::wstring FormatWide(const wchar_t* fmt, size_t fmtLen, ...);
std::string FormatNarrow(const char* fmt, size_t fmtLen, ...);

}  // namespace strutils_detail

// printf-style formatting into a new wide string. In the format "%s" and "%ls" take a wide string
// (const wchar_t*), "%hs" a narrow one, "%I64d"/"%I64u"/"%I64X" a 64-bit integer, "%zu" a size_t.
// Returns an empty string when formatting fails (bad format, unconvertible text); there is no length cap
// below 1 MiB. Arguments must be scalars or pointers: a std::wstring object does not compile.
template <strutils_detail::FormatArgument... Args>
std::wstring Format(const std::wstring& fmt, const Args&... args) {
    return strutils_detail::FormatWide(fmt.c_str(), fmt.size(), strutils_detail::FormatArg(args)...);
}
template <strutils_detail::FormatArgument... Args>
std::wstring Format(const wchar_t* fmt, const Args&... args) {
    if (fmt == nullptr) return std::wstring();
    return strutils_detail::FormatWide(fmt, std::char_traits<wchar_t>::length(fmt),
                                       strutils_detail::FormatArg(args)...);
}

// Narrow twin: "%s" is a narrow (UTF-8) string, "%ls" a wide one; the same 64-bit and size rules.
// Text that changes width ("%ls" here, "%hs" in a wide format) is converted by the C library in the
// process's locale; in the default "C" locale only ASCII converts and anything else makes the result
// empty. Convert such text with WideToUtf8 / Utf8ToWide first.
template <strutils_detail::FormatArgument... Args>
std::string Format(const std::string& fmt, const Args&... args) {
    return strutils_detail::FormatNarrow(fmt.c_str(), fmt.size(), strutils_detail::FormatArg(args)...);
}
template <strutils_detail::FormatArgument... Args>
std::string Format(const char* fmt, const Args&... args) {
    if (fmt == nullptr) return std::string();
    return strutils_detail::FormatNarrow(fmt, std::char_traits<char>::length(fmt), strutils_detail::FormatArg(args)...);
}

// Strict UTF-8 conversion (core/Utf8.h). Wide text holds code points where wchar_t is 32 bits and UTF-16
// where it is 16 bits; either way WideToUtf8 writes a high/low surrogate pair as one 4-byte sequence and a
// lone surrogate as U+FFFD, and fails on a value above U+10FFFF (or negative). Utf8ToWide rejects overlong
// forms, encoded surrogates, values above U+10FFFF, stray or missing continuation bytes, and gives a
// character above U+FFFF as one unit or as a surrogate pair after the width. Every failure gives an empty
// string; nothing throws.
std::string WideToUtf8(const std::wstring& text);
std::string WideToUtf8(const wchar_t* text);
std::wstring Utf8ToWide(const std::string& text);
std::wstring Utf8ToWide(const char* text);

// One byte per wide character: 0x20..0x7F as is, U+00A7 -> 0xA7, U+0410..U+044F -> 0xC0..0xFF, anything
// else "?". A null pointer gives an empty string.
std::string WideToCp1251(const std::wstring& text);
std::string WideToCp1251(const wchar_t* text);

// Number writers. Each writes into the caller's buffer, ends the text with a NUL and returns the buffer.
// Room needed: 10+1 for UIntToStr, 11+1 for IntToStr, 20+1 for UInt64ToStr and Int64ToStr.
char* UIntToStr(unsigned value, char* buf);
wchar_t* UIntToStr(unsigned value, wchar_t* buf);
char* IntToStr(int value, char* buf);
wchar_t* IntToStr(int value, wchar_t* buf);
char* UInt64ToStr(uint64_t value, char* buf);
wchar_t* UInt64ToStr(uint64_t value, wchar_t* buf);
char* Int64ToStr(int64_t value, char* buf);
wchar_t* Int64ToStr(int64_t value, wchar_t* buf);
// Exactly 2, 4 and 8 upper-case hexadecimal digits.
char* ByteToHexStr(uint8_t value, char* buf);
wchar_t* ByteToHexStr(uint8_t value, wchar_t* buf);
char* WordToHexStr(uint16_t value, char* buf);
wchar_t* WordToHexStr(uint16_t value, wchar_t* buf);
char* DWordToHexStr(uint32_t value, char* buf);
wchar_t* DWordToHexStr(uint32_t value, wchar_t* buf);
// Two digits per byte in memory order, as many bytes as fit in bufSize with the NUL. A null data or buf
// pointer, or bufSize 0, writes nothing.
char* BytesToHexStr(const uint8_t* data, unsigned count, char* buf, unsigned bufSize);
wchar_t* BytesToHexStr(const uint8_t* data, unsigned count, wchar_t* buf, unsigned bufSize);

// Number parsers on NUL-terminated text. A null text fails (false, output untouched).
// StrToInt: optional sign, decimal digits; out is changed only on success. An empty text or a lone sign
// gives 0.
bool StrToInt(int& out, const char* text);
bool StrToInt(int& out, const wchar_t* text);
// StrToUInt / HexStrToUInt: digits only, at most 32 bits. On failure out holds the value accumulated up
// to the failing character.
bool StrToUInt(unsigned& out, const char* text);
bool StrToUInt(unsigned& out, const wchar_t* text);
bool HexStrToUInt(unsigned& out, const char* text);
bool HexStrToUInt(unsigned& out, const wchar_t* text);
// "0x"/"0X" followed by hexadecimal digits, otherwise the decimal form. After "0x" StrToIntEx stores the
// 32 bits as they are.
bool StrToIntEx(int& out, const char* text);
bool StrToIntEx(int& out, const wchar_t* text);
bool StrToUIntEx(unsigned& out, const char* text);
bool StrToUIntEx(unsigned& out, const wchar_t* text);
// The value of up to two leading hexadecimal digits (0 when there is none or text is null).
int HexStrToByte(const char* text);
int HexStrToByte(const wchar_t* text);
// Eight hexadecimal digits read as four bytes in memory order: "78563412" gives 0x12345678. A shorter
// text is read up to its end only; missing bytes are 0.
unsigned HexStrToDWordLE(const char* text);
unsigned HexStrToDWordLE(const wchar_t* text);
