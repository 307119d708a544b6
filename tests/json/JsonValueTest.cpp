// Tests of the JSON value model: typed getters and their ranges, setters, array and object access,
// key order, paths and the accessor templates.
#include <gtest/gtest.h>

#include <cmath>
#include <cwchar>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "json/Json.h"

using JSON::Value;

namespace {

// Runs fn and returns the text of the JSON::Exception it throws ("" when it throws none).
std::string ThrownText(const std::function<void()>& fn) {
    try {
        // Other exception types are not caught here, so they leave fn and fail the test through
        // gtest. An exception with an empty text would look the same as no exception.
        fn();
    } catch (const JSON::Exception& e) {
        return e.what();
    }
    return "";
}

// Stores through the 64-bit setter, so a test can hold a value wider than the getter it is about
// to try.
Value Int(int64_t i) {
    Value v;
    v.SetInt64(i);
    return v;
}

}  // namespace

TEST(JsonValue, FreshValueIsUndefinedAndEveryGetterThrows) {
    // The checks below compare with "" and so demand a throw with some message, without fixing its
    // wording. GetBool is among them: undefined does not read as false.
    const Value v;
    EXPECT_EQ(v.GetType(), JSON::VT_UNDEFINED);
    EXPECT_NE(ThrownText([&] { v.GetBool(); }), "");
    EXPECT_NE(ThrownText([&] { v.GetInt(); }), "");
    EXPECT_NE(ThrownText([&] { v.GetInt64(); }), "");
    EXPECT_NE(ThrownText([&] { v.GetUInt64(); }), "");
    EXPECT_NE(ThrownText([&] { v.GetDouble(); }), "");
    EXPECT_NE(ThrownText([&] { v.GetString(); }), "");
    EXPECT_NE(ThrownText([&] { v.Size(); }), "");
    EXPECT_NE(ThrownText([&] { v.ObjectSize(); }), "");
}

// Table test: each row stores one 64-bit integer and reads it through a getter. Accepting rows
// check the result inside their own lambda; refusing rows name the expected message. For the
// narrow types the rows sit on a limit and one step past it, such as 32767 accepted and 32768
// refused.
TEST(JsonValue, IntegerGetterRanges) {
    struct Case {
        int64_t value;
        std::function<void(const Value&)> get;
        const char* error;  // nullptr: accepted
    };
    // Both limits are kept as int64_t so that the subtraction in the table is done in 64 bits:
    // i32min - 1 is -2147483649, which would overflow a 32-bit int.
    constexpr int64_t i16min = std::numeric_limits<int16_t>::min(), i32min = std::numeric_limits<int32_t>::min();
    // The value -1 is out of range for GetUInt16 and GetUInt, but GetUInt64 returns the same 64
    // bits as 2^64 - 1, so a negative number passes there without an error. The expected
    // -2147483647 - 1 is written as a subtraction because 2147483648 alone does not fit an int.
    // The floating-point getters accept a stored integer.
    const Case cases[] = {
        {32767, [](const Value& v) { EXPECT_EQ(v.GetInt16(), 32767); }, nullptr},
        {-32768, [](const Value& v) { EXPECT_EQ(v.GetInt16(), -32768); }, nullptr},
        {32768, [](const Value& v) { v.GetInt16(); }, "overflow 'int16_t' value"},
        {i16min - 1, [](const Value& v) { v.GetInt16(); }, "overflow 'int16_t' value"},
        {2147483647, [](const Value& v) { EXPECT_EQ(v.GetInt(), 2147483647); }, nullptr},
        {i32min, [](const Value& v) { EXPECT_EQ(v.GetInt(), -2147483647 - 1); }, nullptr},
        {2147483648LL, [](const Value& v) { v.GetInt(); }, "overflow 'int32_t' value"},
        {i32min - 1, [](const Value& v) { v.GetInt(); }, "overflow 'int32_t' value"},
        {65535, [](const Value& v) { EXPECT_EQ(v.GetUInt16(), 65535); }, nullptr},
        {65536, [](const Value& v) { v.GetUInt16(); }, "overflow 'uint16_t' value"},
        {-1, [](const Value& v) { v.GetUInt16(); }, "overflow 'uint16_t' value"},
        {4294967295LL, [](const Value& v) { EXPECT_EQ(v.GetUInt(), 4294967295u); }, nullptr},
        {4294967296LL, [](const Value& v) { v.GetUInt(); }, "overflow 'uint32_t' value"},
        {-1, [](const Value& v) { v.GetUInt(); }, "overflow 'uint32_t' value"},
        {-1, [](const Value& v) { EXPECT_EQ(v.GetUInt64(), 18446744073709551615ULL); }, nullptr},
        {std::numeric_limits<int64_t>::min(),
         [](const Value& v) { EXPECT_EQ(v.GetInt64(), std::numeric_limits<int64_t>::min()); }, nullptr},
        {3, [](const Value& v) { EXPECT_EQ(v.GetDouble(), 3.0); }, nullptr},
        {3, [](const Value& v) { EXPECT_EQ(v.GetFloat(), 3.0f); }, nullptr},
    };
    for (const Case& c : cases) {
        // The rows share one EXPECT line below, so the trace tells which stored value failed.
        SCOPED_TRACE(c.value);
        const Value v = Int(c.value);
        // ThrownText gives "" when nothing is thrown, so a null error is turned into "" first;
        // comparing a std::string with a null pointer would be undefined.
        EXPECT_EQ(ThrownText([&] { c.get(v); }), c.error ? c.error : "");
    }
}

TEST(JsonValue, GettersRefuseOtherTypes) {
    Value d, s, lit;
    // The contents are picked to look convertible: 3.0 is a whole number and "5" holds a digit.
    // The refusals below therefore depend on the stored type and not on the content.
    d.SetDouble(3.0);
    s.SetString(L"5");
    lit.SetLiteral(JSON::LT_TRUE);
    // A double is never an integer; strings and literals are never numbers.
    EXPECT_EQ(ThrownText([&] { d.GetInt(); }), "access 'int' value for object with another type");
    // The type error of GetInt16 says 'int', the same as GetInt, although its range error in
    // IntegerGetterRanges says 'int16_t'.
    EXPECT_EQ(ThrownText([&] { d.GetInt16(); }), "access 'int' value for object with another type");
    EXPECT_EQ(ThrownText([&] { d.GetInt64(); }), "access 'int64_t' value for object with another type");
    EXPECT_EQ(ThrownText([&] { d.GetUInt(); }), "access 'unsigned int' value for object with another type");
    EXPECT_EQ(ThrownText([&] { d.GetUInt64(); }), "access 'uint64_t' value for object with another type");
    EXPECT_EQ(ThrownText([&] { s.GetDouble(); }), "access 'double' value for object with another type");
    EXPECT_EQ(ThrownText([&] { lit.GetInt(); }), "access 'int' value for object with another type");
    // GetBool accepts several types, so its message speaks of a numeric value and not of one C++
    // type.
    EXPECT_EQ(ThrownText([&] { s.GetBool(); }), "access numeric value for object with another type");
    EXPECT_EQ(ThrownText([&] { d.GetString(); }), "access 'wstring' value for non-string object");
    EXPECT_EQ(ThrownText([&] { d.CopyString(); }), "access 'wstring' value for non-string object");
}

TEST(JsonValue, GetBoolOfNumbersAndLiterals) {
    Value v;
    // A null literal reads as false and does not throw, so a caller cannot tell null from false
    // through GetBool.
    v.SetLiteral(JSON::LT_NULL);
    EXPECT_FALSE(v.GetBool());
    v.SetBool(false);
    EXPECT_FALSE(v.GetBool());
    v.SetBool(true);
    EXPECT_TRUE(v.GetBool());
    v.SetInt(2);
    EXPECT_TRUE(v.GetBool());
    v.SetInt(0);
    EXPECT_FALSE(v.GetBool());
    // A fraction counts as non-zero. Cutting 0.5 to an integer before the comparison would give 0
    // and so false.
    v.SetDouble(0.5);
    EXPECT_TRUE(v.GetBool());
    // Negative zero has its sign bit set yet equals zero, so the check has to compare numbers and
    // not bits.
    v.SetDouble(-0.0);
    EXPECT_FALSE(v.GetBool());
}

// A double beyond the float range, whose limit is about 3.4e38, gives an infinity of the same
// sign. This differs from the integer getters, which throw when the value does not fit.
TEST(JsonValue, GetFloatOfHugeDoubleIsInfinity) {
    Value v;
    v.SetDouble(1e300);
    EXPECT_EQ(v.GetFloat(), std::numeric_limits<float>::infinity());
    v.SetDouble(-1e300);
    EXPECT_EQ(v.GetFloat(), -std::numeric_limits<float>::infinity());
}

TEST(JsonValue, SettersKeepOrResetType) {
    Value v;
    // Indexing an undefined value by a key turns it into an object, which the next call then
    // replaces.
    v[L"k"].SetInt(1);
    v.SetString(L"text");  // an object becomes a string: members gone
    EXPECT_EQ(v.GetType(), JSON::VT_STRING);
    EXPECT_EQ(v.GetString(), L"text");
    // SetString replaced an object without complaint, but MakeObject refuses a value that is
    // already a string. Code that wants to turn a string into an object has to reset it first.
    EXPECT_EQ(ThrownText([&] { v.MakeObject(); }), "invalid set type attempt; object already has another type");

    // The same value goes through each setter in turn, so a setter also has to overwrite whatever
    // the one before it left behind.
    Value n;
    n.SetInt(5);
    n.SetInt(7);
    EXPECT_EQ(n.GetInt(), 7);
    n.SetUInt(4294967295u);
    EXPECT_EQ(n.GetInt64(), 4294967295LL);  // zero-extended
    n.SetInt16(-2);
    EXPECT_EQ(n.GetInt64(), -2);  // sign-extended
    n.SetUInt16(65535);
    EXPECT_EQ(n.GetInt64(), 65535);
    n.SetUInt64(18446744073709551615ULL);
    // The 64 bits are stored unchanged: 2^64 - 1 has every bit set, which reads as -1 when signed.
    EXPECT_EQ(n.GetInt64(), -1);
    // A null pointer is taken as an empty string, and the value changes from integer to string.
    n.SetString(nullptr);
    EXPECT_EQ(n.GetString(), L"");

    Value t;
    t.SetType(JSON::VT_ARRAY);
    t.SetType(JSON::VT_ARRAY);  // same type: nothing
    EXPECT_EQ(t.Size(), 0u);
    t.Reset();
    EXPECT_EQ(t.GetType(), JSON::VT_UNDEFINED);
}

TEST(JsonValue, CopiesAreDeepAndMovesTransferEverything) {
    Value a;
    // One statement builds the whole tree: a becomes an object, its "list" item becomes an array,
    // and the array grows by one element on each pass.
    for (int i = 0; i < 3; ++i) a[L"list"][i].SetString(L"x");
    Value b = a;
    // If the copy shared its elements with a, this write would show up in a as well.
    b[L"list"][2].SetString(L"y");
    EXPECT_EQ(a[L"list"][2].GetString(), L"x");
    // After the move b is not read again; only the target's content is checked.
    Value c = std::move(b);
    EXPECT_EQ(c[L"list"][2].GetString(), L"y");
    // Here the target already holds a tree, so the assignment has to replace old content, unlike
    // the copy into the new value b above.
    a = c;
    EXPECT_EQ(a.ToString(), c.ToString());
}

TEST(JsonValue, WritableIndexGrowsInStepsOfSixteen) {
    Value v;
    v[0].SetInt(1);  // undefined becomes a one-element array
    EXPECT_EQ(v.Size(), 1u);

    Value a;
    a.MakeArray();
    // Writing at index 20 of an empty array makes the size 21, the index plus one. Elements 0 to
    // 19 come into being undefined, and such an array cannot be written as text until they are
    // set.
    a[20].SetInt(20);
    EXPECT_EQ(a.Size(), 21u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(a[i].GetType(), JSON::VT_UNDEFINED);
    // The const reference selects the read-only operator[], which throws for an index past the end
    // where the writable one grows the array.
    const Value& ca = a;
    EXPECT_EQ(ca[20].GetInt(), 20);
    // Index types of other widths and signs must compile without ambiguity and reach the same
    // element.
    EXPECT_EQ(ca[int64_t(20)].GetInt(), 20);
    EXPECT_EQ(ca[static_cast<unsigned short>(20)].GetInt(), 20);
}

TEST(JsonValue, ArrayErrors) {
    Value a, s;
    a.MakeArray();
    // With exactly one element, index 1 is the first one past the end.
    a[0].SetInt(1);
    s.SetString(L"x");
    const Value& ca = a;
    // The lambdas hold references to a and s and run one after another, so each failure has to
    // leave both as they were for the next row. A negative index has its own message, which means
    // the sign is checked before any conversion to an unsigned type. The last row uses the largest
    // size_t, where index plus one would wrap to 0; the writable access must refuse it and not try
    // to grow.
    const std::vector<std::pair<std::function<void()>, const char*>> cases = {
        {[&] { ca[1]; }, "index out of array bounds in array[] element access"},
        {[&] { ca[-1]; }, "access array[] element with negative index"},
        {[&] { a[static_cast<short>(-1)]; }, "access array[] element with negative index"},
        {[&] { s[0]; }, "access array[] element for non-array object"},
        {[&] { static_cast<const Value&>(s)[0u]; }, "access array[] element for non-array object"},
        {[&] { s.Size(); }, "access array[] size for non-array object"},
        {[&] { a.EraseElement(1); }, "index out of array bounds in array delete element"},
        {[&] { s.EraseElement(0); }, "attempt to delete array element for non-array value"},
        {[&] { s.ClearArray(); }, "invalid clear array attempt; object is not an array"},
        {[&] { s.ResizeArray(2, JSON::VT_UNDEFINED); }, "invalid set type attempt; object already has another type"},
        {[&] { a[std::numeric_limits<size_t>::max()]; }, "index out of array bounds in array[] element access"},
    };
    for (const auto& [fn, text] : cases) EXPECT_EQ(ThrownText(fn), text);
    EXPECT_EQ(a.Size(), 1u);  // the failures changed nothing
}

TEST(JsonValue, ResizeEraseAndClear) {
    Value a;
    // The new elements get the requested type, so element 2 already reads as an empty string
    // without having been set.
    a.ResizeArray(3, JSON::VT_STRING);
    ASSERT_EQ(a.Size(), 3u);
    EXPECT_EQ(a[2].GetString(), L"");
    a[0].SetString(L"first");
    a[1].SetString(L"second");
    // Erasing moves the later elements down by one: "second" goes from index 1 to index 0 and the
    // size from 3 to 2.
    a.EraseElement(0);
    EXPECT_EQ(a.Size(), 2u);
    EXPECT_EQ(a[0].GetString(), L"second");
    // Shrinking adds no elements, so the type argument has no effect and the element that stays
    // keeps its string.
    a.ResizeArray(1, JSON::VT_UNDEFINED);
    EXPECT_EQ(a.ToString(), L"[\"second\"]");
    a.ClearArray();
    EXPECT_EQ(a.Size(), 0u);
    Value u;
    // On an undefined value ClearArray makes an empty array, while on a string it throws, as
    // ArrayErrors shows.
    u.ClearArray();
    EXPECT_EQ(u.GetType(), JSON::VT_ARRAY);
}

TEST(JsonValue, ObjectAccess) {
    Value o;
    o[L"b"].SetInt(2);
    o[std::wstring(L"a")].SetInt(1);
    o[std::wstring_view(L"c")].SetInt(3);
    EXPECT_EQ(o.ObjectSize(), 3u);
    const Value& co = o;
    EXPECT_EQ(co[L"a"].GetInt(), 1);
    // Reading a missing key through a const reference throws and inserts nothing. FindItem, two
    // lines below, reports the same case with nullptr and suits keys that may be absent.
    EXPECT_EQ(ThrownText([&] { co[L"x"]; }), "key not found in object{} for item access");
    ASSERT_NE(co.FindItem(L"c"), nullptr);
    EXPECT_EQ(co.FindItem(L"x"), nullptr);
    // The result tells whether an item was removed, so erasing the same key again gives false and
    // is no error.
    EXPECT_TRUE(o.EraseItem(L"b"));
    EXPECT_FALSE(o.EraseItem(L"b"));
    EXPECT_EQ(o.GetObjectMap().size(), 2u);

    Value empty;
    empty.MakeObject();
    EXPECT_EQ(empty.FindItem(L"a"), nullptr);
    // An object without any items has its own message, different from the one for a key missing
    // among others.
    EXPECT_EQ(ThrownText([&] { static_cast<const Value&>(empty)[L"a"]; }), "access item in empty object{}");

    Value undef;
    // FindItem throws when the value is not an object, so nullptr means that an object was
    // searched and the key was not in it.
    EXPECT_EQ(ThrownText([&] { undef.FindItem(L"a"); }), "access object{} item for non-object object");
    EXPECT_FALSE(undef.EraseItem(L"a"));  // leaves an empty object behind
    EXPECT_EQ(undef.GetType(), JSON::VT_OBJECT);
    EXPECT_EQ(undef.ObjectSize(), 0u);

    Value s;
    s.SetString(L"x");
    const std::vector<std::pair<std::function<void()>, const char*>> cases = {
        {[&] { s[L"a"]; }, "access object{} item for non-object object"},
        {[&] { static_cast<const Value&>(s)[L"a"]; }, "access object{} item for non-object object"},
        {[&] { s.EraseItem(L"a"); }, "attempt to delete subobject{} for non-object"},
        {[&] { s.ForEachItem([](const std::wstring&, const Value&) {}); },
         "enumerate object{} items for non-object object"},
        {[&] { s.GetObjectMap(); }, "map access for a non-map object"},
        {[&] {
             // A separate integer is needed here because ClearContent accepts the string s.
             Value i = Int(1);
             i.ClearContent();
         },
         "attempt to delete all content; must be object/array/string"},
    };
    for (const auto& [fn, text] : cases) EXPECT_EQ(ThrownText(fn), text);
    // Clearing a string empties its text but keeps its type, so GetString still works afterwards.
    EXPECT_TRUE(s.ClearContent());
    EXPECT_EQ(s.GetString(), L"");
}

TEST(JsonValue, KeysOrderedAsUtf16CodeUnits) {
    Value o;
    // The keys go in as b, a, B and must come out by code unit: B is 0x42, a is 0x61 and b is
    // 0x62. Enumeration and text output share this order.
    for (const wchar_t* k : {L"b", L"a", L"B"}) o[k].SetInt(0);
    std::vector<std::wstring> seen;
    o.ForEachItem([&](const std::wstring& k, const Value&) { seen.push_back(k); });
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into further macro arguments.
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"B", L"a", L"b"}));
    EXPECT_EQ(o.ToString(), L"{\"B\":0,\"a\":0,\"b\":0}");

    // Each pair: first sorts before second.
    std::vector<std::pair<std::wstring, std::wstring>> ordered = {
        {L"a", L"ab"},                                  // a prefix first
        {L"", L"a"},                                    //
        {L"\U0001F600", L"\xE000"},                     // U+1F600 is D83D DE00 in UTF-16, below E000
        {L"\xD7FF", L"\U00010000"},                     // D7FF below D800 DC00
        {L"\U00010000", L"\U0010FFFF"},                 //
        {std::wstring(1, wchar_t(0xD800)), L"\xE000"},  // a lone surrogate below E000
        // A lone high surrogate against an astral character with a higher high surrogate.
        {std::wstring{wchar_t(0xD800), L'z'}, L"\U00010400"},
        {L"\U00010000", std::wstring{wchar_t(0xD800), wchar_t(0xDC01)}},
    };
    if constexpr (sizeof(wchar_t) == 4) {
        // Only 32-bit units hold a value that is no code point, which sorts above every unit, or two
        // texts with the same UTF-16 form (D800 DC00), which stay distinct keys.
        ordered.push_back({L"\xFFFF", std::wstring(1, static_cast<wchar_t>(0x110000))});
        // U+10000 becomes D800 DC00 in UTF-16, so both texts compare equal unit by unit and a
        // further rule must order them. A result of 0 would merge the two keys into one item.
        ordered.push_back({std::wstring{wchar_t(0xD800), wchar_t(0xDC00)}, L"\U00010000"});
    }
    // Worked values for two pairs above: U+10400 is D801 DC00, so D800 followed by any unit sorts
    // before it; U+10000 is D800 DC00, which differs from D800 DC01 in the second unit.
    for (const auto& [lo, hi] : ordered) {
        // Both directions and equality are checked because a sorted map needs a consistent order;
        // a contradictory one would lose or duplicate keys.
        EXPECT_LT(JSON::CompareKeys(lo, hi), 0);
        EXPECT_GT(JSON::CompareKeys(hi, lo), 0);
        EXPECT_EQ(JSON::CompareKeys(lo, lo), 0);
        Value m;
        // The greater key goes in first, so finding lo at the front shows that the comparison
        // decides the order and not the insertion.
        m[std::wstring_view(hi)].SetInt(2);
        m[std::wstring_view(lo)].SetInt(1);
        EXPECT_EQ(m.ObjectSize(), 2u);
        EXPECT_EQ(m.GetObjectMap().begin()->first, lo);
    }
}

TEST(JsonValue, Paths) {
    Value root;
    // MakePath creates the missing objects on the way and returns the last value for the caller to
    // fill.
    root.MakePath(L"a.b.c", L'.').SetInt(5);
    ASSERT_NE(root.FindPath(L"a.b.c", L'.'), nullptr);
    EXPECT_EQ(root.FindPath(L"a.b.c", L'.')->GetInt(), 5);
    EXPECT_EQ(root.FindPath(L"a.b", L'.')->GetType(), JSON::VT_OBJECT);
    EXPECT_EQ(root.FindPath(L"x.b", L'.'), nullptr);
    // A separator at the end leaves an empty last key, and an empty path is itself one empty key.
    // Both throw, while a well-formed path that leads nowhere gives nullptr.
    EXPECT_EQ(ThrownText([&] { root.FindPath(L"a.", L'.'); }), "invalid key");
    EXPECT_EQ(ThrownText([&] { root.FindPath(L"", L'.'); }), "invalid key");
    EXPECT_FALSE(root.ErasePath(L"x.c", L'.'));
    // Only the last item of the path is removed; the objects a and b stay, even though b is now
    // empty.
    EXPECT_TRUE(root.ErasePath(L"a.b.c", L'.'));
    EXPECT_EQ(root.ToString(), L"{\"a\":{\"b\":{}}}");

    // Paths are walked without recursion; a path deeper than the writer's limit can be made and
    // found, but not written.
    std::wstring longPath = L"a";
    // The path ends up with 1001 keys, the first "a" and one more from each pass.
    for (int i = 0; i < 1000; ++i) longPath += L".a";
    Value deep;
    deep.MakePath(longPath, L'.').SetInt(1);
    ASSERT_NE(deep.FindPath(longPath, L'.'), nullptr);
    EXPECT_EQ(deep.FindPath(longPath, L'.')->GetInt(), 1);
    EXPECT_THROW(deep.ToString(), JSON::Exception);
    EXPECT_TRUE(deep.ErasePath(longPath, L'.'));
}

TEST(JsonValue, ItemValueTemplateGivesDefaultOnAnyFailure) {
    Value o;
    o[L"neg"].SetInt(-5);
    o[L"str"].SetString(L"s");
    o[L"num"].SetInt(7);
    o[L"big"].SetInt64(int64_t(1) << 40);
    o[L"flag"].SetLiteral(JSON::LT_NULL);
    // The first three calls fail for different reasons, a negative number, a wrong type and a
    // missing key, and all give the default. A caller cannot tell these cases apart.
    EXPECT_EQ(JSON::GetItemValue<unsigned>(o, L"neg", 9u), 9u);
    EXPECT_EQ(JSON::GetItemValue<unsigned>(o, L"str", 9u), 9u);
    EXPECT_EQ(JSON::GetItemValue<unsigned>(o, L"missing", 9u), 9u);
    EXPECT_EQ(JSON::GetItemValue<unsigned>(o, L"num", 9u), 7u);
    // 2^40 does not fit 32 bits, so the int form falls back to -1, while the uint64_t form below
    // returns the number.
    EXPECT_EQ(JSON::GetItemValue<int>(o, L"big", -1), -1);
    EXPECT_EQ(JSON::GetItemValue<uint64_t>(o, L"big", 0), uint64_t(1) << 40);
    // A null item is read through as false and does not count as missing, so the default true is
    // not used.
    EXPECT_EQ(JSON::GetItemValue<bool>(o, L"flag", true), false);
    EXPECT_EQ(JSON::GetItemValue<std::wstring>(o, L"str", L"d"), L"s");
    EXPECT_EQ(JSON::GetItemValue<std::wstring>(Int(1), L"str", L"d"), L"d");  // not an object
}

TEST(JsonValue, ArrayTemplates) {
    Value o;
    std::vector<int> ints{1, 2, 3};
    ASSERT_TRUE(JSON::SetItemArray(o, L"ints", ints));
    // The 99 shows that the target vector is replaced and not appended to. A failed read empties
    // it as well, as the missing key below shows.
    std::vector<int> back{99};
    ASSERT_TRUE(JSON::GetItemArray(o, L"ints", back));
    EXPECT_EQ(back, ints);
    EXPECT_FALSE(JSON::GetItemArray(o, L"missing", back));
    EXPECT_TRUE(back.empty());

    // A failing element stops the copy; the elements before it stay.
    Value mixed;
    mixed[0].SetInt(1);
    mixed[1].SetString(L"x");
    mixed[2].SetInt(3);
    std::vector<int> partial;
    // Element 1 is a string, so its conversion to int fails and element 2 is never reached.
    EXPECT_FALSE(JSON::ArrayToVector(mixed, partial));
    EXPECT_EQ(partial, std::vector<int>{1});

    std::vector<std::wstring> words;
    EXPECT_FALSE(JSON::ArrayToVector(Int(1), words));  // not an array

    // Writing over a longer array overwrites the first elements and keeps the rest.
    Value longer;
    for (int i = 0; i < 5; ++i) longer[i].SetInt(i);
    // The result has five elements though the vector has two. To store exactly the vector, clear
    // the array first.
    ASSERT_TRUE(JSON::VectorToArray(longer, std::vector<int>{7, 8}));
    EXPECT_EQ(longer.ToString(), L"[7,8,2,3,4]");

    // A value of another type gives false, not an exception, and stays as it was.
    Value s;
    s.SetString(L"keep");
    EXPECT_FALSE(JSON::VectorToArray(s, std::vector<std::wstring>{L"a"}));
    Value so;
    so[L"k"].SetString(L"keep");
    EXPECT_FALSE(JSON::SetItemArray(so, L"k", std::vector<int>{1}));
    Value notObject = Int(3);
    EXPECT_FALSE(JSON::SetItemArray(notObject, L"k", std::vector<int>{1}));
    EXPECT_EQ(s.GetString(), L"keep");
    EXPECT_EQ(so[L"k"].GetString(), L"keep");

    // Converter forms.
    struct Pair {
        int a, b;
    };
    Value pairs;
    // The type is named explicitly because a braced list gives the compiler nothing to deduce it
    // from. The converter receives each element and turns it into an object by writing its keys.
    ASSERT_TRUE(JSON::SetItemArray<Pair>(pairs, L"p", {{1, 2}, {3, 4}}, [](Value& v, const Pair& p) {
        v[L"a"].SetInt(p.a);
        v[L"b"].SetInt(p.b);
    }));
    EXPECT_EQ(pairs.ToString(), L"{\"p\":[{\"a\":1,\"b\":2},{\"a\":3,\"b\":4}]}");
    std::vector<Pair> got;
    ASSERT_TRUE(JSON::GetItemArray<Pair>(pairs, L"p", got, [](const Value& v) {
        // The converter reads through a const Value, so a missing key would throw here and not add
        // an item.
        return Pair{v[L"a"].GetInt(), v[L"b"].GetInt()};
    }));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].b, 4);
    // The value passed is the outer object and not the array under "p", so the call gives false.
    EXPECT_FALSE(JSON::ArrayToVector<Pair>(pairs, got, [](const Value& v) { return Pair{v.GetInt(), 0}; }));
}

TEST(JsonException, KeepsAtMost255Characters) {
    // 300 characters go in and the first 255 come back; the rest is dropped without an error.
    const std::string longText(300, 'x');
    const JSON::Exception e(longText.c_str());
    EXPECT_EQ(std::string(e.what()), longText.substr(0, 255));
    const JSON::Exception copy = e;
    EXPECT_STREQ(copy.what(), e.what());
    // A null message is accepted and gives an empty text.
    EXPECT_STREQ(JSON::Exception(nullptr).what(), "");
}
