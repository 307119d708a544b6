// JSON text writer helpers: string escaping and the shortest round-trip text of a double (Grisu2
// with this system's layout rules). JSON::Value::Serialize and ToString use them; the debug log and
// the message envelope write numbers and strings through them.
#pragma once

#include <string>
#include <string_view>

#include "json/JsonValue.h"

namespace JSON {

// Appends s as a quoted JSON string: \" \\ \/ escaped, \b \t \n \f \r for those controls, \u00XX
// (upper case) for other controls, a lone surrogate as \uXXXX, every other character raw. A
// character that is no code point (above U+10FFFF) throws JSON::Exception.
std::wstring& EscapeString(std::wstring& out, const std::wstring& s);
std::wstring EscapeString(const std::wstring& s);

// Appends s as a quoted JSON string in UTF-8, with the rules of EscapeString: the bytes that
// Value::Serialize writes for that string. s may be text of either code-unit width (code points in
// 32-bit units, UTF-16 in 16-bit ones); the same logical text gives the same bytes. Instantiated for
// wchar_t, char16_t and char32_t.
template <class CharT>
std::string& EscapeStringUtf8(std::string& out, std::basic_string_view<CharT> s);

}  // namespace JSON

// The shortest text that reads back as d: "0.0" and "-0.0" for zeros, fixed notation up to 16
// integral digits and down to five zeros after the point, exponent form ("1e16", "1.23e-18")
// beyond; "inf", "-inf" and "nan" for the non-finite values. At most 25 characters plus NUL; buf
// must hold at least 32 characters.
char* DoubleToStr(double d, char* buf);
wchar_t* DoubleToStr(double d, wchar_t* buf);
std::string DoubleToStr(double d);
std::wstring DoubleToWStr(double d);
