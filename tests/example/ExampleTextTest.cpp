// The example host's text output: UTF-16 (Windows) and UTF-32 texts give the same UTF-8, characters
// above U+FFFF included, broken units become U+FFFD, and quotes, backslashes and control characters
// are escaped so that the printed text stays one quoted line.
#include <gtest/gtest.h>

#include <string>

#include "ExampleText.h"

namespace {

struct Case {
    const char* name;
    std::u32string text;
    std::string quoted;
};

TEST(ExampleText, Utf16AndUtf32GiveTheSameEscapedUtf8) {
    const Case cases[] = {
        {"ascii", U"Kanal 1", "\"Kanal 1\""},
        {"two and three bytes", U"Grüße €5", "\"Grüße €5\""},
        {"above U+FFFF", U"\U0001F3B5 x \U0010FFFF", "\"\xF0\x9F\x8E\xB5 x \xF4\x8F\xBF\xBF\""},
        {"quote and backslash", U"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        {"controls", std::u32string(U"a\nb\rc\td") + char32_t(0) + U"\x1B\x7F\x85",
         "\"a\\nb\\rc\\td\\u0000\\u001B\\u007F\\u0085\""},
        {"empty", U"", "\"\""},
    };
    for (const Case& c : cases) {
        std::u16string utf16;
        for (char32_t cp : c.text) {
            if (cp >= 0x10000) {
                utf16 += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                utf16 += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                utf16 += static_cast<char16_t>(cp);
            }
        }
        EXPECT_EQ(example::QuotedUtf8(std::u32string_view(c.text)), c.quoted) << c.name;
        EXPECT_EQ(example::QuotedUtf8(std::u16string_view(utf16)), c.quoted) << c.name << " (UTF-16)";
    }
}

TEST(ExampleText, BrokenUnitsBecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    // A lone high surrogate (at the end and before a letter), a lone low surrogate, a reversed pair.
    EXPECT_EQ(example::QuotedUtf8(std::u16string_view(u"a\xD83C")), "\"a" + fffd + "\"");
    EXPECT_EQ(example::QuotedUtf8(std::u16string{0xD83C, u'b'}), "\"" + fffd + "b\"");
    EXPECT_EQ(example::QuotedUtf8(std::u16string_view(u"\xDFB5")), "\"" + fffd + "\"");
    EXPECT_EQ(example::QuotedUtf8(std::u16string_view(u"\xDFB5\xD83C")), "\"" + fffd + fffd + "\"");
    // UTF-32: surrogates and values beyond U+10FFFF.
    const char32_t bad[] = {0xD83C, 0x110000, 0xFFFFFFFF};
    EXPECT_EQ(example::QuotedUtf8(std::u32string_view(bad, 3)), "\"" + fffd + fffd + fffd + "\"");
}

TEST(ExampleText, WideTextUsesTheSystemsEncoding) {
    // What the library hands over: UTF-16 where wchar_t has 16 bits, UTF-32 where it has 32.
    std::wstring note;
    if (sizeof(wchar_t) == 2) {
        note = {static_cast<wchar_t>(0xD83C), static_cast<wchar_t>(0xDFB5)};
    } else {
        note = {static_cast<wchar_t>(0x1F3B5)};
    }
    EXPECT_EQ(example::QuotedUtf8(L"\"" + note + L"\""), "\"\\\"\xF0\x9F\x8E\xB5\\\"\"");
}

}  // namespace
