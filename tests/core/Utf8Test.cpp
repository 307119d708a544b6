// Tests of the strict UTF-8 codec with its wide side at both widths: one table of texts, each given as
// 32-bit units (code points), as 16-bit units (UTF-16) and as its UTF-8 bytes, must convert the same way
// through char32_t, char16_t and the system's wchar_t (WideToUtf8, Utf8ToWide); invalid input fails at
// every width; UTF-16 order is the same whichever width holds the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/StrUtils.h"
#include "core/Utf8.h"

namespace {

struct Text {
    const char* name;
    std::u32string wide32;
    std::u16string wide16;
    std::string utf8;
    // The bytes decode back to these units. False where the wide text is not what decoding would give
    // (lone or stored surrogates), so only the way to UTF-8 is checked.
    bool decodesBack;
};

// The text as the system's wide string, from the row of its width.
std::wstring AsWide(const Text& t) {
    if constexpr (sizeof(wchar_t) == 2)
        return std::wstring(t.wide16.begin(), t.wide16.end());
    else
        return std::wstring(t.wide32.begin(), t.wide32.end());
}

const std::vector<Text>& Table() {
    static const std::vector<Text> table = {
        {"empty", U"", u"", "", true},
        {"ascii", U"A", u"A", "A", true},
        {"nul", std::u32string(1, U'\0'), std::u16string(1, u'\0'), std::string(1, '\0'), true},
        {"last 1-byte", U"\u007F", u"\u007F", "\x7F", true},
        {"first 2-byte", U"\u0080", u"\u0080", "\xC2\x80", true},
        {"last 2-byte", U"\u07FF", u"\u07FF", "\xDF\xBF", true},
        {"first 3-byte", U"\u0800", u"\u0800", "\xE0\xA0\x80", true},
        {"below the surrogates", U"\uD7FF", u"\uD7FF", "\xED\x9F\xBF", true},
        {"above the surrogates", U"\uE000", u"\uE000", "\xEE\x80\x80", true},
        {"last 3-byte", U"\uFFFF", u"\uFFFF", "\xEF\xBF\xBF", true},
        {"first 4-byte", U"\U00010000", u"\U00010000", "\xF0\x90\x80\x80", true},
        {"emoji", U"\U0001F600", u"\U0001F600", "\xF0\x9F\x98\x80", true},
        {"last code point", U"\U0010FFFF", u"\U0010FFFF", "\xF4\x8F\xBF\xBF", true},
        {"cyrillic", U"\u041F\u0440\u0438", u"\u041F\u0440\u0438", "\xD0\x9F\xD1\x80\xD0\xB8", true},
        {"mixed", U"a\u00E9\U0001F600\U00010000z", u"a\u00E9\U0001F600\U00010000z",
         "a\xC3\xA9\xF0\x9F\x98\x80\xF0\x90\x80\x80z", true},
        // Surrogate units stored in wide text: a high/low pair is one character at either width, a lone
        // one is U+FFFD.
        {"stored pair", {0xD83D, 0xDE00}, {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", false},
        {"lone high",
         {0xD83D, U'a'},
         {0xD83D, u'a'},
         "\xEF\xBF\xBD"
         "a",
         false},
        {"lone low", {U'a', 0xDE00}, {u'a', 0xDE00}, "a\xEF\xBF\xBD", false},
        {"high at the end", {U'a', 0xDBFF}, {u'a', 0xDBFF}, "a\xEF\xBF\xBD", false},
        {"low before high", {0xDE00, 0xD83D}, {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD", false},
    };
    return table;
}

template <class CharT>
std::string Encode(const std::basic_string<CharT>& wide, bool* ok = nullptr) {
    std::string out;
    const bool good = utf8::EncodeText(wide.data(), wide.size(), out);
    if (ok != nullptr) *ok = good;
    return out;
}

template <class CharT>
bool Decode(const std::string& bytes, std::basic_string<CharT>& out) {
    out.clear();
    return utf8::DecodeText(bytes.data(), bytes.size(), out);
}

}  // namespace

TEST(Utf8Codec, OneTableAtEveryWidth) {
    for (const Text& t : Table()) {
        SCOPED_TRACE(t.name);
        bool ok = false;
        EXPECT_EQ(t.utf8, Encode(t.wide32, &ok));
        EXPECT_TRUE(ok);
        EXPECT_EQ(t.utf8, Encode(t.wide16, &ok));
        EXPECT_TRUE(ok);
        EXPECT_EQ(t.utf8, WideToUtf8(AsWide(t)));
        if (!t.decodesBack) continue;
        std::u32string back32;
        std::u16string back16;
        EXPECT_TRUE(Decode(t.utf8, back32));
        EXPECT_TRUE(Decode(t.utf8, back16));
        EXPECT_EQ(t.wide32, back32);
        EXPECT_EQ(t.wide16, back16);
        EXPECT_EQ(AsWide(t), Utf8ToWide(t.utf8));
    }
}

TEST(Utf8Codec, InvalidBytesFailAtEveryWidth) {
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
    for (const std::string& s : invalid) {
        SCOPED_TRACE(testing::PrintToString(s));
        std::u32string w32;
        std::u16string w16;
        EXPECT_FALSE(Decode(s, w32));
        EXPECT_FALSE(Decode(s, w16));
        EXPECT_EQ(L"", Utf8ToWide(s));
        EXPECT_FALSE(utf8::IsValid(reinterpret_cast<const uint8_t*>(s.data()),
                                   reinterpret_cast<const uint8_t*>(s.data() + s.size())));
    }
    EXPECT_EQ(L"", Utf8ToWide(static_cast<const char*>(nullptr)));
}

TEST(Utf8Codec, ValuesAboveUnicodeOnlyFitThirtyTwoBitUnits) {
    bool ok = true;
    Encode(std::u32string{U'a', 0x110000}, &ok);
    EXPECT_FALSE(ok);
    Encode(std::u32string{0xFFFFFFFF}, &ok);
    EXPECT_FALSE(ok);
    if constexpr (sizeof(wchar_t) == 4) {
        EXPECT_EQ("", WideToUtf8(std::wstring{L'a', static_cast<wchar_t>(0x110000)}));
        EXPECT_EQ("", WideToUtf8(std::wstring{static_cast<wchar_t>(-1)}));
    }
}

TEST(Utf8Codec, WideUnitsOfOneCodePoint) {
    struct Case {
        char32_t cp;
        std::u16string units16;
    } cases[] = {
        {U'A', u"A"},
        {0xFFFF, u"\uFFFF"},
        {0x10000, {0xD800, 0xDC00}},
        {0x1F600, {0xD83D, 0xDE00}},
        {0x10FFFF, {0xDBFF, 0xDFFF}},
    };
    for (const Case& c : cases) {
        std::u16string s16;
        std::u32string s32;
        utf8::AppendWide(s16, c.cp);
        utf8::AppendWide(s32, c.cp);
        EXPECT_EQ(c.units16, s16);
        EXPECT_EQ(std::u32string(1, c.cp), s32);
        char32_t back = 0;
        EXPECT_EQ(s16.size(), utf8::DecodeWide(s16.data(), s16.data() + s16.size(), back));
        EXPECT_EQ(c.cp, back);
    }
    // A high surrogate whose partner lies beyond the end is read alone.
    const char16_t cut[] = {0xD83D, 0xDE00};
    char32_t cp = 0;
    EXPECT_EQ(1u, utf8::DecodeWide(cut, cut + 1, cp));
    EXPECT_EQ(0xD83Du, static_cast<uint32_t>(cp));
}

TEST(Utf8Codec, Utf16OrderAtEveryWidth) {
    // Ascending by UTF-16 units: a prefix first, U+10000 and above (D800..DBFF) below U+E000.
    const std::vector<std::pair<std::u32string, std::u16string>> ascending = {
        {U"", u""},
        {U"a", u"a"},
        {U"ab", u"ab"},
        {U"\uD7FF", u"\uD7FF"},
        {{0xD800}, {0xD800}},  // a lone high surrogate: a prefix of D800 DC00
        {U"\U00010000", u"\U00010000"},
        {U"\U0001F600", u"\U0001F600"},
        {U"\U0010FFFF", u"\U0010FFFF"},
        {{0xDC00}, {0xDC00}},  // a lone low surrogate
        {U"\uE000", u"\uE000"},
        {U"\uFFFF", u"\uFFFF"},
    };
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            const int expected = i < j ? -1 : i > j ? 1 : 0;
            const auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
            EXPECT_EQ(expected, sign(utf8::CompareUtf16(std::u32string_view(ascending[i].first),
                                                        std::u32string_view(ascending[j].first))))
                << i << " " << j;
            EXPECT_EQ(expected, sign(utf8::CompareUtf16(std::u16string_view(ascending[i].second),
                                                        std::u16string_view(ascending[j].second))))
                << i << " " << j;
        }
    }
}
