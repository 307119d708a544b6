// JSON text writer: JSON::Value::Serialize (wide text and UTF-8), EscapeString and DoubleToStr
// (Grisu2 shortest digits, laid out by this system's rules). Every message the library sends is
// written here, so the output is compact and buffered and numbers never go through printf.
#include "json/JsonWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/Utf8.h"
#include "json/JsonParser.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Grisu2

struct DiyFp {
    uint64_t f;
    int e;
};

// Upper 64 bits of the 128-bit product, rounded by bit 63 of the lower half.
inline DiyFp Multiply(DiyFp a, DiyFp b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a.f) * b.f;
    const uint64_t hi = static_cast<uint64_t>(p >> 64);
    const uint64_t lo = static_cast<uint64_t>(p);
    return DiyFp{hi + (lo >> 63), a.e + b.e + 64};
}

// Normalized 64-bit significands and binary exponents of 10^-348, 10^-340, ..., 10^340, each the
// exact power rounded to the nearest 64-bit significand.
constexpr struct {
    uint64_t f;
    int e;
} kCachedPowers[87] = {
    {0xFA8FD5A0081C0288ULL, -1220},  // 1e-348
    {0xBAAEE17FA23EBF76ULL, -1193},  // 1e-340
    {0x8B16FB203055AC76ULL, -1166},  // 1e-332
    {0xCF42894A5DCE35EAULL, -1140},  // 1e-324
    {0x9A6BB0AA55653B2DULL, -1113},  // 1e-316
    {0xE61ACF033D1A45DFULL, -1087},  // 1e-308
    {0xAB70FE17C79AC6CAULL, -1060},  // 1e-300
    {0xFF77B1FCBEBCDC4FULL, -1034},  // 1e-292
    {0xBE5691EF416BD60CULL, -1007},  // 1e-284
    {0x8DD01FAD907FFC3CULL, -980},   // 1e-276
    {0xD3515C2831559A83ULL, -954},   // 1e-268
    {0x9D71AC8FADA6C9B5ULL, -927},   // 1e-260
    {0xEA9C227723EE8BCBULL, -901},   // 1e-252
    {0xAECC49914078536DULL, -874},   // 1e-244
    {0x823C12795DB6CE57ULL, -847},   // 1e-236
    {0xC21094364DFB5637ULL, -821},   // 1e-228
    {0x9096EA6F3848984FULL, -794},   // 1e-220
    {0xD77485CB25823AC7ULL, -768},   // 1e-212
    {0xA086CFCD97BF97F4ULL, -741},   // 1e-204
    {0xEF340A98172AACE5ULL, -715},   // 1e-196
    {0xB23867FB2A35B28EULL, -688},   // 1e-188
    {0x84C8D4DFD2C63F3BULL, -661},   // 1e-180
    {0xC5DD44271AD3CDBAULL, -635},   // 1e-172
    {0x936B9FCEBB25C996ULL, -608},   // 1e-164
    {0xDBAC6C247D62A584ULL, -582},   // 1e-156
    {0xA3AB66580D5FDAF6ULL, -555},   // 1e-148
    {0xF3E2F893DEC3F126ULL, -529},   // 1e-140
    {0xB5B5ADA8AAFF80B8ULL, -502},   // 1e-132
    {0x87625F056C7C4A8BULL, -475},   // 1e-124
    {0xC9BCFF6034C13053ULL, -449},   // 1e-116
    {0x964E858C91BA2655ULL, -422},   // 1e-108
    {0xDFF9772470297EBDULL, -396},   // 1e-100
    {0xA6DFBD9FB8E5B88FULL, -369},   // 1e-92
    {0xF8A95FCF88747D94ULL, -343},   // 1e-84
    {0xB94470938FA89BCFULL, -316},   // 1e-76
    {0x8A08F0F8BF0F156BULL, -289},   // 1e-68
    {0xCDB02555653131B6ULL, -263},   // 1e-60
    {0x993FE2C6D07B7FACULL, -236},   // 1e-52
    {0xE45C10C42A2B3B06ULL, -210},   // 1e-44
    {0xAA242499697392D3ULL, -183},   // 1e-36
    {0xFD87B5F28300CA0EULL, -157},   // 1e-28
    {0xBCE5086492111AEBULL, -130},   // 1e-20
    {0x8CBCCC096F5088CCULL, -103},   // 1e-12
    {0xD1B71758E219652CULL, -77},    // 1e-4
    {0x9C40000000000000ULL, -50},    // 1e4
    {0xE8D4A51000000000ULL, -24},    // 1e12
    {0xAD78EBC5AC620000ULL, 3},      // 1e20
    {0x813F3978F8940984ULL, 30},     // 1e28
    {0xC097CE7BC90715B3ULL, 56},     // 1e36
    {0x8F7E32CE7BEA5C70ULL, 83},     // 1e44
    {0xD5D238A4ABE98068ULL, 109},    // 1e52
    {0x9F4F2726179A2245ULL, 136},    // 1e60
    {0xED63A231D4C4FB27ULL, 162},    // 1e68
    {0xB0DE65388CC8ADA8ULL, 189},    // 1e76
    {0x83C7088E1AAB65DBULL, 216},    // 1e84
    {0xC45D1DF942711D9AULL, 242},    // 1e92
    {0x924D692CA61BE758ULL, 269},    // 1e100
    {0xDA01EE641A708DEAULL, 295},    // 1e108
    {0xA26DA3999AEF774AULL, 322},    // 1e116
    {0xF209787BB47D6B85ULL, 348},    // 1e124
    {0xB454E4A179DD1877ULL, 375},    // 1e132
    {0x865B86925B9BC5C2ULL, 402},    // 1e140
    {0xC83553C5C8965D3DULL, 428},    // 1e148
    {0x952AB45CFA97A0B3ULL, 455},    // 1e156
    {0xDE469FBD99A05FE3ULL, 481},    // 1e164
    {0xA59BC234DB398C25ULL, 508},    // 1e172
    {0xF6C69A72A3989F5CULL, 534},    // 1e180
    {0xB7DCBF5354E9BECEULL, 561},    // 1e188
    {0x88FCF317F22241E2ULL, 588},    // 1e196
    {0xCC20CE9BD35C78A5ULL, 614},    // 1e204
    {0x98165AF37B2153DFULL, 641},    // 1e212
    {0xE2A0B5DC971F303AULL, 667},    // 1e220
    {0xA8D9D1535CE3B396ULL, 694},    // 1e228
    {0xFB9B7CD9A4A7443CULL, 720},    // 1e236
    {0xBB764C4CA7A44410ULL, 747},    // 1e244
    {0x8BAB8EEFB6409C1AULL, 774},    // 1e252
    {0xD01FEF10A657842CULL, 800},    // 1e260
    {0x9B10A4E5E9913129ULL, 827},    // 1e268
    {0xE7109BFBA19C0C9DULL, 853},    // 1e276
    {0xAC2820D9623BF429ULL, 880},    // 1e284
    {0x80444B5E7AA7CF85ULL, 907},    // 1e292
    {0xBF21E44003ACDD2DULL, 933},    // 1e300
    {0x8E679C2F5E44FF8FULL, 960},    // 1e308
    {0xD433179D9C8CB841ULL, 986},    // 1e316
    {0x9E19DB92B4E31BA9ULL, 1013},   // 1e324
    {0xEB96BF6EBADF77D9ULL, 1039},   // 1e332
    {0xAF87023B9BF0EE6BULL, 1066},   // 1e340
};

constexpr uint32_t kPow10[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

unsigned CountDecimalDigits(uint32_t n) {
    unsigned k = 1;
    while (k < 10 && n >= kPow10[k]) ++k;
    return k;
}

void GrisuRound(char* buffer, int len, uint64_t delta, uint64_t rest, uint64_t weight, uint64_t distance) {
    while (rest < distance && delta - rest >= weight &&
           (rest + weight < distance || distance - rest > rest + weight - distance)) {
        buffer[len - 1]--;
        rest += weight;
    }
}

void DigitGen(DiyFp w, DiyFp mp, uint64_t delta, char* buffer, int& len, int& k) {
    const int shift = -mp.e;
    const uint64_t one = uint64_t(1) << shift;
    const uint64_t distance = mp.f - w.f;
    uint32_t p1 = static_cast<uint32_t>(mp.f >> shift);
    uint64_t p2 = mp.f & (one - 1);
    int kappa = static_cast<int>(CountDecimalDigits(p1));
    len = 0;
    while (kappa > 0) {
        const uint32_t div = kPow10[kappa - 1];
        const uint32_t d = p1 / div;
        p1 %= div;
        if (d != 0 || len != 0) buffer[len++] = static_cast<char>('0' + d);
        --kappa;
        const uint64_t rest = (uint64_t(p1) << shift) + p2;
        if (rest <= delta) {
            k += kappa;
            GrisuRound(buffer, len, delta, rest, uint64_t(kPow10[kappa]) << shift, distance);
            return;
        }
    }
    for (;;) {
        p2 *= 10;
        delta *= 10;
        const char d = static_cast<char>(p2 >> shift);
        if (d != 0 || len != 0) buffer[len++] = static_cast<char>('0' + d);
        p2 &= one - 1;
        --kappa;
        if (p2 < delta) {
            k += kappa;
            const int n = -kappa;
            GrisuRound(buffer, len, delta, p2, one, n < 9 ? distance * kPow10[n] : 0);
            return;
        }
    }
}

// Shortest digits of a positive finite double: digits in buffer (no NUL), value = digits * 10^k.
void Grisu2(double value, char* buffer, int& len, int& k) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    DiyFp v = biased > 0 ? DiyFp{fraction + (uint64_t(1) << 52), biased - 1075} : DiyFp{fraction, -1074};

    // Upper boundary, normalized: bit 53 set, then 10 more places.
    DiyFp plus{(v.f << 1) + 1, v.e - 1};
    while ((plus.f & (uint64_t(1) << 53)) == 0) {
        plus.f <<= 1;
        plus.e--;
    }
    plus.f <<= 10;
    plus.e -= 10;
    DiyFp minus = v.f == (uint64_t(1) << 52) ? DiyFp{(v.f << 2) - 1, v.e - 2} : DiyFp{(v.f << 1) - 1, v.e - 1};
    minus.f <<= minus.e - plus.e;
    minus.e = plus.e;

    const int lz = __builtin_clzll(v.f);
    const DiyFp w{v.f << lz, v.e - lz};

    const double dk = (-61 - plus.e) * 0.30102999566398114 + 347;
    int kk = static_cast<int>(dk);
    if (dk - kk > 0.0) ++kk;
    const unsigned index = static_cast<unsigned>((kk >> 3) + 1);
    k = 348 - static_cast<int>(index) * 8;
    const DiyFp c{kCachedPowers[index].f, kCachedPowers[index].e};

    const DiyFp W = Multiply(w, c);
    DiyFp Wp = Multiply(plus, c);
    DiyFp Wm = Multiply(minus, c);
    Wm.f++;
    Wp.f--;
    DigitGen(W, Wp, Wp.f - Wm.f, buffer, len, k);
}

// Lays out n digits with decimal exponent k; returns the end of the text.
char* Prettify(char* out, const char* digits, int n, int k) {
    constexpr int kMaxFixedIntegral = 16;
    constexpr int kMaxLeadingZeros = 5;
    const int kk = n + k;  // position of the decimal point after the first digit
    if (kk == 0) {
        *out++ = '0';
        *out++ = '.';
        std::memcpy(out, digits, n);
        return out + n;
    }
    if (kk > 0 && k < 0) {
        std::memcpy(out, digits, kk);
        out += kk;
        *out++ = '.';
        std::memcpy(out, digits + kk, n - kk);
        return out + (n - kk);
    }
    if (k == 0 || (k > 0 && kk <= kMaxFixedIntegral)) {
        std::memcpy(out, digits, n);
        out += n;
        for (int i = 0; i < k; ++i) *out++ = '0';
        *out++ = '.';
        *out++ = '0';
        return out;
    }
    if (kk < 0 && kk >= -kMaxLeadingZeros) {
        *out++ = '0';
        *out++ = '.';
        for (int i = 0; i < -kk; ++i) *out++ = '0';
        std::memcpy(out, digits, n);
        return out + n;
    }
    *out++ = digits[0];
    if (n > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, n - 1);
        out += n - 1;
    }
    *out++ = 'e';
    int x = kk - 1;
    if (x < 0) {
        *out++ = '-';
        x = -x;
    }
    if (x >= 100) {
        *out++ = static_cast<char>('0' + x / 100);
        x %= 100;
        *out++ = static_cast<char>('0' + x / 10);
        *out++ = static_cast<char>('0' + x % 10);
    } else if (x >= 10) {
        *out++ = static_cast<char>('0' + x / 10);
        *out++ = static_cast<char>('0' + x % 10);
    } else {
        *out++ = static_cast<char>('0' + x);
    }
    return out;
}

// Writes the text of d into buf without NUL; returns its end.
char* FormatDouble(double d, char* buf) {
    char* out = buf;
    if (std::isnan(d)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    if (std::signbit(d)) {
        *out++ = '-';
        d = -d;
    }
    if (std::isinf(d)) {
        std::memcpy(out, "inf", 3);
        return out + 3;
    }
    if (d == 0.0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    char digits[24];
    int len = 0, k = 0;
    Grisu2(d, digits, len, k);
    return Prettify(out, digits, len, k);
}

// ---------------------------------------------------------------------------------------------
// Integers and escapes

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the signed decimal of v into buf (at least 20 characters); returns the end.
char* FormatInt64(int64_t v, char* buf) {
    uint64_t u = static_cast<uint64_t>(v);
    if (v < 0) {
        *buf++ = '-';
        u = 0 - u;
    }
    char tmp[20];
    char* p = tmp + sizeof(tmp);
    while (u >= 100) {
        const unsigned r = static_cast<unsigned>(u % 100);
        u /= 100;
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * r, 2);
    }
    if (u >= 10) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * u, 2);
    } else {
        *--p = static_cast<char>('0' + u);
    }
    const size_t n = static_cast<size_t>(tmp + sizeof(tmp) - p);
    std::memcpy(buf, p, n);
    return buf + n;
}

// For ASCII: 0 when the character is written raw, else the letter after the reverse solidus
// ('u' for \u00XX).
constexpr auto kEscapeTable = [] {
    struct Table {
        char v[128];
    } t{};
    for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
    const char pairs[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'},  {'\f', 'f'},
                             {'\r', 'r'}, {'"', '"'},  {'\\', '\\'}, {'/', '/'}};
    for (const auto& [c, e] : pairs) t.v[static_cast<unsigned char>(c)] = e;
    return t;
}();

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

namespace JSON {

// Appends text to a wide (code points) or narrow (UTF-8) string through a small buffer. The text
// written so far reaches the string even when writing stops with an exception.
template <class Out>
class TextWriter {
public:
    using Char = typename Out::value_type;

    explicit TextWriter(Out& out) : m_out(out) {}
    ~TextWriter() { Flush(); }
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    void WriteValue(const Value& v, size_t depth) {
        switch (v.m_type) {
            case VT_LITERAL:
                if (v.m_literal == LT_NULL)
                    Ascii("null", 4);
                else if (v.m_literal == LT_FALSE)
                    Ascii("false", 5);
                else if (v.m_literal == LT_TRUE)
                    Ascii("true", 4);
                else
                    ThrowUndefined();
                return;
            case VT_OBJECT: {
                if (depth >= kMaxNestingDepth) ThrowTooDeep();
                Put('{');
                // The next member is located before this one is written, so that fetching its
                // node from memory overlaps with the work on this one.
                const auto end = v.m_object.end();
                for (auto it = v.m_object.begin(); it != end;) {
                    const auto next = std::next(it);
                    if (next != end) Prefetch(*next);
                    if (it != v.m_object.begin()) Put(',');
                    WriteString(it->first);
                    Put(':');
                    WriteValue(it->second, depth + 1);
                    it = next;
                }
                Put('}');
                return;
            }
            case VT_ARRAY: {
                if (depth >= kMaxNestingDepth) ThrowTooDeep();
                Put('[');
                bool first = true;
                for (const Value& element : v.m_array) {
                    if (!first) Put(',');
                    first = false;
                    WriteValue(element, depth + 1);
                }
                Put(']');
                return;
            }
            case VT_INTEGER: {
                char buf[24];
                Ascii(buf, static_cast<size_t>(FormatInt64(v.m_integer, buf) - buf));
                return;
            }
            case VT_DOUBLE: {
                if (!std::isfinite(v.m_double))
                    throw Exception("JSON value is not a finite number: cannot generate text representation");
                char buf[32];
                Ascii(buf, static_cast<size_t>(FormatDouble(v.m_double, buf) - buf));
                return;
            }
            case VT_STRING:
                WriteString(v.m_string);
                return;
            default:
                ThrowUndefined();
        }
    }

    // The text of a string, of either code-unit width, between quotation marks.
    template <class In>
    void WriteString(std::basic_string_view<In> s) {
        using Unit = std::make_unsigned_t<In>;
        Put('"');
        const In* p = s.data();
        const In* const end = p + s.size();
        while (p < end) {
            // A run of units that fits the buffer whatever they need (at most six units each), written
            // without a room check per character. A surrogate pair that begins on the run's last unit is
            // taken whole: its four bytes fit the room of that unit.
            const size_t run = std::min(static_cast<size_t>(end - p), kBufSize / kMaxUnitsPerChar - 1);
            Reserve(run * kMaxUnitsPerChar);
            Char* out = m_buf + m_len;
            for (const In* const stop = p + run; p < stop;) {
                const uint32_t c = static_cast<Unit>(*p);
                if (c < 0x80 && kEscapeTable.v[c] == 0) {
                    *out++ = static_cast<Char>(c);
                    ++p;
                } else {
                    out = WriteSpecial(out, p, end);
                }
            }
            m_len = static_cast<size_t>(out - m_buf);
        }
        Put('"');
    }
    void WriteString(const std::wstring& s) { WriteString(std::wstring_view(s)); }

private:
    static constexpr size_t kBufSize = 1024;
    static constexpr size_t kMaxUnitsPerChar = 6;  // \uXXXX

    [[noreturn]] static void ThrowUndefined() {
        throw Exception("JSON value undefined: cannot generate text representation");
    }
    [[noreturn]] static void ThrowTooDeep() {
        throw Exception("JSON value nesting too deep: cannot generate text representation");
    }

    void Flush() {
        m_out.append(m_buf, m_len);
        m_len = 0;
    }
    void Reserve(size_t n) {
        if (m_len + n > kBufSize) Flush();
    }
    void Put(char c) {
        Reserve(1);
        m_buf[m_len++] = static_cast<Char>(c);
    }
    void Ascii(const char* s, size_t n) {
        Reserve(n);
        for (size_t i = 0; i < n; ++i) m_buf[m_len++] = static_cast<Char>(s[i]);
    }
    // Loads the parts of an object member that writing it reads: its key's text and its value.
    static void Prefetch(const std::pair<const std::wstring, Value>& member) {
        __builtin_prefetch(member.first.data());
        __builtin_prefetch(&member.second.m_type);
        __builtin_prefetch(&member.second.m_integer);
    }

    // The character at p, which is not plain ASCII: an escape, or the character raw (as wide units, or in
    // UTF-8). A surrogate pair is one character; a lone surrogate has no UTF-8 form and is escaped. Moves
    // p past the character and returns the end of what it wrote.
    template <class In>
    Char* WriteSpecial(Char* out, const In*& p, const In* end) {
        char32_t c = 0;
        const size_t units = utf8::DecodeWide(p, end, c);
        if (c < 0x80) {
            const char e = kEscapeTable.v[c];
            *out++ = '\\';
            ++p;
            if (e != 'u') {
                *out++ = static_cast<Char>(e);
                return out;
            }
            return WriteHex4(out, c);
        }
        if (utf8::IsSurrogate(c)) {
            *out++ = '\\';
            ++p;
            return WriteHex4(out, c);
        }
        if (c > utf8::kMaxCodePoint) {
            m_len = static_cast<size_t>(out - m_buf);  // the text before it is kept
            throw Exception("invalid character in string: cannot generate text representation");
        }
        p += units;
        if constexpr (sizeof(Char) == 1)
            return utf8::Encode(out, c);
        else
            return utf8::EncodeWide(out, c);
    }
    // "u" and four upper-case hexadecimal digits of c.
    static Char* WriteHex4(Char* out, uint32_t c) {
        *out++ = 'u';
        *out++ = static_cast<Char>(kHex[(c >> 12) & 0xF]);
        *out++ = static_cast<Char>(kHex[(c >> 8) & 0xF]);
        *out++ = static_cast<Char>(kHex[(c >> 4) & 0xF]);
        *out++ = static_cast<Char>(kHex[c & 0xF]);
        return out;
    }

    Out& m_out;
    Char m_buf[kBufSize];
    size_t m_len = 0;
};

std::wstring& Value::Serialize(std::wstring& out) const {
    TextWriter<std::wstring> writer(out);
    writer.WriteValue(*this, 0);
    return out;
}

std::string& Value::Serialize(std::string& out) const {
    TextWriter<std::string> writer(out);
    writer.WriteValue(*this, 0);
    return out;
}

std::wstring Value::ToString() const {
    std::wstring out;
    Serialize(out);
    return out;
}

std::wstring& EscapeString(std::wstring& out, const std::wstring& s) {
    TextWriter<std::wstring> writer(out);
    writer.WriteString(s);
    return out;
}

template <class CharT>
std::string& EscapeStringUtf8(std::string& out, std::basic_string_view<CharT> s) {
    TextWriter<std::string> writer(out);
    writer.WriteString(s);
    return out;
}
template std::string& EscapeStringUtf8(std::string&, std::basic_string_view<wchar_t>);
template std::string& EscapeStringUtf8(std::string&, std::basic_string_view<char16_t>);
template std::string& EscapeStringUtf8(std::string&, std::basic_string_view<char32_t>);

std::wstring EscapeString(const std::wstring& s) {
    std::wstring out;
    EscapeString(out, s);
    return out;
}

}  // namespace JSON

char* DoubleToStr(double d, char* buf) {
    *FormatDouble(d, buf) = '\0';
    return buf;
}

wchar_t* DoubleToStr(double d, wchar_t* buf) {
    char narrow[256];
    char* end = FormatDouble(d, narrow);
    wchar_t* out = buf;
    for (const char* p = narrow; p != end; ++p) *out++ = static_cast<wchar_t>(*p);
    *out = L'\0';
    return buf;
}

std::string DoubleToStr(double d) {
    char buf[32];
    return std::string(buf, FormatDouble(d, buf));
}

std::wstring DoubleToWStr(double d) {
    char buf[32];
    const char* end = FormatDouble(d, buf);
    return std::wstring(static_cast<const char*>(buf), end);
}
