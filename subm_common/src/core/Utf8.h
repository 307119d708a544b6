// The one strict UTF-8 codec of the system, with the wide side written for both widths of wchar_t: 32-bit
// units hold code points, 16-bit units hold UTF-16. The text conversions (StrUtils) and the JSON parser,
// writer and key order are built on it, so the same logical text gives the same bytes on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace utf8 {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;
// The longest UTF-8 form of one code point.
inline constexpr size_t kMaxBytes = 4;

constexpr bool IsHighSurrogate(uint32_t u) noexcept {
    return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool IsLowSurrogate(uint32_t u) noexcept {
    return u >= 0xDC00 && u <= 0xDFFF;
}
constexpr bool IsSurrogate(uint32_t u) noexcept {
    return u >= 0xD800 && u <= 0xDFFF;
}

// True when the code unit type holds UTF-16 (wchar_t on Windows, char16_t) rather than code points.
template <class CharT>
inline constexpr bool kIsUtf16 = sizeof(CharT) == 2;

// ---------------------------------------------------------------------------------------------------
// Bytes

// Decodes one strict UTF-8 sequence at p (p < end): no overlong form, no encoded surrogate, nothing above
// U+10FFFF, no stray or missing continuation byte (the well-formed sequences of RFC 3629). Returns its
// length, 1 to 4, or 0 when the bytes at p are ill-formed or cut off by end.
inline size_t Decode(const uint8_t* p, const uint8_t* end, char32_t& cp) noexcept {
    const uint32_t b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    const size_t avail = static_cast<size_t>(end - p);
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
        cp = ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (avail < 3) return 0;
        const uint32_t b1 = p[1];
        const uint32_t lo = b0 == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F would be overlong
        const uint32_t hi = b0 == 0xED ? 0x9F : 0xBF;  // ED A0..BF would be a surrogate
        if (b1 < lo || b1 > hi || (p[2] & 0xC0) != 0x80) return 0;
        cp = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (p[2] & 0x3F);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (avail < 4) return 0;
        const uint32_t b1 = p[1];
        const uint32_t lo = b0 == 0xF0 ? 0x90 : 0x80;  // F0 80..8F would be overlong
        const uint32_t hi = b0 == 0xF4 ? 0x8F : 0xBF;  // F4 90.. would be above U+10FFFF
        if (b1 < lo || b1 > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
        cp = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        return 4;
    }
    return 0;  // a continuation byte, C0/C1 (always overlong) or F5..FF
}

// True when all of [p, end) is strict UTF-8.
inline bool IsValid(const uint8_t* p, const uint8_t* end) noexcept {
    char32_t cp = 0;
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const size_t n = Decode(p, end, cp);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

// Writes the UTF-8 form of cp (at most U+10FFFF) at out, which has room for kMaxBytes, and returns the end
// of what it wrote. A surrogate value is written in its three-byte form; callers that write UTF-8 text
// replace or escape lone surrogates first.
template <class ByteT>
inline ByteT* Encode(ByteT* out, char32_t cp) noexcept {
    static_assert(sizeof(ByteT) == 1);
    if (cp < 0x80) {
        *out++ = static_cast<ByteT>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<ByteT>(0xC0 | (cp >> 6));
        *out++ = static_cast<ByteT>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<ByteT>(0xE0 | (cp >> 12));
        *out++ = static_cast<ByteT>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<ByteT>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<ByteT>(0xF0 | (cp >> 18));
        *out++ = static_cast<ByteT>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<ByteT>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<ByteT>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Appends the UTF-8 form of cp (at most U+10FFFF) to out.
inline void Append(std::string& out, char32_t cp) {
    char buf[kMaxBytes];
    out.append(buf, static_cast<size_t>(Encode(buf, cp) - buf));
}

// ---------------------------------------------------------------------------------------------------
// Wide text

// Writes cp (at most U+10FFFF) as wide units at out, which has room for two, and returns the end: one
// unit, or a surrogate pair for a code point above U+FFFF when the units are 16 bits.
template <class CharT>
inline CharT* EncodeWide(CharT* out, char32_t cp) noexcept {
    if constexpr (kIsUtf16<CharT>) {
        if (cp >= 0x10000) {
            *out++ = static_cast<CharT>(0xD800 + ((cp - 0x10000) >> 10));
            *out++ = static_cast<CharT>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            return out;
        }
    }
    *out++ = static_cast<CharT>(cp);
    return out;
}

// Appends cp (at most U+10FFFF) to wide text, as EncodeWide writes it.
template <class CharT>
inline void AppendWide(std::basic_string<CharT>& out, char32_t cp) {
    if constexpr (kIsUtf16<CharT>) {
        if (cp >= 0x10000) {
            CharT pair[2];
            EncodeWide(pair, cp);
            out.append(pair, 2);
            return;
        }
    }
    out.push_back(static_cast<CharT>(cp));
}

// Reads one character of wide text at p (p < end) into cp and returns the units it took: 2 for a high
// surrogate followed by a low one, which are joined (in either width), else 1. A lone surrogate comes back
// as it stands, and with 32-bit units so does a value above U+10FFFF; the caller decides what they become.
template <class CharT>
inline size_t DecodeWide(const CharT* p, const CharT* end, char32_t& cp) noexcept {
    const uint32_t u = static_cast<uint32_t>(static_cast<std::make_unsigned_t<CharT>>(p[0]));
    if (IsHighSurrogate(u) && end - p >= 2) {
        const uint32_t next = static_cast<uint32_t>(static_cast<std::make_unsigned_t<CharT>>(p[1]));
        if (IsLowSurrogate(next)) {
            cp = 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
            return 2;
        }
    }
    cp = u;
    return 1;
}

// The wide form of strict UTF-8 text, appended to out. False, with out holding the part decoded so far,
// on ill-formed input.
template <class CharT>
bool DecodeText(const char* data, size_t size, std::basic_string<CharT>& out) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    const uint8_t* const end = p + size;
    out.reserve(out.size() + size);
    char32_t cp = 0;
    while (p < end) {
        if (*p < 0x80) {
            out.push_back(static_cast<CharT>(*p++));
            continue;
        }
        const size_t n = Decode(p, end, cp);
        if (n == 0) return false;
        AppendWide(out, cp);
        p += n;
    }
    return true;
}

// The UTF-8 form of wide text, appended to out: a surrogate pair becomes one four-byte sequence and a lone
// surrogate U+FFFD. False, with out holding the part encoded so far, for a value above U+10FFFF (only
// 32-bit units can hold one).
template <class CharT>
bool EncodeText(const CharT* text, size_t len, std::string& out) {
    out.reserve(out.size() + len);
    const CharT* p = text;
    const CharT* const end = text + len;
    char32_t cp = 0;
    while (p < end) {
        p += DecodeWide(p, end, cp);
        if (cp > kMaxCodePoint) return false;
        if (IsSurrogate(cp)) cp = kReplacementChar;
        Append(out, cp);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Order

namespace detail {

// The rank of a 32-bit unit that is no surrogate, ordered as its first UTF-16 unit orders it: BMP
// characters below the surrogates, then characters above U+FFFF (their high surrogate), then U+E000 to
// U+FFFF, then values that are no code point at all (taken as one unit above 0xFFFF).
constexpr uint64_t Rank(uint32_t c) noexcept {
    if (c < 0xD800) return c;
    if (c >= 0x10000 && c <= kMaxCodePoint) return c;
    if (c <= 0xFFFF) return uint64_t(c) + 0x110000;
    return uint64_t(c) + 0x200000;
}

// Yields the UTF-16 units of 32-bit wide text from a given position, one at a time.
template <class CharT>
class Utf16Units {
public:
    Utf16Units(std::basic_string_view<CharT> s, size_t pos) : s_(s), pos_(pos) {}
    bool Next(uint32_t& unit) {
        if (low_ != 0) {
            unit = low_;
            low_ = 0;
            return true;
        }
        if (pos_ >= s_.size()) return false;
        const uint32_t c = static_cast<uint32_t>(s_[pos_++]);
        if (c >= 0x10000 && c <= kMaxCodePoint) {
            unit = 0xD800 + ((c - 0x10000) >> 10);
            low_ = 0xDC00 + ((c - 0x10000) & 0x3FF);
        } else {
            unit = c;
        }
        return true;
    }

private:
    std::basic_string_view<CharT> s_;
    size_t pos_;
    uint32_t low_ = 0;
};

}  // namespace detail

// Compares two wide texts that agree before position i and differ at i, as their UTF-16 forms compare
// unit by unit: -1 or 1. 16-bit units are their UTF-16 form already. With 32-bit units a character above
// U+FFFF sorts as its surrogates do; two different texts with the same UTF-16 form (a stored surrogate
// pair against the code point it stands for) are ordered by their units, so they stay distinct keys.
template <class CharT>
int CompareUtf16From(std::basic_string_view<CharT> a, std::basic_string_view<CharT> b, size_t i) noexcept {
    using Unit = std::make_unsigned_t<CharT>;
    const uint32_t ca = static_cast<uint32_t>(static_cast<Unit>(a[i]));
    const uint32_t cb = static_cast<uint32_t>(static_cast<Unit>(b[i]));
    if constexpr (kIsUtf16<CharT>) {
        return ca < cb ? -1 : 1;
    } else {
        if (!IsSurrogate(ca) && !IsSurrogate(cb)) return detail::Rank(ca) < detail::Rank(cb) ? -1 : 1;
        // A stored surrogate takes part: compare the unit sequences of the rest in full.
        detail::Utf16Units<CharT> ua(a, i), ub(b, i);
        for (;;) {
            uint32_t x = 0, y = 0;
            const bool hx = ua.Next(x);
            const bool hy = ub.Next(y);
            if (!hx || !hy) {
                if (hx != hy) return hx ? 1 : -1;
                break;
            }
            if (x != y) return x < y ? -1 : 1;
        }
        return ca < cb ? -1 : 1;
    }
}

// Compares two wide texts by their UTF-16 units: negative, 0 or positive. A text that is a prefix of
// another comes first.
template <class CharT>
int CompareUtf16(std::basic_string_view<CharT> a, std::basic_string_view<CharT> b) noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            // Below the surrogates a unit is its own UTF-16 unit in either width.
            using Unit = std::make_unsigned_t<CharT>;
            const uint32_t ca = static_cast<uint32_t>(static_cast<Unit>(a[i]));
            const uint32_t cb = static_cast<uint32_t>(static_cast<Unit>(b[i]));
            if (ca < 0xD800 && cb < 0xD800) return ca < cb ? -1 : 1;
            return CompareUtf16From(a, b, i);
        }
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace utf8
