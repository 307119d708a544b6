// Tests of the JSON push parser and the document builder: error codes, the event sequence,
// numbers, escapes and surrogates, UTF-8 input, nesting limits and the builder's soundness.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cwchar>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "json/Json.h"

using JSON::Value;

namespace {

// Records every event as a short text.
class Recorder : public JSON::IParserCallback {
public:
    std::vector<std::string> events;
    void Reset() override { events.push_back("Reset"); }
    void OnError(unsigned code) override { events.push_back("OnError " + std::to_string(code)); }
    void BeginObject() override { events.push_back("BeginObject"); }
    void NextMember() override { events.push_back("NextMember"); }
    void EndObject() override { events.push_back("EndObject"); }
    void BeginArray() override { events.push_back("BeginArray"); }
    void NextElement() override { events.push_back("NextElement"); }
    void EndArray() override { events.push_back("EndArray"); }
    void BeginKey() override { events.push_back("BeginKey"); }
    void KeyChar(unsigned ch) override { events.push_back("KeyChar " + Hex(ch)); }
    void EndKey() override { events.push_back("EndKey"); }
    void BeginString() override { events.push_back("BeginString"); }
    void StringChar(unsigned ch) override { events.push_back("StringChar " + Hex(ch)); }
    void EndString() override { events.push_back("EndString"); }
    void Literal(unsigned l) override { events.push_back("Literal " + std::to_string(l)); }
    void IntValue(int64_t v) override { events.push_back("IntValue " + std::to_string(v)); }
    void DoubleValue(double v) override { events.push_back("DoubleValue " + DoubleToStr(v)); }

private:
    static std::string Hex(unsigned ch) {
        char buf[16];
        snprintf(buf, sizeof buf, "%X", ch);
        return buf;
    }
};

std::wstring Widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// The error code after feeding the whole ASCII text with the end mark, through the wide feeder.
unsigned WideError(const std::string& text) {
    JSON::Parser parser(nullptr);
    JSON::FeedParser(parser, Widen(text), true);
    return parser.GetErrorCode();
}

// The same through the UTF-8 feeder.
unsigned Utf8Error(const std::string& text) {
    JSON::Parser parser(nullptr);
    parser.FeedUtf8(text.data(), text.size(), true);
    return parser.GetErrorCode();
}

Value MustParse(const std::string& text) {
    Value v;
    EXPECT_TRUE(JSON::Parse(text, v)) << text;
    return v;
}

}  // namespace

TEST(JsonParser, ErrorCodes) {
    const std::pair<const char*, unsigned> cases[] = {
        {"1", 0},
        {"-9223372036854775808", 0},
        {"9223372036854775807", 0},
        {"9223372036854775808", 12},
        {"-9223372036854775809", 12},
        {"", 1},
        {"   ", 1},
        {".5", 1},
        {"[1,]", 1},
        {"[,1]", 1},
        {"x", 1},
        {"01", 15},
        {"1x", 15},
        {"1.", 11},
        {"-x", 11},
        {"1e", 11},
        {"1e+", 11},
        {"1.e5", 11},
        {"0.12345678901234567890", 13},
        {"1e9223372036854775808", 14},
        {"{\"a\":1,}", 6},
        {"{,}", 6},
        {"[1}", 3},
        {"{\"a\":1]", 5},
        {"[true}", 4},
        {"[1 2]", 4},
        {"[true", 4},
        {"{\"a\" 1}", 7},
        {"{\"a\":1 \"b\":2}", 8},
        {"1,2", 16},
        {"1]", 18},
        {"1}", 18},
        {"[1", 20},
        {"{\"a\":1", 20},
        {"\"abc", 19},
        {"\"a\tb\"", 9},
        {"\"a\nb\"", 9},
        {"\"a\x01", 9},
        {"\"\\x\"", 10},
        {"\"\\u12G4\"", 10},
        {"\"\\u12\"", 10},
        {"nul", 17},
        {"nulL", 17},
        {"tru ", 17},
        {"fals", 17},
        {"[null,falsy]", 17},
    };
    for (const auto& [text, code] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(WideError(text), code);
        EXPECT_EQ(Utf8Error(text), code);
        Value v;
        EXPECT_EQ(JSON::Parse(std::string(text), v), code == 0);
    }
    EXPECT_STREQ(JSON::ParserErrorText(21), "nesting too deep");
    EXPECT_STREQ(JSON::ParserErrorText(22), "unidentified parser error");
}

TEST(JsonParser, EventsOfSmallDocument) {
    const std::vector<std::string> expected = {"BeginObject", "BeginKey",    "KeyChar 61", "EndKey",   "BeginArray",
                                               "IntValue 1",  "NextElement", "IntValue 2", "EndArray", "EndObject"};
    for (const bool utf8 : {false, true}) {
        Recorder rec;
        JSON::Parser parser(&rec);
        const std::string text = "{\"a\":[1,2]}";
        const bool ok =
            utf8 ? parser.FeedUtf8(text.data(), text.size(), false) : JSON::FeedParser(parser, Widen(text), false);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(parser.IsDone());  // reached on the last brace
        EXPECT_EQ(rec.events, expected);

        // After the document only white space may follow.
        EXPECT_TRUE(parser.PutChar(' '));
        EXPECT_FALSE(parser.PutChar('x'));
        EXPECT_EQ(parser.GetErrorCode(), JSON::PE_INVALID_END_CHARS);
        EXPECT_FALSE(parser.PutChar(' '));  // failed until Reset
        parser.Reset();
        EXPECT_FALSE(parser.HasError());
        EXPECT_EQ(rec.events.back(), "Reset");
        EXPECT_TRUE(parser.PutChar('1'));
        EXPECT_TRUE(parser.Finish());
        EXPECT_TRUE(parser.IsDone());
    }
}

TEST(JsonParser, StringEscapesAndSurrogates) {
    struct Case {
        std::string text;
        std::vector<std::string> chars;  // the StringChar events
    };
    const Case cases[] = {
        {"\"\\u00e9\\u00E9\"", {"StringChar E9", "StringChar E9"}},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
         {"StringChar 22", "StringChar 5C", "StringChar 2F", "StringChar 8", "StringChar C", "StringChar A",
          "StringChar D", "StringChar 9"}},
        {"\"\\u0000\"", {"StringChar 0"}},
        // An escaped pair is one code point; a lone surrogate stays as it is.
        {"\"\\uD83D\\uDE00\"", {"StringChar 1F600"}},
        {"\"\\uD83Dx\"", {"StringChar D83D", "StringChar 78"}},
        {"\"\\uD83D\"", {"StringChar D83D"}},
        {"\"\\uDE00\\uD83D\"", {"StringChar DE00", "StringChar D83D"}},
        {"\"\\uD83D\\uD83D\\uDE00\"", {"StringChar D83D", "StringChar 1F600"}},
        {"\"\\uD83D\\n\"", {"StringChar D83D", "StringChar A"}},
        {"\"\\uD83D\\u0041\"", {"StringChar D83D", "StringChar 41"}},
        // Raw UTF-8 arrives decoded.
        {"\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"", {"StringChar E9", "StringChar 1F600", "StringChar 7F"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Recorder rec;
        JSON::Parser parser(&rec);
        ASSERT_TRUE(parser.FeedUtf8(c.text.data(), c.text.size(), true));
        std::vector<std::string> chars;
        for (const auto& e : rec.events)
            if (e.rfind("StringChar", 0) == 0) chars.push_back(e);
        EXPECT_EQ(chars, c.chars);
    }
    // The builder stores characters: the pair joined (one unit, or the pair again where wchar_t is 16
    // bits), the lone surrogate kept.
    Value v = MustParse("[\"\\uD83D\\uDE00\", \"\\uDBFF\", \"\\uDBFF\\uDFFF\"]");
    EXPECT_EQ(v[0].GetString(), L"\U0001F600");
    EXPECT_EQ(v[1].GetString(), std::wstring(1, wchar_t(0xDBFF)));
    EXPECT_EQ(v[2].GetString(), L"\U0010FFFF");
    // Keys take the same path.
    Value k = MustParse("{\"\\uD83D\\uDE00\\uD800\":1}");
    EXPECT_NE(k.FindItem(L"\U0001F600" + std::wstring(1, wchar_t(0xD800))), nullptr);
    // Escaped, raw UTF-8 and raw wide text of one character give the same string.
    EXPECT_EQ(MustParse("\"\xF0\x9F\x98\x80\"").GetString(), L"\U0001F600");
    Value wide;
    ASSERT_TRUE(JSON::Parse(std::wstring(L"\"\U0001F600\""), wide));
    EXPECT_EQ(wide.GetString(), L"\U0001F600");
}

TEST(JsonParser, NumbersConvertExactly) {
    struct Case {
        const char* text;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"1.0", 1.0},
        {"1e0", 1.0},
        {"1E0", 1.0},
        {"0.3", 0.3},
        {"0.1", 0.1},
        {"123.456e78", 123.456e78},
        {"1.5e+2", 150.0},
        {"1e-2", 0.01},
        {"5e-324", std::numeric_limits<double>::denorm_min()},
        {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"1.00000000000000000001", 1.0},
        {"0.000000000000000000000000000000000000000000000000000000000000000000000000000001", 1e-78},
        {"123456789012345678.5", 123456789012345678.5},
        {"1e400", inf},
        {"1.8e308", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"0e400", 0.0},
        {"1e9223372036854775807", inf},
        {"1e-9223372036854775807", 0.0},
        {"1e5-3", 1e-53},  // a sign among the exponent's digits marks the exponent negative
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Value v = MustParse(c.text);
        ASSERT_EQ(v.GetType(), JSON::VT_DOUBLE);
        EXPECT_EQ(v.GetDouble(), c.value);
    }
    EXPECT_TRUE(std::signbit(MustParse("-0.0").GetDouble()));
    EXPECT_TRUE(std::signbit(MustParse("-1e-400").GetDouble()));
    const Value negZero = MustParse("-0");
    EXPECT_EQ(negZero.GetType(), JSON::VT_INTEGER);
    EXPECT_EQ(negZero.GetInt64(), 0);
    EXPECT_EQ(MustParse("-9223372036854775808").GetInt64(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(MustParse("[1]")[0].GetType(), JSON::VT_INTEGER);
}

// Random decimal texts read as the correctly rounded double that std::from_chars gives.
TEST(JsonParser, NumbersMatchCorrectRounding) {
    std::mt19937_64 rng(7);
    int mismatches = 0;
    for (int i = 0; i < 100000 && mismatches < 5; ++i) {
        // An integer part of 1 to 18 digits, a fraction of 0 to 20 digits, an optional exponent.
        std::string text = std::to_string(rng() % 10);
        const int intDigits = static_cast<int>(rng() % 18);
        for (int k = 0; k < intDigits && text != "0"; ++k) text += static_cast<char>('0' + rng() % 10);
        const int fracDigits = static_cast<int>(rng() % 21);
        if (fracDigits > 0) text += '.';
        for (int k = 0; k < fracDigits; ++k) text += static_cast<char>('0' + rng() % 10);
        if (fracDigits == 0 || rng() % 2) text += "e" + std::to_string(static_cast<int>(rng() % 70) - 35);
        double expected = 0;
        std::from_chars(text.data(), text.data() + text.size(), expected);
        Value v;
        if (!JSON::Parse(text, v)) {
            // Only a fraction of more than 18 digits may overflow its accumulator.
            JSON::Parser parser(nullptr);
            parser.FeedUtf8(text.data(), text.size(), true);
            EXPECT_EQ(parser.GetErrorCode(), JSON::PE_FRACTION_OVERFLOW) << text;
            continue;
        }
        if (v.GetDouble() != expected) {
            ++mismatches;
            ADD_FAILURE() << text << " read as " << DoubleToStr(v.GetDouble()) << ", expected "
                          << DoubleToStr(expected);
        }
    }
}

TEST(JsonParser, TextEndAndByteOrderMark) {
    Value v;
    EXPECT_TRUE(JSON::Parse(std::wstring(L"\xFEFF[1]"), v));
    EXPECT_TRUE(JSON::Parse(std::string("\xEF\xBB\xBF[1]"), v));
    EXPECT_FALSE(JSON::Parse(std::wstring(L" \xFEFF[1]"), v));
    EXPECT_FALSE(JSON::Parse(std::string("\xEF\xBB\xBF"), v));

    // Text after the first complete value is not examined; a NUL ends the text.
    EXPECT_TRUE(JSON::Parse(std::string("truex"), v));
    EXPECT_TRUE(v.GetBool());
    EXPECT_TRUE(JSON::Parse(std::string("[1]]"), v));
    EXPECT_TRUE(JSON::Parse(std::string("12\0"
                                        "34",
                                        5),
                            v));
    EXPECT_EQ(v.GetInt(), 12);
    EXPECT_TRUE(JSON::Parse(std::wstring(L"12\0"
                                         L"34",
                                         5),
                            v));
    EXPECT_EQ(v.GetInt(), 12);
    EXPECT_FALSE(JSON::Parse(std::string("[1\0]", 4), v));
    EXPECT_FALSE(JSON::Parse(nullptr, 0, v));
    // A top-level number ends only at white space or at the end of the text.
    EXPECT_TRUE(JSON::Parse(std::string("12 x"), v));
    EXPECT_FALSE(JSON::Parse(std::string("12x"), v));
}

TEST(JsonParser, Utf8InputIsStrict) {
    const std::string bad[] = {
        "\"\xC3\"",                 // cut off
        "\"\xC0\xAF\"",             // overlong
        "\"\xE0\x80\xAF\"",         // overlong
        "\"\xED\xA0\x80\"",         // an encoded surrogate
        "\"\xF4\x90\x80\x80\"",     // above U+10FFFF
        "\"\xFF\"",                 //
        "\"\x80\"",                 // a lone continuation byte
        "[\xC3\xA9]",               // outside a string
        "[1]\xFF",                  // after the document
        std::string("1\0\xFF", 3),  // after a NUL
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        Value v;
        EXPECT_FALSE(JSON::Parse(text, v));
    }
    // Wide input takes any unit; a lone surrogate in it is kept, a non-character value refused.
    Value v;
    EXPECT_TRUE(JSON::Parse(std::wstring{L'"', wchar_t(0xDC00), L'"'}, v));
    EXPECT_EQ(v.GetString(), std::wstring(1, wchar_t(0xDC00)));
    if constexpr (sizeof(wchar_t) == 4) {  // only 32-bit units can hold such a value
        const wchar_t beyond = static_cast<wchar_t>(0x110000);
        EXPECT_FALSE(JSON::Parse(std::wstring{L'"', beyond, L'"'}, v));
        EXPECT_FALSE(JSON::Parse(std::wstring{L'"', static_cast<wchar_t>(-1), L'"'}, v));
        EXPECT_FALSE(JSON::Parse(std::wstring{L'{', L'"', beyond, L'"', L':', L'1', L'}'}, v));
    }
}

TEST(JsonParser, NestingIsLimited) {
    for (const char open : {'[', '{'}) {
        const char close = open == '[' ? ']' : '}';
        const std::string member = open == '{' ? "\"k\":" : "";
        std::string ok;
        for (size_t i = 0; i < JSON::kMaxNestingDepth; ++i)
            ok += std::string(1, open) + (i + 1 < JSON::kMaxNestingDepth ? member : "");
        ok += std::string(JSON::kMaxNestingDepth, close);
        Value v;
        EXPECT_TRUE(JSON::Parse(ok, v));
        EXPECT_EQ(v.ToString().size(), ok.size());

        // 100k levels fail cleanly: the builder, the destructor and the writer never see them.
        std::string deep;
        for (int i = 0; i < 100000; ++i) deep += std::string(1, open) + member;
        EXPECT_FALSE(JSON::Parse(deep, v));
        JSON::Parser parser(nullptr);
        parser.FeedUtf8(deep.data(), deep.size(), true);
        EXPECT_EQ(parser.GetErrorCode(), JSON::PE_NESTING_TOO_DEEP);
    }
}

TEST(JsonBuilder, DocumentsBuildSoundly) {
    Value v = MustParse("{\"a\":{},\"b\":[],\"c\":[[],{}, [[]]]}");
    EXPECT_EQ(v[L"a"].ObjectSize(), 0u);
    EXPECT_EQ(v[L"b"].Size(), 0u);
    EXPECT_EQ(v.ToString(), L"{\"a\":{},\"b\":[],\"c\":[[],{},[[]]]}");

    // A repeated key keeps the last value, whatever the earlier one was.
    v = MustParse("{\"a\":[1,2,{\"x\":1}],\"b\":1,\"a\":\"last\"}");
    EXPECT_EQ(v.ObjectSize(), 2u);
    EXPECT_EQ(v[L"a"].GetString(), L"last");
    v = MustParse("{\"a\":1,\"a\":{\"n\":[true]}}");
    EXPECT_EQ(v.ToString(), L"{\"a\":{\"n\":[true]}}");

    // No key is special.
    v = MustParse("{\"temporary_key\":1,\"b\":2}");
    EXPECT_EQ(v.ToString(), L"{\"b\":2,\"temporary_key\":1}");

    // Arrays grow by appending: a long array keeps every element.
    std::string arr = "[";
    for (int i = 0; i < 1000; ++i) arr += std::to_string(i) + (i < 999 ? "," : "]");
    v = MustParse(arr);
    ASSERT_EQ(v.Size(), 1000u);
    EXPECT_EQ(v[999].GetInt(), 999);
}

TEST(JsonBuilder, PartialTreeAfterErrorIsSound) {
    const char* broken[] = {
        "{\"a\":[1,2,{\"b\":",   "{\"a\":[1,2,{\"b\":tru}",  "[{\"k\":\"v\"},[1,{\"x\":[",
        "{\"a\":\"unterminated", "[[[[[[[[[[1,2,]]]]]]]]]]",
    };
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        Value v;
        EXPECT_FALSE(JSON::Parse(std::string(text), v));
        Value copy = v;  // the partial tree can be copied and destroyed
        EXPECT_NE(v.GetType(), JSON::VT_UNDEFINED);
    }
    Value v;
    EXPECT_FALSE(JSON::Parse(std::string("{\"a\":[1,2,{\"b\":"), v));
    EXPECT_EQ(v[L"a"][1].GetInt(), 2);
    // The target is reset by the next parse.
    EXPECT_TRUE(JSON::Parse(std::string("7"), v));
    EXPECT_EQ(v.GetInt(), 7);
}

TEST(JsonBuilder, InconsistentEventsThrow) {
    const auto thrown = [](const std::function<void(JSON::ParsingBuilder&)>& fn) -> std::string {
        Value target;
        JSON::ParsingBuilder b(&target);
        try {
            fn(b);
        } catch (const JSON::Exception& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(thrown([](auto& b) {
                  b.IntValue(1);
                  b.IntValue(2);
              }),
              "value already assigned");
    EXPECT_EQ(thrown([](auto& b) { b.EndArray(); }), "stack exhausted");
    EXPECT_EQ(thrown([](auto& b) { b.EndObject(); }), "stack exhausted");
    EXPECT_EQ(thrown([](auto& b) { b.NextMember(); }), "stack must not be empty within object");
    EXPECT_EQ(thrown([](auto& b) { b.NextElement(); }), "stack must not be empty within array");
    EXPECT_EQ(thrown([](auto& b) { b.EndKey(); }), "stack must not be empty within object");
    EXPECT_EQ(thrown([](auto& b) { b.BeginArray(), b.EndKey(); }), "internal error");
    EXPECT_EQ(thrown([](auto& b) { b.BeginObject(), b.IntValue(1); }), "internal error");
    EXPECT_EQ(thrown([](auto& b) { b.BeginObject(), b.NextElement(); }), "internal error");
    EXPECT_EQ(thrown([](auto& b) { b.BeginKey(), b.KeyChar(0x110000); }), "illegal UTF-32 character");
    EXPECT_EQ(thrown([](auto& b) { b.BeginString(), b.StringChar(0x110000); }), "illegal UTF-32 character");
    EXPECT_EQ(thrown([](auto& b) { b.StringChar('a'); }), "internal error");
    EXPECT_EQ(thrown([](auto& b) { b.OnError(12); }), "integer digits overflow");
    EXPECT_EQ(thrown([](auto& b) { b.OnError(99); }), "unidentified parser error");

    JSON::ParsingBuilder none(nullptr);  // no target: events fail, nothing crashes
    EXPECT_THROW(none.IntValue(1), JSON::Exception);

    // SetTarget empties the previous target and takes the new one.
    Value first, second;
    JSON::ParsingBuilder b(&first);
    b.IntValue(5);
    EXPECT_EQ(first.GetInt(), 5);
    b.SetTarget(&second);
    EXPECT_EQ(first.GetType(), JSON::VT_UNDEFINED);
    b.Literal(JSON::LT_TRUE);
    EXPECT_TRUE(second.GetBool());
}

TEST(JsonParser, CreateParserAndCallbackSwap) {
    std::unique_ptr<JSON::IParser> parser(JSON::CreateParser(nullptr));
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(parser->GetCallback(), nullptr);
    Value v;
    JSON::ParsingBuilder builder(&v);
    parser->SetCallback(&builder);
    EXPECT_EQ(parser->GetCallback(), &builder);
    EXPECT_TRUE(JSON::FeedParser(*parser, L"{\"k\":\"v\"}", true));
    EXPECT_EQ(v[L"k"].GetString(), L"v");
    // Without finish the feed only reports that no error occurred so far.
    parser->Reset();
    EXPECT_TRUE(JSON::FeedParser(*parser, L"[1,", false));
    EXPECT_FALSE(parser->IsDone());
}
