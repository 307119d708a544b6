// The debug log's records as bytes: the UTF-8 form of a record's wide text, written into a buffer made
// beforehand, and the text of the log's own notices. Used by CDebugLog's writer and by the process's end,
// which must not allocate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/Utf8.h"

namespace logtext {

inline constexpr wchar_t kDroppedNotice[] = L" log records dropped: the log queue was full ***";
inline constexpr wchar_t kLostNotice[] = L" log records lost: writing the log file failed ***";

// The most bytes a record of n wide units can take in UTF-8: a unit is at most one code point of four
// bytes (a UTF-16 unit of the basic plane takes at most three, a surrogate pair four).
constexpr size_t MaxUtf8Bytes(size_t n) {
    return n * utf8::kMaxBytes;
}

// The code point at p as the text conversion writes it (a surrogate pair as one, a lone surrogate as
// U+FFFD), p moved past it; false for a unit that cannot be converted.
inline bool NextCodePoint(const wchar_t*& p, const wchar_t* const end, char32_t& cp) noexcept {
    p += utf8::DecodeWide(p, end, cp);
    if (cp > utf8::kMaxCodePoint) return false;
    if (utf8::IsSurrogate(cp)) cp = utf8::kReplacementChar;
    return true;
}

// Writes the UTF-8 form of the units p..end at out (room for MaxUtf8Bytes(end - p)) as the text
// conversion does (a surrogate pair as one sequence, a lone surrogate as U+FFFD) and returns its length,
// or SIZE_MAX for text that cannot be converted. Plain ASCII, nearly every record, is copied unit by unit.
inline size_t EncodeUnits(const wchar_t* p, const wchar_t* const end, char* out) noexcept {
    char* o = out;
    while (p < end) {
        const auto unit = static_cast<uint32_t>(*p);
        if (unit < 0x80) {
            *o++ = static_cast<char>(unit);
            ++p;
            continue;
        }
        char32_t cp = 0;
        if (!NextCodePoint(p, end, cp)) return SIZE_MAX;
        o = utf8::Encode(o, cp);
    }
    return static_cast<size_t>(o - out);
}

// The length EncodeUnits gives the units p..end, without writing them: SIZE_MAX for text that cannot be
// converted.
inline size_t Utf8Length(const wchar_t* p, const wchar_t* const end) noexcept {
    size_t n = 0;
    while (p < end) {
        if (static_cast<uint32_t>(*p) < 0x80) {
            ++n;
            ++p;
            continue;
        }
        char32_t cp = 0;
        if (!NextCodePoint(p, end, cp)) return SIZE_MAX;
        n += cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    return n;
}

// The decimal digits of value.
constexpr size_t CountDigits(uint64_t value) noexcept {
    size_t n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

// The decimal digits of value at out (room for 20); their count.
inline size_t FormatNumber(wchar_t* out, uint64_t value) noexcept {
    const size_t n = CountDigits(value);
    for (size_t i = n; i > 0; --i) {
        out[i - 1] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    }
    return n;
}

// "*** <count><rest>" at out (room for 32 + the rest); its length.
inline size_t FormatCountNotice(wchar_t* out, uint64_t count, const wchar_t* rest) noexcept {
    wchar_t* p = out;
    for (const wchar_t* s = L"*** "; *s != L'\0'; ++s) *p++ = *s;
    p += FormatNumber(p, count);
    for (const wchar_t* s = rest; *s != L'\0'; ++s) *p++ = *s;
    return static_cast<size_t>(p - out);
}

// The UTF-8 form of a record's text of len units at out (room for MaxUtf8Bytes(len)), as EncodeUnits.
inline size_t EncodeRecord(const wchar_t* text, size_t len, char* out) noexcept {
    return EncodeUnits(text, text + len, out);
}

}  // namespace logtext
