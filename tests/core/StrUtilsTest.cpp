// Tests of Format, the strict UTF-8 codec, the Cyrillic conversion and the number writers and parsers.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/StrUtils.h"

namespace {

// ---------------------------------------------------------------------------------------------------
// Format
// ---------------------------------------------------------------------------------------------------

TEST(Format, WideConversionsOfTheSystemTexts) {
    // Standard C reads %s in a wide format as narrow text, but here it takes wide text and %hs
    // takes narrow. The expected strings hold only if Format settles these widths itself before
    // the C library sees the format.
    const std::wstring name = L"UdpSock";
    EXPECT_EQ(L"UdpSock: socket 7 (0000BEEF)", Format(L"%s: socket %d (%08X)", name.c_str(), 7, 0xBEEFu));
    EXPECT_EQ(L"a=x b=y", Format(L"a=%ls b=%s", L"x", L"y"));
    EXPECT_EQ(L"-9223372036854775808", Format(L"%I64d", INT64_MIN));
    EXPECT_EQ(L"18446744073709551615", Format(L"%I64u", UINT64_MAX));
    EXPECT_EQ(L"FFFFFFFFFFFFFFFF", Format(L"%I64X", UINT64_MAX));
    EXPECT_EQ(L"size 12", Format(L"size %zu", size_t{12}));
    EXPECT_EQ(L"  5|4294967295|18446744073709551615", Format(L"%3d|%u|%llu", 5, 4294967295u, ULLONG_MAX));
    EXPECT_EQ(L"100%", Format(L"%d%%", 100));
    EXPECT_EQ(L"narrow", Format(L"%hs", "narrow"));
    EXPECT_EQ(L"Z", Format(L"%c", L'Z'));
}

TEST(Format, FlagsWidthsAndModifiersSurviveTranslation) {
    // The precision is applied before the width: .2 cuts "abc" to "ab", then 5 pads it with three
    // spaces on the left. Both numbers have to survive when the conversion letter is rewritten.
    EXPECT_EQ(L"   ab|", Format(L"%5.2s|", L"abc"));
    EXPECT_EQ(L"ab  |", Format(L"%-4s|", L"ab"));
    EXPECT_EQ(L"   42", Format(L"%*d", 5, 42));
    // The width of 20 counts the sign, so the result is "-" and 19 digits. The zero flag and the
    // width must stay in place when I64 is replaced.
    EXPECT_EQ(L"-0000000000000000005", Format(L"%020I64d", int64_t{-5}));
    EXPECT_EQ(L"7 8", Format(L"%I32d %Iu", 7, size_t{8}));
    EXPECT_EQ(L"nw", Format(L"%S%ws", "n", L"w"));  // %S is the other width, %ws wide
    // hh keeps only the low byte of the argument: 0x1FF prints as ff.
    EXPECT_EQ(L"ff 1.50", Format(L"%hhx %.2f", 0x1FF, 1.5));
    EXPECT_EQ("w n", Format("%S %hs", L"w", "n"));
}

TEST(Format, NarrowConversions) {
    EXPECT_EQ("name=abc size=3 long=-5 d=9", Format("name=%s size=%zu long=%ld d=%d", "abc", size_t{3}, -5L, 9));
    EXPECT_EQ("-9223372036854775808", Format("%I64d", INT64_MIN));
    EXPECT_EQ("wide", Format("%ls", L"wide"));
    // A std::string is accepted as the format itself, although it is refused as an argument.
    EXPECT_EQ("x", Format(std::string("%s"), "x"));
}

TEST(Format, KeepsCharactersOutsideTheBasicPlane) {
    const std::wstring astral = L"\U0001F600\u00E9";
    // The emoji takes one wchar_t where that type has 32 bits and two where it has 16. Comparing
    // whole strings covers both.
    EXPECT_EQ(astral, Format(L"%s", astral.c_str()));
}

TEST(Format, EmptyOutputOrFailureGivesEmptyString) {
    // A caller cannot tell an empty result from a failed format, because both come back as an
    // empty string.
    EXPECT_EQ(L"", Format(L""));
    EXPECT_EQ(L"", Format(L"%s", L""));
    EXPECT_EQ("", Format("%s", ""));
    // A narrow argument that the C library cannot convert makes the whole format fail. Windows' C library
    // converts every byte in its default locale, so there nothing fails.
#if !defined(_WIN32)
    EXPECT_EQ(L"", Format(L"ok %hs", "\xff\xfe"));
#endif
    // "%n" writes through its argument and is refused.
    int n = 0;
    EXPECT_EQ(L"", Format(L"abc%n", &n));
    EXPECT_EQ("", Format("abc%n", &n));
    // A %n that was carried out would have stored 3, the length of "abc", so the zero shows that
    // nothing was written.
    EXPECT_EQ(0, n);
}

TEST(Format, LongOutputsAreNotCut) {
    for (size_t len : {size_t{511}, size_t{512}, size_t{10000}, size_t{1} << 20}) {
        const std::wstring big(len, L'w');
        const std::wstring wide = Format(L"[%s]", big.c_str());
        // This must stop the test on a mismatch: a failed format returns an empty string, and
        // front() and back() on that are undefined.
        ASSERT_EQ(len + 2, wide.size()) << len;
        EXPECT_EQ(L'[', wide.front());
        EXPECT_EQ(L']', wide.back());
        const std::string bigNarrow(len, 'n');
        EXPECT_EQ(len + 2, Format("[%s]", bigNarrow.c_str()).size()) << len;
    }
}

// Objects with constructors cannot go through the C variadic call: such a call does not compile.
template <typename... A>
concept Formattable = requires(A... a) {
    // The expression is only checked for validity and never run, so the empty format does not
    // matter. The negative assertions below work only while Format rejects bad arguments in its
    // declaration; an error raised inside its body would not make the concept false.
    Format(L"", a...);
};
static_assert(Formattable<int, const wchar_t*, double, size_t>);
static_assert(!Formattable<std::wstring>);
// One unsuitable argument is enough to rule out the call, wherever it stands in the list.
static_assert(!Formattable<int, std::string>);

enum class Color : uint8_t { Red = 3 };

// A scoped enum does not convert to int by itself, and this one is a single byte, yet %d reads an
// int. The array has to arrive as a pointer to its first character for %s.
TEST(Format, EnumsAndArraysPassAsScalars) {
    const wchar_t label[] = L"lbl";
    EXPECT_EQ(L"3 lbl", Format(L"%d %s", Color::Red, label));
}

// ---------------------------------------------------------------------------------------------------
// UTF-8
// ---------------------------------------------------------------------------------------------------

TEST(Utf8, ValidFormsRoundTrip) {
    // The fields are strings with a length, not pointers, because one case is a lone NUL that a
    // pointer form would read as empty text.
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    // The cases sit on both sides of each change in encoded length: U+007F and U+0080, U+07FF and
    // U+0800, U+FFFF and U+10000. U+D7FF and U+E000 are the neighbours of the surrogate range. For
    // example, U+0080 splits into the bits 00010 and 000000, which gives C2 80.
    const std::vector<Case> cases = {
        {L"", ""},
        {L"A", "A"},
        {std::wstring(1, L'\0'), std::string(1, '\0')},
        {L"\u007F", "\x7F"},
        {L"\u0080", "\xC2\x80"},
        {L"\u07FF", "\xDF\xBF"},
        {L"\u0800", "\xE0\xA0\x80"},
        {L"\uD7FF", "\xED\x9F\xBF"},
        {L"\uE000", "\xEE\x80\x80"},
        {L"\uFFFF", "\xEF\xBF\xBF"},
        {L"\U00010000", "\xF0\x90\x80\x80"},
        {L"\U0001F600", "\xF0\x9F\x98\x80"},
        {L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {L"\u041F\u0440\u0438\u0432\u0435\u0442", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.utf8, WideToUtf8(c.wide));
        EXPECT_EQ(c.wide, Utf8ToWide(c.utf8));
    }
}

TEST(Utf8, InvalidInputGivesEmptyString) {
    // One bad sequence empties the whole result, including the valid "a" in the first case.
    // Overlong forms carry a value that fits in fewer bytes: C0 AF holds 0x2F, E0 9F BF holds
    // 0x7FF and F0 8F BF BF holds 0xFFFF. F4 90 80 80 decodes to 0x110000, one past the last code
    // point.
    const std::vector<std::string> invalid = {
        "a\x80",                     // stray continuation byte
        "\xBF",                      // stray continuation byte at the start
        "\xC3",                      // ends inside a sequence
        "\xE2\x82",                  // ends inside a sequence
        "\xF0\x9F\x98",              // ends inside a sequence
        "\xC3(",                     // missing continuation
        "\xC0\xAF",                  // overlong 2-byte
        "\xC1\xBF",                  // overlong 2-byte
        "\xE0\x80\xAF",              // overlong 3-byte
        "\xE0\x9F\xBF",              // overlong 3-byte
        "\xF0\x80\x80\xAF",          // overlong 4-byte
        "\xF0\x8F\xBF\xBF",          // overlong 4-byte
        "\xED\xA0\x80",              // encoded high surrogate
        "\xED\xBF\xBF",              // encoded low surrogate
        "\xED\xA0\xBD\xED\xB8\x80",  // encoded surrogate pair
        "\xF4\x90\x80\x80",          // above U+10FFFF
        "\xF5\x80\x80\x80",          // lead byte above F4
        "\xFF",                      // never valid
        "\xFE",                      // never valid
    };
    for (const auto& s : invalid) EXPECT_EQ(L"", Utf8ToWide(s)) << testing::PrintToString(s);
    EXPECT_EQ(L"", Utf8ToWide(static_cast<const char*>(nullptr)));
}

TEST(Utf8, PointerFormsStopAtTheNul) {
    // A pointer carries no length, so the text after the NUL is lost. The std::string form
    // converts a NUL like any other character, as the round-trip cases show.
    EXPECT_EQ(L"ab", Utf8ToWide("ab\0cd"));
    EXPECT_EQ("ab", WideToUtf8(L"ab\0cd"));
    EXPECT_EQ("", WideToUtf8(static_cast<const wchar_t*>(nullptr)));
}

TEST(Utf8, SurrogatesInWideText) {
    // A high/low pair (as UTF-16 sources give it) is one code point; a lone surrogate is U+FFFD.
    EXPECT_EQ("\xF0\x9F\x98\x80", WideToUtf8(std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}));
    // The expected literal is split because "a" is a hex digit and would otherwise be read as part
    // of \xBD. The character after a lone high surrogate is kept, not swallowed with it.
    EXPECT_EQ(
        "\xEF\xBF\xBD"
        "a",
        WideToUtf8(std::wstring{wchar_t(0xD83D), L'a'}));
    EXPECT_EQ("a\xEF\xBF\xBD", WideToUtf8(std::wstring{L'a', wchar_t(0xDE00)}));
    // The order matters: low before high is not a pair, so each half is replaced separately.
    EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD", WideToUtf8(std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)}));
}

TEST(Utf8, WideValuesOutsideUnicodeFail) {
    EXPECT_EQ("", WideToUtf8(std::wstring{L'a', wchar_t(0x110000)}));
    EXPECT_EQ("", WideToUtf8(std::wstring{wchar_t(-1)}));
}

// ---------------------------------------------------------------------------------------------------
// Cyrillic single-byte
// ---------------------------------------------------------------------------------------------------

TEST(Cp1251, CharacterTable) {
    // Input and expected output match by position, 13 characters each. U+0410 to U+044F move down
    // by 0x350, so 0x410 becomes 0xC0 and 0x44F becomes 0xFF. A character without a mapping
    // becomes one "?" and does not fail the call; tab and newline are treated this way too.
    const std::wstring in = {
        L'A',  L' ',  L'~',           wchar_t(0x7F), wchar_t(0xA7), wchar_t(0x410),  wchar_t(0x44F),
        L'\t', L'\n', wchar_t(0x401), wchar_t(0x1F), wchar_t(0x80), wchar_t(0x1F600)};
    const std::string expected = {'A', ' ', '~', '\x7F', '\xA7', '\xC0', '\xFF', '?', '?', '?', '?', '?', '?'};
    EXPECT_EQ(expected, WideToCp1251(in));
    EXPECT_EQ("", WideToCp1251(static_cast<const wchar_t*>(nullptr)));
}

// ---------------------------------------------------------------------------------------------------
// Number writers
// ---------------------------------------------------------------------------------------------------

template <typename Ch>
std::basic_string<Ch> Str(const char* s) {
    // Widening one character at a time lets each expected value be written once for both character
    // types. This is right for ASCII text only, since a negative char would not keep its value.
    std::basic_string<Ch> out;
    for (; *s != 0; ++s) out.push_back(static_cast<Ch>(*s));
    return out;
}

template <typename Ch>
class NumberText : public testing::Test {};
using CharTypes = testing::Types<char, wchar_t>;
// The type list has to be bound to the fixture before the first TYPED_TEST that uses it. Each such
// test then runs once with char and once with wchar_t as TypeParam.
TYPED_TEST_SUITE(NumberText, CharTypes);

TYPED_TEST(NumberText, Writers) {
    using Ch = TypeParam;
    // The longest outputs, UINT64_MAX and INT64_MIN, take 20 characters and a NUL, so 32 is enough
    // for every writer here.
    Ch buf[32];
    EXPECT_EQ(Str<Ch>("0"), UIntToStr(0u, buf));
    EXPECT_EQ(Str<Ch>("4294967295"), UIntToStr(4294967295u, buf));
    // INT_MIN has no positive counterpart in int, so a writer that simply negates its argument
    // would overflow here.
    EXPECT_EQ(Str<Ch>("-2147483648"), IntToStr(INT_MIN, buf));
    EXPECT_EQ(Str<Ch>("2147483647"), IntToStr(INT_MAX, buf));
    EXPECT_EQ(Str<Ch>("-1"), IntToStr(-1, buf));
    EXPECT_EQ(Str<Ch>("18446744073709551615"), UInt64ToStr(UINT64_MAX, buf));
    EXPECT_EQ(Str<Ch>("-9223372036854775808"), Int64ToStr(INT64_MIN, buf));
    EXPECT_EQ(Str<Ch>("0"), Int64ToStr(0, buf));
    EXPECT_EQ(Str<Ch>("0A"), ByteToHexStr(0x0A, buf));
    EXPECT_EQ(Str<Ch>("00FF"), WordToHexStr(0xFF, buf));
    EXPECT_EQ(Str<Ch>("DEADBEEF"), DWordToHexStr(0xDEADBEEFu, buf));
}

TYPED_TEST(NumberText, BytesToHexStrRespectsTheBuffer) {
    using Ch = TypeParam;
    const uint8_t data[] = {0x01, 0xAB, 0xFF, 0x10};
    Ch buf[16];
    EXPECT_EQ(Str<Ch>("01ABFF10"), BytesToHexStr(data, 4, buf, 16));
    // Size 6 holds 2 bytes: 4 digits and the NUL; the rest of the buffer is untouched.
    for (Ch& c : buf) c = Ch('#');
    BytesToHexStr(data, 4, buf, 6);
    EXPECT_EQ(Str<Ch>("01AB"), std::basic_string<Ch>(buf));
    // Index 5 lies within the stated size but stays unused, because a byte is written as two
    // digits or not at all. A size of n therefore holds (n - 1) / 2 bytes.
    EXPECT_EQ(Ch('#'), buf[5]);
    // Size 0 writes nothing at all; null pointers are refused.
    for (Ch& c : buf) c = Ch('#');
    // This compares pointers, not text: the function hands back the buffer it was given even when
    // it writes nothing.
    EXPECT_EQ(buf, BytesToHexStr(data, 4, buf, 0));
    EXPECT_EQ(Ch('#'), buf[0]);
    EXPECT_EQ(buf, BytesToHexStr(nullptr, 4, buf, 16));
    EXPECT_EQ(Ch('#'), buf[0]);
    EXPECT_EQ(nullptr, BytesToHexStr(data, 4, static_cast<Ch*>(nullptr), 16));
    // Size 1 holds only the NUL.
    BytesToHexStr(data, 4, buf, 1);
    EXPECT_EQ(Ch(0), buf[0]);
}

// ---------------------------------------------------------------------------------------------------
// Number parsers
// ---------------------------------------------------------------------------------------------------

TYPED_TEST(NumberText, StrToIntBoundaries) {
    using Ch = TypeParam;
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    // Empty text and a lone sign count as zero and succeed, while spaces are refused on either
    // side. The last two values would wrap in 32 bits to 1215752191 and 0, which look valid, so
    // checking only the final result would miss the overflow.
    const Case cases[] = {
        {"0", true, 0},
        {"-2147483648", true, INT_MIN},
        {"2147483647", true, INT_MAX},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"+7", true, 7},
        {"", true, 0},
        {"-", true, 0},
        {"+", true, 0},
        {" 7", false, 0},
        {"7 ", false, 0},
        {"1a", false, 0},
        {"--1", false, 0},
        {"99999999999", false, 0},
        {"4294967296", false, 0},
    };
    for (const auto& c : cases) {
        // The starting value shows whether the output was touched: on failure it must still be
        // 12345.
        int out = 12345;
        EXPECT_EQ(c.ok, StrToInt(out, Str<Ch>(c.text).c_str())) << c.text;
        EXPECT_EQ(c.ok ? c.value : 12345, out) << c.text;
    }
    int out = 1;
    // The cast selects the character type under test; a bare nullptr would fit both.
    EXPECT_FALSE(StrToInt(out, static_cast<const Ch*>(nullptr)));
}

TYPED_TEST(NumberText, StrToUIntAndHexBoundaries) {
    using Ch = TypeParam;
    struct Case {
        const char* text;
        bool ok;
        unsigned value;  // also what is left in the output on failure
    };
    // Parsing stops at the digit that would overflow and leaves what was read so far: 4294967296
    // gives 429496729, because adding the final 6 would pass the 32-bit maximum. No sign is
    // accepted, so "+1" stops at once with 0.
    const Case dec[] = {
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 429496729u},
        {"", true, 0},
        {"12x4", false, 12},
        {"+1", false, 0},
        {"007", true, 7},
    };
    for (const auto& c : dec) {
        // Unlike StrToInt, this parser overwrites the output even when it fails, so a caller
        // cannot keep a default value there.
        unsigned out = 999;
        EXPECT_EQ(c.ok, StrToUInt(out, Str<Ch>(c.text).c_str())) << c.text;
        EXPECT_EQ(c.value, out) << c.text;
    }
    // The same rule in base 16: after eight digits the value is 0x10000000, and a ninth would need
    // more than 32 bits.
    const Case hex[] = {
        {"FFFFFFFF", true, 0xFFFFFFFFu},
        {"ffffffff", true, 0xFFFFFFFFu},
        {"100000000", false, 0x10000000u},
        {"", true, 0},
        {"1g", false, 1},
        {"0aBc", true, 0xABC},
    };
    for (const auto& c : hex) {
        unsigned out = 999;
        EXPECT_EQ(c.ok, HexStrToUInt(out, Str<Ch>(c.text).c_str())) << c.text;
        EXPECT_EQ(c.value, out) << c.text;
    }
}

TYPED_TEST(NumberText, ExFormsChooseHexAfterPrefix) {
    using Ch = TypeParam;
    unsigned u = 5;
    EXPECT_TRUE(StrToUIntEx(u, Str<Ch>("0x1f").c_str()));
    EXPECT_EQ(31u, u);
    // A prefix without digits is parsed as empty hex text, which succeeds with zero.
    EXPECT_TRUE(StrToUIntEx(u, Str<Ch>("0x").c_str()));
    EXPECT_EQ(0u, u);
    EXPECT_TRUE(StrToUIntEx(u, Str<Ch>("0X10").c_str()));
    EXPECT_EQ(16u, u);
    EXPECT_TRUE(StrToUIntEx(u, Str<Ch>("10").c_str()));
    EXPECT_EQ(10u, u);
    int i = 5;
    EXPECT_TRUE(StrToIntEx(i, Str<Ch>("0xFFFFFFFF").c_str()));  // the bits as they are
    EXPECT_EQ(-1, i);
    EXPECT_TRUE(StrToIntEx(i, Str<Ch>("-12").c_str()));
    EXPECT_EQ(-12, i);
    EXPECT_FALSE(StrToIntEx(i, Str<Ch>("0xZ").c_str()));
    // The signed form leaves its output alone on failure in the hex branch too, although
    // HexStrToUInt itself would have written a partial value.
    EXPECT_EQ(-12, i);
}

TYPED_TEST(NumberText, HexBytesAndLittleEndianWords) {
    using Ch = TypeParam;
    // At most two digits are read, stopping at the first character that is not hex. Failure is not
    // reported: "G7" and null give 0, just as "00" would.
    EXPECT_EQ(7, HexStrToByte(Str<Ch>("7").c_str()));
    EXPECT_EQ(7, HexStrToByte(Str<Ch>("7G").c_str()));
    EXPECT_EQ(0, HexStrToByte(Str<Ch>("G7").c_str()));
    EXPECT_EQ(0xAB, HexStrToByte(Str<Ch>("aBc").c_str()));
    EXPECT_EQ(0, HexStrToByte(static_cast<const Ch*>(nullptr)));
    // Each pair of digits is one byte, lowest byte first: 78, 56, 34, 12 make 0x12345678. Digits
    // after the eighth are ignored.
    EXPECT_EQ(0x12345678u, HexStrToDWordLE(Str<Ch>("78563412").c_str()));
    EXPECT_EQ(0xFFFFFFFFu, HexStrToDWordLE(Str<Ch>("ffffffff99").c_str()));
    EXPECT_EQ(0u, HexStrToDWordLE(static_cast<const Ch*>(nullptr)));
}

TEST(NumberTextBounds, HexStrToDWordLEReadsNothingPastTheEnd) {
    // Each text sits at the very end of its own heap block, so reading past the NUL is caught by the
    // address sanitizer.
    struct Case {
        const char* text;
        unsigned value;
    };
    // Short text leaves the higher bytes zero, and an odd last digit forms a byte of its own:
    // "785" is 0x78 and then 0x5, giving 0x578.
    const Case cases[] = {
        {"", 0}, {"7", 7}, {"78", 0x78}, {"785", 0x578}, {"785634", 0x345678}, {"7856341", 0x01345678}};
    for (const auto& c : cases) {
        // The added 1 is for the NUL, which makes it the last byte of the block.
        const size_t n = std::char_traits<char>::length(c.text) + 1;
        std::unique_ptr<char[]> exact(new char[n]);
        std::copy(c.text, c.text + n, exact.get());
        EXPECT_EQ(c.value, HexStrToDWordLE(exact.get())) << c.text;
    }
}

}  // namespace
