// Formatting, UTF-8 conversion and number text helpers (see StrUtils.h). Format translates the system's
// printf conventions for the C library; the UTF-8 codec is written here so that its strictness is ours.
#include "core/StrUtils.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <vector>

#include "platform/TextFormat.h"

namespace {

// ---------------------------------------------------------------------------------------------------
// Format string translation
// ---------------------------------------------------------------------------------------------------

// The C library's length modifier for a 64-bit integer ("%I64d" in the system's texts).
constexpr const char* kInt64Modifier = std::is_same_v<int64_t, long> ? "l" : "ll";

// Accepts flags, width and precision digits, '*' and the '$' of positional arguments.
// TranslateFormat copies these unchanged, so it can step over them without parsing their order or
// values.
template <typename Ch>
bool IsFlagOrWidth(Ch c) {
    switch (c) {
        case '-':
        case '+':
        case ' ':
        case '#':
        case '\'':
        case '.':
        case '*':
        case '$':
            return true;
        default:
            return c >= '0' && c <= '9';
    }
}

// Growable output with room on the stack for the common case of a short format.
template <typename Ch>
class FmtBuffer {
public:
    // Capacity counts characters including the final NUL and must cover the whole output, because
    // no later write grows or checks the storage. With the 2 * len + 1 rule, a format of 255
    // characters needs 511 and stays on the stack; one of 256 needs 513 and goes to the heap.
    explicit FmtBuffer(size_t capacity) {
        if (capacity > kStackChars) {
            heap_.resize(capacity);
            data_ = heap_.data();
        }
    }
    void Put(Ch c) { data_[len_++] = c; }
    void Append(const Ch* s, size_t n) {
        std::char_traits<Ch>::copy(data_ + len_, s, n);
        len_ += n;
    }
    // Widens a plain ASCII literal character by character, so the narrow kInt64Modifier can be
    // written into a wide format too.
    void Put(const char* s) {
        while (*s != 0) data_[len_++] = static_cast<Ch>(*s++);
    }
    // Uses the one character reserved beyond the text for the NUL. The returned pointer refers to
    // this object's storage, so the buffer must outlive each use of the translated format.
    const Ch* Finish() {
        data_[len_] = 0;
        return data_;
    }

private:
    static constexpr size_t kStackChars = 512;
    Ch stack_[kStackChars];
    std::vector<Ch> heap_;
    // Points into the object itself while the stack array is in use. A member-wise copy would
    // still point at the source's array, so the buffer is handed around by reference.
    Ch* data_ = stack_;
    size_t len_ = 0;
};

// Rewrites the system's conversions into C library ones. In a wide format "%s"/"%c" are wide and
// "%hs"/"%S" narrow; in a narrow format "%s" is narrow and "%ls"/"%S" wide. "%I64" becomes the 64-bit
// modifier, "%I32" none and "%I" the size modifier. "%n" is refused (it writes through an argument).
// Each conversion grows by at most one character while taking at least two, so 2 * len + 1 is room
// enough.
template <typename Ch>
const Ch* TranslateFormat(const Ch* fmt, size_t len, bool wide, FmtBuffer<Ch>& out) {
    // Example for a narrow format where int64_t is long: "%-5S|%I64u" becomes "%-5ls|%lu". Flags
    // and width go out first, then the modifier is chosen, then the conversion letter, since the
    // modifier of a text conversion depends on that letter.
    size_t i = 0;
    while (i < len) {
        // Plain text up to the next conversion is copied as one run.
        const Ch* pct = std::char_traits<Ch>::find(fmt + i, len - i, Ch('%'));
        const size_t run = pct != nullptr ? static_cast<size_t>(pct - (fmt + i)) : len - i;
        out.Append(fmt + i, run);
        i += run;
        if (i >= len) break;
        out.Put(fmt[i++]);  // the '%'
        // An escaped percent is copied as a pair; otherwise its second '%' would be taken as the
        // start of a new conversion.
        if (i < len && fmt[i] == '%') {
            out.Put(fmt[i++]);
            continue;
        }
        while (i < len && IsFlagOrWidth(fmt[i])) out.Put(fmt[i++]);
        // Length modifiers. For a text conversion 'h' asks for narrow text and 'l'/'w' for wide; the
        // C library is then told the width explicitly. Other conversions keep their modifiers.
        Ch mods[4];
        size_t modCount = 0;
        // Kept apart from mods because its replacement may be two characters long and depends on
        // how the platform defines int64_t.
        bool int64Mod = false;
        // The numbered forms are tested before the bare 'I', which would otherwise match first and
        // leave "64" or "32" behind as text. "%I32d" becomes "%d", as int already has 32 bits
        // here.
        if (i < len && fmt[i] == 'I') {
            if (i + 2 < len && fmt[i + 1] == '6' && fmt[i + 2] == '4') {
                int64Mod = true;
                i += 3;
            } else if (i + 2 < len && fmt[i + 1] == '3' && fmt[i + 2] == '2') {
                i += 3;
            } else {
                // The bare 'I' means pointer size, for which the C library has 'z': "%Iu" becomes
                // "%zu".
                mods[modCount++] = 'z';
                i += 1;
            }
        } else if (i < len && fmt[i] == 'w') {
            mods[modCount++] = 'l';
            i += 1;
        } else {
            // Two is the longest standard modifier ("hh", "ll"). The limit also keeps the writes
            // inside mods.
            while (i < len && modCount < 2 &&
                   (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L' || fmt[i] == 'q' || fmt[i] == 'j' ||
                    fmt[i] == 'z' || fmt[i] == 't')) {
                mods[modCount++] = fmt[i++];
            }
        }
        if (i >= len) break;
        const Ch conv = fmt[i++];
        // Null tells both callers to return an empty text without formatting anything, even if
        // earlier conversions were harmless.
        if (conv == 'n') return nullptr;
        const bool isText = conv == 's' || conv == 'c' || conv == 'S' || conv == 'C';
        if (!isText) {
            // The 64-bit branch leaves modCount at zero, so a conversion gets either this modifier
            // or the ones in mods, not both.
            if (int64Mod) out.Put(kInt64Modifier);
            for (size_t k = 0; k < modCount; ++k) out.Put(mods[k]);
            out.Put(conv);
            continue;
        }
        // Upper-case conversions take the opposite width of the format's own, as the system's printf has it.
        bool wideText = (conv == 's' || conv == 'c') ? wide : !wide;
        // An explicit modifier outranks the default taken from the letter. In a wide format "%s"
        // becomes "%ls", while "%hs" stays wide-free as "%s"; the 'h' itself is dropped because
        // plain "%s" already means narrow text to the C library.
        if (modCount > 0 && mods[0] == 'h') wideText = false;
        if (modCount > 0 && mods[0] == 'l') wideText = true;
        if (wideText) out.Put('l');
        // The upper-case letters are folded to lower case, since their width has already been
        // expressed by the presence or absence of 'l'.
        out.Put((conv == 's' || conv == 'S') ? 's' : 'c');
    }
    return out.Finish();
}

}  // namespace

namespace strutils_detail {

// fmtLen is the length without the NUL and sizes the translation buffer. It must stay the last
// named parameter, because va_start begins from it.
std::wstring FormatWide(const wchar_t* fmt, size_t fmtLen, ...) {
    FmtBuffer<wchar_t> translated(2 * fmtLen + 1);
    const wchar_t* cfmt = TranslateFormat(fmt, fmtLen, true, translated);
    if (cfmt == nullptr) return std::wstring();

    // Most texts fit a stack buffer; the C library's wide formatter cannot tell how much room a longer
    // text needs, so that case goes to the platform's growing formatter.
    constexpr size_t kStackChars = 512;
    wchar_t stackOut[kStackChars];
    va_list args;
    va_start(args, fmtLen);
    const int n = vswprintf(stackOut, kStackChars, cfmt, args);
    va_end(args);
    // A text that did not fit gives -1 from some C libraries and its full length from others (mingw's):
    // only a length below the buffer's size is a finished text.
    if (n > 0 && static_cast<size_t>(n) < kStackChars) return std::wstring(stackOut, static_cast<size_t>(n));
    // Zero is a finished, empty text. Negative results go on to the growing formatter, since a
    // negative value alone does not tell a text that is too long from a conversion error.
    if (n == 0) return std::wstring();

    std::wstring out;
    // The first formatting pass consumed the argument list, so it has to be started anew before
    // the arguments are read again.
    va_start(args, fmtLen);
    const bool ok = plat::FormatWideGrowing(out, cfmt, args);
    va_end(args);
    // Drops whatever was produced before a failure, so the caller gets a complete text or an empty
    // one.
    if (!ok) out.clear();
    return out;
}

// Two passes at most: the first fills the stack buffer and also reports the full length, so a
// longer text can be allocated exactly and formatted once more.
std::string FormatNarrow(const char* fmt, size_t fmtLen, ...) {
    FmtBuffer<char> translated(2 * fmtLen + 1);
    const char* cfmt = TranslateFormat(fmt, fmtLen, false, translated);
    if (cfmt == nullptr) return std::string();

    constexpr size_t kStackChars = 512;
    char stackOut[kStackChars];
    va_list args;
    va_start(args, fmtLen);
    const int n = vsnprintf(stackOut, kStackChars, cfmt, args);
    va_end(args);
    if (n <= 0) return std::string();
    // Strictly less, because the buffer also holds the NUL: 511 characters fit, while a result of
    // 512 was cut short and needs the second pass.
    if (static_cast<size_t>(n) < kStackChars) return std::string(stackOut, static_cast<size_t>(n));

    std::string out(static_cast<size_t>(n), '\0');
    va_start(args, fmtLen);
    // The size passed includes the string's own terminator position, where vsnprintf puts its NUL.
    // Passing only out.size() would lose the last character.
    const int m = vsnprintf(out.data(), out.size() + 1, cfmt, args);
    va_end(args);
    // A different length means the second pass failed or did not match the allocation, so the
    // partial text is not returned.
    if (m != n) return std::string();
    return out;
}

}  // namespace strutils_detail

// ---------------------------------------------------------------------------------------------------
// UTF-8
// ---------------------------------------------------------------------------------------------------

namespace {

constexpr uint32_t kReplacementChar = 0xFFFD;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

bool IsHighSurrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Appends one to four bytes, six payload bits in each continuation byte. U+0416 gives 0xC0 | 0x10
// = D0 and 0x80 | 0x16 = 96. The caller must already have excluded surrogates and values above
// kMaxCodePoint, as nothing is checked here.
void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Joins surrogate pairs whatever the width of wchar_t. A lone surrogate is replaced and conversion
// goes on, but a value above the Unicode range makes the whole result empty.
std::string WideToUtf8Impl(const wchar_t* text, size_t len) {
    std::string out;
    // One byte per character is exact for ASCII; other text makes the string grow.
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        uint32_t u = static_cast<uint32_t>(text[i]);
        if (u > kMaxCodePoint) return std::string();
        if (IsHighSurrogate(u) && i + 1 < len && IsLowSurrogate(static_cast<uint32_t>(text[i + 1]))) {
            // Each half carries ten bits above 0x10000. D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600. The extra increment then skips the low half, which would otherwise
            // be replaced as a lone surrogate.
            u = 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            u = kReplacementChar;
        }
        PutUtf8(out, u);
    }
    return out;
}

// Strict decoder (RFC 3629 table of well-formed sequences). Returns false on any ill-formed input.
bool Utf8ToWideImpl(const unsigned char* s, size_t len, std::wstring& out) {
    // Enough for the whole result, as each sequence of one or more bytes adds one wide character.
    out.reserve(len);
    size_t i = 0;
    while (i < len) {
        const unsigned b0 = s[i];
        if (b0 < 0x80) {
            out.push_back(static_cast<wchar_t>(b0));
            ++i;
            continue;
        }
        size_t extra;
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
        uint32_t cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            extra = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            extra = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;  // overlong
            if (b0 == 0xED) hi = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            extra = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;  // overlong
            if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;  // stray continuation byte, C0/C1 overlong lead, or F5..FF
        }
        // Checked before any continuation byte is read, so a sequence cut off at the end fails
        // instead of reading past the input. The subtraction cannot wrap, because i < len here.
        if (len - i - 1 < extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned b = s[i + k];
            // Only the first continuation byte has a narrowed range; that is enough to rule out
            // overlong forms, surrogates and values above the maximum. The later ones take the
            // full 80..BF.
            const unsigned min = (k == 1) ? lo : 0x80u;
            const unsigned max = (k == 1) ? hi : 0xBFu;
            if (b < min || b > max) return false;
            // Shifts in six bits per byte: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return true;
}

}  // namespace

// Allocation failures are turned into an empty text, so no exception leaves the converter. An
// empty result can therefore mean empty input, an out-of-range character or lack of memory.
// Embedded NULs are converted, since the length comes from the string.
std::string WideToUtf8(const std::wstring& text) {
    try {
        return WideToUtf8Impl(text.data(), text.size());
    } catch (...) {
        return std::string();
    }
}

std::string WideToUtf8(const wchar_t* text) {
    if (text == nullptr) return std::string();
    try {
        return WideToUtf8Impl(text, std::char_traits<wchar_t>::length(text));
    } catch (...) {
        return std::string();
    }
}

// All or nothing: one ill-formed sequence gives an empty text, even though the characters before
// it were already decoded into the local string.
std::wstring Utf8ToWide(const std::string& text) {
    try {
        std::wstring out;
        if (!Utf8ToWideImpl(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out)) {
            return std::wstring();
        }
        return out;
    } catch (...) {
        return std::wstring();
    }
}

std::wstring Utf8ToWide(const char* text) {
    if (text == nullptr) return std::wstring();
    try {
        std::wstring out;
        if (!Utf8ToWideImpl(reinterpret_cast<const unsigned char*>(text), std::char_traits<char>::length(text), out)) {
            return std::wstring();
        }
        return out;
    } catch (...) {
        return std::wstring();
    }
}

// ---------------------------------------------------------------------------------------------------
// Single-byte Cyrillic
// ---------------------------------------------------------------------------------------------------

namespace {

// Covers printable ASCII with 0x7F, the section sign and the letters U+0410..U+044F, which lie in
// one run in both sets: 0x410 - 0x350 = 0xC0 and 0x44F - 0x350 = 0xFF. Everything else becomes
// '?', including line breaks and U+0401.
char ToCp1251(wchar_t ch) {
    const uint32_t u = static_cast<uint32_t>(ch);
    if (u >= 0x20 && u <= 0x7F) return static_cast<char>(u);
    if (u == 0xA7) return static_cast<char>(0xA7);
    if (u >= 0x410 && u <= 0x44F) return static_cast<char>(u - 0x350);
    return '?';
}

}  // namespace

std::string WideToCp1251(const std::wstring& text) {
    // Stops at an embedded NUL, as the pointer form does.
    return WideToCp1251(text.c_str());
}

std::string WideToCp1251(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (; *text != 0; ++text) out.push_back(ToCp1251(*text));
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Number writers
// ---------------------------------------------------------------------------------------------------

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Digits come out lowest first, so they are collected in tmp and copied back in reverse. The
// caller's buffer must hold them and the NUL, up to 21 characters for a 64-bit value.
template <typename Ch>
Ch* WriteUnsigned(uint64_t value, Ch* buf) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
    Ch tmp[20];
    size_t n = 0;
    // The body runs at least once, so zero is written as "0" and not as an empty text.
    do {
        tmp[n++] = static_cast<Ch>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    Ch* p = buf;
    while (n > 0) *p++ = tmp[--n];
    *p = 0;
    return buf;
}

template <typename Ch>
Ch* WriteSigned(int64_t value, Ch* buf) {
    if (value < 0) {
        buf[0] = '-';
        // The magnitude of the most negative value does not fit int64_t; compute it unsigned.
        WriteUnsigned(0 - static_cast<uint64_t>(value), buf + 1);
        return buf;
    }
    return WriteUnsigned(static_cast<uint64_t>(value), buf);
}

// Writes exactly `digits` characters, highest nibble first and padded with zeros, then the NUL.
// For 0x0A with two digits the shifts are 4 and 0, giving "0A". Higher nibbles of a larger value
// would be dropped.
template <typename Ch>
Ch* WriteHex(uint32_t value, int digits, Ch* buf) {
    for (int i = 0; i < digits; ++i) buf[i] = static_cast<Ch>(kHexDigits[(value >> (4 * (digits - 1 - i))) & 0xF]);
    buf[digits] = 0;
    return buf;
}

// bufSize counts characters, not bytes. Data that does not fit is cut at a whole byte, and with a
// null pointer or zero size the buffer stays untouched, without even a NUL.
template <typename Ch>
Ch* WriteBytesHex(const uint8_t* data, unsigned count, Ch* buf, unsigned bufSize) {
    if (data == nullptr || buf == nullptr || bufSize == 0) return buf;
    // One place is kept for the NUL and each byte takes two: a buffer of 5 or 6 holds two bytes,
    // one of 1 or 2 holds just the NUL.
    const unsigned fit = (bufSize - 1) / 2;
    if (count > fit) count = fit;
    Ch* p = buf;
    for (unsigned i = 0; i < count; ++i) {
        *p++ = static_cast<Ch>(kHexDigits[data[i] >> 4]);
        *p++ = static_cast<Ch>(kHexDigits[data[i] & 0xF]);
    }
    *p = 0;
    return buf;
}

}  // namespace

// The buffer needs 11 characters for a 32-bit value: ten digits and the NUL.
char* UIntToStr(unsigned value, char* buf) {
    return WriteUnsigned(value, buf);
}
wchar_t* UIntToStr(unsigned value, wchar_t* buf) {
    return WriteUnsigned(value, buf);
}
// The buffer needs 12 characters: "-2147483648" has 11, plus the NUL.
char* IntToStr(int value, char* buf) {
    return WriteSigned(value, buf);
}
wchar_t* IntToStr(int value, wchar_t* buf) {
    return WriteSigned(value, buf);
}
char* UInt64ToStr(uint64_t value, char* buf) {
    return WriteUnsigned(value, buf);
}
wchar_t* UInt64ToStr(uint64_t value, wchar_t* buf) {
    return WriteUnsigned(value, buf);
}
// The buffer needs 21 characters: a sign, 19 digits and the NUL.
char* Int64ToStr(int64_t value, char* buf) {
    return WriteSigned(value, buf);
}
wchar_t* Int64ToStr(int64_t value, wchar_t* buf) {
    return WriteSigned(value, buf);
}
char* ByteToHexStr(uint8_t value, char* buf) {
    return WriteHex(value, 2, buf);
}
wchar_t* ByteToHexStr(uint8_t value, wchar_t* buf) {
    return WriteHex(value, 2, buf);
}
char* WordToHexStr(uint16_t value, char* buf) {
    return WriteHex(value, 4, buf);
}
wchar_t* WordToHexStr(uint16_t value, wchar_t* buf) {
    return WriteHex(value, 4, buf);
}
// The buffer needs nine characters, as the value is padded to eight digits; the word form needs
// five and the byte form three.
char* DWordToHexStr(uint32_t value, char* buf) {
    return WriteHex(value, 8, buf);
}
wchar_t* DWordToHexStr(uint32_t value, wchar_t* buf) {
    return WriteHex(value, 8, buf);
}
char* BytesToHexStr(const uint8_t* data, unsigned count, char* buf, unsigned bufSize) {
    return WriteBytesHex(data, count, buf, bufSize);
}
wchar_t* BytesToHexStr(const uint8_t* data, unsigned count, wchar_t* buf, unsigned bufSize) {
    return WriteBytesHex(data, count, buf, bufSize);
}

// ---------------------------------------------------------------------------------------------------
// Number parsers
// ---------------------------------------------------------------------------------------------------

namespace {

template <typename Ch>
int HexDigitValue(Ch c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    return -1;
}

// Decimal digits up to the NUL into `value` (32 bits); false on a non-digit or above 4294967295.
template <typename Ch>
bool ParseDecimal(uint32_t& value, const Ch* text) {
    for (; *text != 0; ++text) {
        if (*text < '0' || *text > '9') return false;
        // Computed in 64 bits so that the overflow is visible: 429496729 followed by '6' gives
        // 4294967296 and is refused. The sum starts from the caller's value, which must therefore
        // be zero on entry.
        const uint64_t next = static_cast<uint64_t>(value) * 10 + static_cast<uint32_t>(*text - '0');
        if (next > 0xFFFFFFFFull) return false;
        value = static_cast<uint32_t>(next);
    }
    return true;
}

// Takes digits without a prefix, in either case. An empty text gives 0 and true. On failure
// `value` keeps the digits read so far, so callers that must leave their output alone pass a
// local.
template <typename Ch>
bool ParseHex(unsigned& value, const Ch* text) {
    value = 0;
    for (; *text != 0; ++text) {
        // Tested before the shift: from 0x10000000 on, another digit would push the top nibble
        // out. Counting by value and not by length lets any number of leading zeros through.
        if (value >= 0x10000000u) return false;
        const int d = HexDigitValue(*text);
        if (d < 0) return false;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return true;
}

// Writes `out` only on success. An optional single sign is accepted, and no digits at all count as
// zero, so an empty text or a lone "-" gives 0 and true.
template <typename Ch>
bool ParseInt(int& out, const Ch* text) {
    if (text == nullptr) return false;
    bool negative = false;
    if (*text == '-' || *text == '+') {
        negative = *text == '-';
        ++text;
    }
    uint32_t magnitude = 0;
    if (!ParseDecimal(magnitude, text)) return false;
    if (negative) {
        // The negative side reaches one further than the positive. For 2147483648 the unsigned
        // negation gives the same bit pattern, which is the lowest int; negating as int would
        // overflow.
        if (magnitude > 2147483648u) return false;
        out = static_cast<int>(0u - magnitude);
    } else {
        if (magnitude > 2147483647u) return false;
        out = static_cast<int>(magnitude);
    }
    return true;
}

// Accepts no sign. Unlike ParseInt it changes `out` on failure too: "12x" returns false with 12 in
// it. Only a null text leaves it as it was.
template <typename Ch>
bool ParseUInt(unsigned& out, const Ch* text) {
    if (text == nullptr) return false;
    out = 0;
    uint32_t value = 0;
    const bool ok = ParseDecimal(value, text);
    out = value;
    return ok;
}

template <typename Ch>
bool ParseHexUInt(unsigned& out, const Ch* text) {
    if (text == nullptr) return false;
    return ParseHex(out, text);
}

// The second character is read only after a '0', so an empty text ends the test at its NUL.
template <typename Ch>
bool HasHexPrefix(const Ch* text) {
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The hexadecimal form is taken as a 32-bit pattern, so "0xFFFFFFFF" gives -1. A sign is accepted
// only before decimal digits: "-0x10" goes to ParseInt and fails at the 'x'.
template <typename Ch>
bool ParseIntEx(int& out, const Ch* text) {
    if (text == nullptr) return false;
    if (HasHexPrefix(text)) {
        unsigned value = 0;
        if (!ParseHex(value, text + 2)) return false;
        out = static_cast<int>(value);
        return true;
    }
    return ParseInt(out, text);
}

template <typename Ch>
bool ParseUIntEx(unsigned& out, const Ch* text) {
    if (text == nullptr) return false;
    if (HasHexPrefix(text)) return ParseHex(out, text + 2);
    return ParseUInt(out, text);
}

// Reads at most two digits and stops at the first other character: "7g" gives 7, and "g7" gives 0.
// An invalid text thus cannot be told from a real zero.
template <typename Ch>
int ParseHexByte(const Ch* text) {
    if (text == nullptr) return 0;
    int value = 0;
    for (int i = 0; i < 2; ++i) {
        const int d = HexDigitValue(text[i]);  // the NUL is not a digit, so reading stops there
        if (d < 0) break;
        value = value * 16 + d;
    }
    return value;
}

// The first pair is the lowest byte: "78563412" gives 0x12345678. Characters after the eighth are
// ignored, missing pairs count as zero, and a single last digit is a byte of its own, so "123"
// gives 0x0312.
template <typename Ch>
unsigned ParseHexDWordLE(const Ch* text) {
    if (text == nullptr) return 0;
    // Bounded length scan: the pairs are read only where the text has characters.
    size_t len = 0;
    while (len < 8 && text[len] != 0) ++len;
    unsigned value = 0;
    for (size_t pos = 0; pos < 8 && pos < len; pos += 2) {
        // pos advances by two characters per byte, so 4 * pos is the byte's bit offset: 0, 8, 16
        // and 24.
        value |= static_cast<unsigned>(ParseHexByte(text + pos)) << (4 * pos);
    }
    return value;
}

}  // namespace

bool StrToInt(int& out, const char* text) {
    return ParseInt(out, text);
}
bool StrToInt(int& out, const wchar_t* text) {
    return ParseInt(out, text);
}
bool StrToUInt(unsigned& out, const char* text) {
    return ParseUInt(out, text);
}
bool StrToUInt(unsigned& out, const wchar_t* text) {
    return ParseUInt(out, text);
}
bool HexStrToUInt(unsigned& out, const char* text) {
    return ParseHexUInt(out, text);
}
bool HexStrToUInt(unsigned& out, const wchar_t* text) {
    return ParseHexUInt(out, text);
}
bool StrToIntEx(int& out, const char* text) {
    return ParseIntEx(out, text);
}
bool StrToIntEx(int& out, const wchar_t* text) {
    return ParseIntEx(out, text);
}
bool StrToUIntEx(unsigned& out, const char* text) {
    return ParseUIntEx(out, text);
}
bool StrToUIntEx(unsigned& out, const wchar_t* text) {
    return ParseUIntEx(out, text);
}
int HexStrToByte(const char* text) {
    return ParseHexByte(text);
}
int HexStrToByte(const wchar_t* text) {
    return ParseHexByte(text);
}
unsigned HexStrToDWordLE(const char* text) {
    return ParseHexDWordLE(text);
}
unsigned HexStrToDWordLE(const wchar_t* text) {
    return ParseHexDWordLE(text);
}
