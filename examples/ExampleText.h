// Text output of the example host: RDS texts arrive as std::wstring (UTF-32 where wchar_t has 32 bits,
// UTF-16 where it has 16, as on Windows) and go to the terminal as UTF-8, quoted, with quotes,
// backslashes and control characters escaped so that a station's text cannot break the line or the
// quoting. Header-only and standard C++ only, so that the example and its test share it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace example {

inline constexpr char32_t kReplacement = 0xFFFD;

// Calls emit(code point) for each character of a UTF-16 text; a surrogate without its partner becomes
// U+FFFD.
template <typename Emit>
void DecodeUtf16(std::u16string_view text, Emit&& emit) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            emit(0x10000 + ((u - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            emit(kReplacement);
        } else {
            emit(u);
        }
    }
}

// Calls emit(code point) for each element of a UTF-32 text; a surrogate or a value above U+10FFFF
// becomes U+FFFD.
template <typename Emit>
void DecodeUtf32(std::u32string_view text, Emit&& emit) {
    for (char32_t c : text) emit((c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? kReplacement : c);
}

// Appends one code point as UTF-8.
inline void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Appends one code point as it appears between double quotes: \" and \\ for the quote and the
// backslash, \n \r \t for those, \u00XX for every other control character (C0, DEL and C1), UTF-8 for
// the rest.
inline void AppendQuoted(std::string& out, char32_t c) {
    switch (c) {
        case U'"':
            out += "\\\"";
            return;
        case U'\\':
            out += "\\\\";
            return;
        case U'\n':
            out += "\\n";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\t':
            out += "\\t";
            return;
        default:
            break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        char esc[16];
        std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(c));
        out += esc;
        return;
    }
    AppendUtf8(out, c);
}

// A UTF-16 or UTF-32 text as a quoted, escaped UTF-8 string, quotes included.
inline std::string QuotedUtf8(std::u16string_view text) {
    std::string out = "\"";
    DecodeUtf16(text, [&out](char32_t c) { AppendQuoted(out, c); });
    out += '"';
    return out;
}

inline std::string QuotedUtf8(std::u32string_view text) {
    std::string out = "\"";
    DecodeUtf32(text, [&out](char32_t c) { AppendQuoted(out, c); });
    out += '"';
    return out;
}

// A wide text by the width of wchar_t on this system: UTF-16 on Windows, UTF-32 elsewhere.
inline std::string QuotedUtf8(const std::wstring& text) {
    if constexpr (sizeof(wchar_t) == 2)
        return QuotedUtf8(std::u16string(text.begin(), text.end()));
    else
        return QuotedUtf8(std::u32string(text.begin(), text.end()));
}

}  // namespace example
