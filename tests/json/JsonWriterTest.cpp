// Tests of the JSON text writer: value texts, string escapes, integer and double formatting
// (the layout table and a random round-trip property), errors and the UTF-8 form.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <limits>
#include <random>
#include <string>

#include "json/Json.h"

using JSON::Value;

namespace {

// UTF-8 of wide text (code points, or UTF-16 where wchar_t is 16 bits), for comparing the two writer
// forms. The writer's wide text holds no lone surrogate: those are escaped.
std::string ToUtf8(const std::wstring& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The cast to an unsigned type keeps the range checks below right where wchar_t is signed.
        uint32_t c = static_cast<uint32_t>(s[i]);
        // Joins a surrogate pair where wchar_t has 16 bits. For D83D DE00, 3D shifted left by ten
        // is F400, and adding 200 and 10000 gives 1F600. The increment of i consumes the low half;
        // its range is not checked, since lone surrogates do not reach this point.
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(s[++i]) - 0xDC00);
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes for 80 to 7FF. For E9 the upper bits give 3, so the first byte is C3, and
            // the lower six bits, 29, make the second byte A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Four bytes for code points from 10000 up: 1F600 splits into 0, 1F, 18 and 0, which
            // gives F0 9F 98 80.
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The text of v in both forms; fails the test when they differ.
std::wstring Text(const Value& v) {
    const std::wstring wide = v.ToString();
    std::string narrow;
    v.Serialize(narrow);
    // Most tests here go through Text, so a single expected wide text also checks the narrow
    // writer. EXPECT is used because an ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(narrow, ToUtf8(wide));
    return wide;
}

Value Str(const std::wstring& s) {
    Value v;
    // Passing a std::wstring and not a pointer lets a text containing U+0000 keep its full length,
    // which StringEscapes relies on.
    v.SetString(s);
    return v;
}

Value Dbl(double d) {
    Value v;
    v.SetDouble(d);
    return v;
}

// The output string belongs to the caller, who can look at what was written before the exception.
std::string ThrownBySerialize(const Value& v, std::wstring& out) {
    try {
        v.Serialize(out);
    } catch (const JSON::Exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(JsonWriter, ValueTexts) {
    Value lit;
    lit.SetLiteral(JSON::LT_NULL);
    EXPECT_EQ(Text(lit), L"null");
    lit.SetBool(false);
    EXPECT_EQ(Text(lit), L"false");
    lit.SetBool(true);
    EXPECT_EQ(Text(lit), L"true");

    // The smallest int64_t is the edge case: its magnitude, 2^63, does not fit the signed type, so
    // a writer that simply negated it would overflow.
    const std::pair<int64_t, const wchar_t*> ints[] = {{0, L"0"},
                                                       {-1, L"-1"},
                                                       {42, L"42"},
                                                       {100, L"100"},
                                                       {std::numeric_limits<int64_t>::max(), L"9223372036854775807"},
                                                       {std::numeric_limits<int64_t>::min(), L"-9223372036854775808"}};
    for (const auto& [i, text] : ints) {
        Value v;
        v.SetInt64(i);
        EXPECT_EQ(Text(v), text);
    }

    Value o;
    for (const wchar_t* k : {L"b", L"a", L"B"}) o[k].SetInt(1);
    o[L"arr"].MakeArray();
    o[L"obj"].MakeObject();
    // Index 1 is set before index 0; the array grows to two elements at once and the text follows
    // the index, not the order of writing.
    o[L"list"][1].SetDouble(0.5);
    o[L"list"][0].SetString(L"x");
    EXPECT_EQ(Text(o), L"{\"B\":1,\"a\":1,\"arr\":[],\"b\":1,\"list\":[\"x\",0.5],\"obj\":{}}");

    // Serialize appends.
    std::wstring out = L"prefix:";
    // Serialize returns the string it appended to, including the text that was there before.
    EXPECT_EQ(lit.Serialize(out), L"prefix:true");
}

TEST(JsonWriter, StringEscapes) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {std::wstring(1, wchar_t(0x01)), L"\"\\u0001\""},
        {std::wstring(1, wchar_t(0x1F)), L"\"\\u001F\""},
        {std::wstring(1, wchar_t(0x00)), L"\"\\u0000\""},
        {L"\x7F", L"\"\x7F\""},
        {L"a/b", L"\"a\\/b\""},
        {L"\"\\", L"\"\\\"\\\\\""},
        {L"\b\t\n\f\r", L"\"\\b\\t\\n\\f\\r\""},
        {L"\xE9\U0001F600", L"\"\xE9\U0001F600\""},                               // raw
        {std::wstring(1, wchar_t(0xD800)), L"\"\\uD800\""},                       // a lone surrogate
        {std::wstring{wchar_t(0xDC00), wchar_t(0xDBFF)}, L"\"\\uDC00\\uDBFF\""},  // two lone ones
    };
    for (const auto& [s, text] : cases) {
        // EscapeString includes the surrounding quotes, so its result must equal the full text of
        // a string value.
        EXPECT_EQ(JSON::EscapeString(s), text);
        EXPECT_EQ(Text(Str(s)), text);
    }
    // A high and a low surrogate side by side are a pair: the one character it stands for, raw.
    EXPECT_EQ(Text(Str(std::wstring{wchar_t(0xDBFF), wchar_t(0xDC00)})), L"\"\U0010FC00\"");
    std::string utf8;
    Str(L"\xE9\U0001F600").Serialize(utf8);
    EXPECT_EQ(utf8, "\"\xC3\xA9\xF0\x9F\x98\x80\"");

    // Escaped texts read back to the same code points.
    for (const auto& [s, text] : cases) {
        Value back;
        ASSERT_TRUE(JSON::Parse(text, back));
        EXPECT_EQ(back.GetString(), s);
    }

    // A long string crosses the writer's buffer in every form.
    std::wstring longText;
    // The three characters take different numbers of output bytes, and the slash doubles to an
    // escape, so buffer boundaries fall at varying places. Where wchar_t has 16 bits the second
    // one is cut to F600, which is still a single valid character.
    for (int i = 0; i < 5000; ++i) longText += (i % 3 == 0) ? L'\xE9' : (i % 3 == 1) ? wchar_t(0x1F600) : L'/';
    Value back;
    std::string narrow;
    Str(longText).Serialize(narrow);
    ASSERT_TRUE(JSON::Parse(narrow, back));
    EXPECT_EQ(back.GetString(), longText);
    EXPECT_EQ(Text(back), Text(Str(longText)));
}

TEST(JsonWriter, SameBytesWhateverTheWidthOfTheText) {
    // Each text given as 16-bit units (UTF-16) and as 32-bit units (code points) writes the same bytes.
    struct Case {
        std::u16string wide16;
        std::u32string wide32;
        std::string json;
    };
    const Case cases[] = {
        {u"plain", U"plain", "\"plain\""},
        {u"\u00E9\U0001F600", U"\u00E9\U0001F600", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        {u"\U0010FFFF/", U"\U0010FFFF/", "\"\xF4\x8F\xBF\xBF\\/\""},
        {{0xD83D, 0xDE00}, {0xD83D, 0xDE00}, "\"\xF0\x9F\x98\x80\""},  // a stored pair is one character
        {{0xD800}, {0xD800}, "\"\\uD800\""},                           // a lone surrogate is escaped
        {{0xDC00, 0xD800}, {0xDC00, 0xD800}, "\"\\uDC00\\uD800\""},    // two lone ones
        {{u'a', 0xDBFF}, {U'a', 0xDBFF}, "\"a\\uDBFF\""},              // a high surrogate at the end
        {u"\t\u0001", U"\t\u0001", "\"\\t\\u0001\""},
    };
    for (const Case& c : cases) {
        // EscapeStringUtf8 appends, so both strings start out empty on each pass.
        std::string from16, from32;
        JSON::EscapeStringUtf8(from16, std::u16string_view(c.wide16));
        JSON::EscapeStringUtf8(from32, std::u32string_view(c.wide32));
        EXPECT_EQ(from16, c.json);
        EXPECT_EQ(from32, c.json);
    }
    // Long texts cross the writer's buffer with surrogate pairs at every offset: nothing is split,
    // doubled or lost.
    std::u16string long16;
    std::u32string long32;
    std::string expected = "\"";
    // Each round of five characters takes 7 UTF-16 units, 5 code points and 13 output bytes. Over
    // 600 rounds that makes 4200 units, 3000 code points and 7800 bytes besides the quotes. Since
    // 7 is odd, surrogate pairs start at even and odd offsets alike.
    for (int i = 0; i < 3000; ++i) {
        long16 += i % 5 == 0   ? u"\U0001F600"
                  : i % 5 == 1 ? u"x"
                  : i % 5 == 2 ? u"\u00E9"
                  : i % 5 == 3 ? u"\n"
                               : u"\U00010000";
        long32 += i % 5 == 0   ? U"\U0001F600"
                  : i % 5 == 1 ? U"x"
                  : i % 5 == 2 ? U"\u00E9"
                  : i % 5 == 3 ? U"\n"
                               : U"\U00010000";
        expected += i % 5 == 0   ? "\xF0\x9F\x98\x80"
                    : i % 5 == 1 ? "x"
                    : i % 5 == 2 ? "\xC3\xA9"
                    : i % 5 == 3 ? "\\n"
                                 : "\xF0\x90\x80\x80";
    }
    expected += "\"";
    std::string from16, from32;
    JSON::EscapeStringUtf8(from16, std::u16string_view(long16));
    JSON::EscapeStringUtf8(from32, std::u32string_view(long32));
    EXPECT_EQ(from16, expected);
    EXPECT_EQ(from32, expected);
    // The system's own wide text, whichever its width, writes them too.
    std::wstring system;
    // Picks the text whose units are as wide as wchar_t, so that they are copied one for one
    // without cutting or joining any.
    if constexpr (sizeof(wchar_t) == 2)
        system.assign(long16.begin(), long16.end());
    else
        system.assign(long32.begin(), long32.end());
    std::string fromSystem;
    Str(system).Serialize(fromSystem);
    EXPECT_EQ(fromSystem, expected);
}

TEST(JsonWriter, UnwritableValuesThrowAndKeepPartialText) {
    Value v;
    v[L"a"].SetInt(1);
    v[L"b"][0].SetInt(2);
    // Writing index 2 grows the array to three elements and leaves a gap at index 1, which the
    // writer reaches after the first element.
    v[L"b"][2].SetInt(3);  // element 1 stays undefined
    std::wstring out;
    EXPECT_EQ(ThrownBySerialize(v, out), "JSON value undefined: cannot generate text representation");
    // The comma is already written when the undefined element is met, so the text breaks off after
    // it. A caller that catches the exception is left with an incomplete document in the string.
    EXPECT_EQ(out, L"{\"a\":1,\"b\":[2,");
    std::string narrow;
    EXPECT_THROW(v.Serialize(narrow), JSON::Exception);
    EXPECT_EQ(narrow, "{\"a\":1,\"b\":[2,");

    Value lit;
    // The cast makes a literal that the writer has no text for. It is reported with the same
    // message as an undefined value.
    lit.SetLiteral(static_cast<JSON::LiteralType>(4));
    out.clear();
    EXPECT_EQ(ThrownBySerialize(lit, out), "JSON value undefined: cannot generate text representation");
    EXPECT_EQ(ThrownBySerialize(Value(), out), "JSON value undefined: cannot generate text representation");

    // Non-finite numbers have no JSON text.
    for (const double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()}) {
        out.clear();
        EXPECT_EQ(ThrownBySerialize(Dbl(d), out),
                  "JSON value is not a finite number: cannot generate text representation");
        // The number is checked before anything is written, so not even a sign remains.
        EXPECT_EQ(out, L"");
    }
    Value parsedHuge;
    // 1e400 lies beyond the largest double, about 1.8e308. The parser accepts it but the result
    // cannot be written, so a value that was parsed successfully can still throw in ToString.
    ASSERT_TRUE(JSON::Parse(std::string("[1e400]"), parsedHuge));
    EXPECT_THROW(parsedHuge.ToString(), JSON::Exception);

    // A character that is no code point has no UTF-8 form (only 32-bit units can hold one).
    if constexpr (sizeof(wchar_t) == 4) {
        // The highest code point is 10FFFF, so 110000 is the first value beyond it, and -1 is far
        // above it once taken as unsigned.
        EXPECT_THROW(Str(std::wstring(1, static_cast<wchar_t>(0x110000))).ToString(), JSON::Exception);
        EXPECT_THROW(JSON::EscapeString(std::wstring(1, static_cast<wchar_t>(-1))), JSON::Exception);
    }
    std::string bytes = "kept";
    const std::u32string beyond = {U'a', U'b', 0x110000, U'c'};
    // The opening quote and the two characters before the bad one are appended to "kept"; the
    // closing quote and the final c are not.
    EXPECT_THROW(JSON::EscapeStringUtf8(bytes, std::u32string_view(beyond)), JSON::Exception);
    EXPECT_EQ(bytes, "kept\"ab");  // the text before it is kept
}

TEST(JsonWriter, NestingBeyondTheParserLimitThrows) {
    for (const size_t depth : {JSON::kMaxNestingDepth, JSON::kMaxNestingDepth + 1}) {
        Value root;
        Value* node = &root;
        // Each pass makes the current node an array and steps into its first element. The loop
        // runs depth - 1 times and MakeArray adds the innermost level, so a depth of 3 gives
        // [[[]]]. The pointer stays valid because no array grows after its element is taken.
        for (size_t i = 1; i < depth; ++i) node = &(*node)[0];
        node->MakeArray();
        std::wstring out;
        const std::string err = ThrownBySerialize(root, out);
        // At the limit itself the text must also parse again, so the writer never produces nesting
        // that the parser refuses.
        if (depth <= JSON::kMaxNestingDepth) {
            EXPECT_EQ(err, "");
            Value back;
            EXPECT_TRUE(JSON::Parse(out, back));
        } else {
            EXPECT_EQ(err, "JSON value nesting too deep: cannot generate text representation");
        }
    }
}

TEST(JsonWriter, DoubleLayout) {
    // Whole numbers keep a ".0" so that they read as doubles. The row ending in 4366e-17 expects
    // 4369e-17: both decimals must name the same double, as the round-trip test demands. Negative
    // zero keeps its sign, but NaN loses it.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {12345678901234568.0, "12345678901234568.0"},
        {1e-5, "0.00001"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {2.5e-5, "0.000025"},
        {1.23e-18, "1.23e-18"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {3.0958306741044366e-17, "3.0958306741044369e-17"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {-1.5, "-1.5"},
        {0.3, "0.3"},
        {1e22, "1e22"},
        {1.5e300, "1.5e300"},
        {0.5, "0.5"},
        {-123456.789e-20, "-1.23456789e-15"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& [d, text] : cases) {
        SCOPED_TRACE(text);
        char buf[256];
        // EXPECT_EQ on two char pointers compares addresses, so this checks that the buffer itself
        // is returned; the next line compares the text.
        EXPECT_EQ(DoubleToStr(d, buf), buf);
        EXPECT_STREQ(buf, text);
        EXPECT_EQ(DoubleToStr(d), text);
        // The expected texts are plain ASCII, so widening them one char at a time is enough.
        const std::wstring wide(text, text + std::strlen(text));
        wchar_t wbuf[256];
        EXPECT_EQ(std::wstring(DoubleToStr(d, wbuf)), wide);
        EXPECT_EQ(DoubleToWStr(d), wide);
        // DoubleToStr has texts for infinities and NaN, but the JSON writer throws for them, so
        // they are left out here.
        if (std::isfinite(d)) {
            EXPECT_EQ(Text(Dbl(d)), wide);
        }
    }
}

// Every finite double reads back from its text bit for bit, and no text is longer than 25.
TEST(JsonWriter, DoubleTextsRoundTrip) {
    // The fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937_64 rng(20240501);
    auto check = [](double d) {
        char buf[256];
        DoubleToStr(d, buf);
        const size_t len = std::strlen(buf);
        double back = 0;
        // The end pointer is checked below as well, because from_chars succeeds even when it stops
        // before the end of the text.
        const auto r = std::from_chars(buf, buf + len, back);
        uint64_t a = 0, b = 0;
        // The bits are compared and not the numbers, since 0.0 == -0.0 would hide a lost sign.
        std::memcpy(&a, &d, 8);
        std::memcpy(&b, &back, 8);
        EXPECT_TRUE(r.ec == std::errc() && r.ptr == buf + len && a == b) << buf;
        EXPECT_LE(len, 25u) << buf;
        // Only the bit comparison is returned, so a text that is too long fails the test without
        // counting towards the callers' limit of five failures.
        return a == b;
    };
    int failures = 0;
    for (int i = 0; i < 200000 && failures < 5; ++i) {
        // Random bits spread evenly over the exponents, which random values would not do. About
        // one pattern in 2048 is an infinity or NaN and is skipped.
        const uint64_t bits = rng();
        double d = 0;
        std::memcpy(&d, &bits, 8);
        if (std::isfinite(d) && !check(d)) ++failures;
    }
    // Families at the edges: subnormals, powers of two and ten, integers near 2^53.
    for (int e = -1074; e <= 1023 && failures < 5; ++e) {
        // From 2^-1074, the smallest subnormal, to 2^1023. The neighbour below each power is tried
        // too, because the spacing of doubles changes there; below 2^-1074 that neighbour is 0.0.
        if (!check(std::ldexp(1.0, e)) || !check(std::nextafter(std::ldexp(1.0, e), 0.0))) ++failures;
    }
    for (int e = -323; e <= 308 && failures < 5; ++e) {
        const std::string text = "1e" + std::to_string(e);
        double d = 0;
        // Parsing the text gives the double nearest to the power of ten, which a computed power
        // might miss by a bit.
        std::from_chars(text.data(), text.data() + text.size(), d);
        if (!check(d)) ++failures;
    }
    // Above 2^53 odd integers have no double of their own, so the cast rounds: 2^53 + 1 becomes
    // 2^53.
    for (uint64_t i = (uint64_t(1) << 53) - 50; i < (uint64_t(1) << 53) + 50; ++i) check(static_cast<double>(i));
    for (uint64_t m = 1; m < 2000; ++m) {
        // The pattern m stands for m times 2^-1074, so m = 1 is the number that DoubleLayout
        // expects as 5e-324.
        const uint64_t bits = m;  // the smallest subnormals
        double d = 0;
        std::memcpy(&d, &bits, 8);
        check(d);
    }
}

TEST(JsonWriter, ParseEntryPoints) {
    Value v;
    ASSERT_TRUE(JSON::Parse(std::wstring(L"{}"), v));
    EXPECT_EQ(v.GetType(), JSON::VT_OBJECT);
    EXPECT_EQ(v.ObjectSize(), 0u);
    // The value still holds the object from the first parse; parsing replaces it, whatever its
    // type was.
    ASSERT_TRUE(JSON::Parse(std::string("[]"), v));
    EXPECT_EQ(v.Size(), 0u);
    // Empty text is not a JSON document, and Parse reports that with false and not with an
    // exception.
    EXPECT_FALSE(JSON::Parse(std::wstring(), v));
    EXPECT_FALSE(JSON::Parse(std::string(), v));
}
