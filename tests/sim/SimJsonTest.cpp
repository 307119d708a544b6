// Tests of the simulator's own JSON reader, datagram reader and string writer: the peer must reject
// what a strict reader rejects and must never crash on a bad datagram.
#include <gtest/gtest.h>

#include "ql468-sim/SimJson.h"

namespace {

using sim::ParseDatagram;
using sim::ParseJson;

TEST(SimJson, AcceptsAndRejectsDocuments) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"a":[1,-2,3.5e2,true,false,null,"x"],"b":{}})", true},
        {" [ ] ", true},
        {R"("\u00e9\ud83d\ude00\/")", true},
        {"", false},
        {"{", false},
        {R"({"a":1,})", false},
        {"[1,]", false},
        {"01", false},
        {"1.", false},
        {"-", false},
        {"tru", false},
        {R"("a)", false},
        {"\"tab\there\"", false},         // raw control character
        {R"("\x")", false},               // unknown escape
        {R"("\ud83d")", false},           // lone high surrogate
        {R"("\ude00")", false},           // lone low surrogate
        {"\"\xC0\xAF\"", false},          // overlong '/'
        {"\"\xED\xA0\x80\"", false},      // encoded surrogate
        {"\"\xF4\x90\x80\x80\"", false},  // above U+10FFFF
        {"\"\xE2\x82\"", false},          // cut sequence
        {"{} {}", false},
        {std::string(100, '[') + std::string(100, ']'), false},  // nested too deep
    };
    for (const auto& c : cases) EXPECT_EQ(ParseJson(c.text).has_value(), c.ok) << c.text;
}

TEST(SimJson, ReadsValues) {
    auto v = ParseJson(R"({"s":"a\"b\\c\/d\u00e9\ud83d\ude00","i":-42,"big":18446744073709551616,"d":1.5,"s":"last"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Find("s")->text, "last");  // a repeated key reads as its last value
    EXPECT_EQ(v->members[0].second.text, "a\"b\\c/d\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_TRUE(v->Find("i")->IsInt());
    EXPECT_EQ(v->Find("i")->integer, -42);
    EXPECT_FALSE(v->Find("big")->IsInt());  // out of 64-bit range: a number, not an integer
    EXPECT_FALSE(v->Find("d")->IsInt());
    EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(SimJson, DatagramEnvelope) {
    const std::string z(1, '\0');
    auto d = ParseDatagram(R"({"ack_msg_id":17,"msg":"ack","msg_id":42})" + z + "tail");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "ack");
    EXPECT_EQ(d->msg_id, 42u);
    EXPECT_EQ(d->ack_msg_id, 17u);
    EXPECT_EQ(d->attachment, "tail");

    auto max = ParseDatagram(R"({"msg":"ping","msg_id":4294967295,"ack_msg_id":-1})" + z);
    ASSERT_TRUE(max);
    EXPECT_EQ(max->msg_id, 4294967295u);
    EXPECT_EQ(max->ack_msg_id, 0u);  // an invalid ack id reads as absent

    const std::string rejected[] = {
        "",
        "x",
        z + R"({"msg":"ping","msg_id":1})",  // zero byte first
        R"({"msg":"ping","msg_id":1})",      // no zero byte
        "{}" + z,
        R"({"msg":5,"msg_id":1})" + z,
        R"({"msg":"","msg_id":1})" + z,
        R"({"msg":"ping"})" + z,
        R"({"msg":"ping","msg_id":-1})" + z,
        R"({"msg":"ping","msg_id":4294967296})" + z,
        R"({"msg":"ping","msg_id":1.0})" + z,
        R"(["msg","ping"])" + z,
        "{\"msg\":\"p\xFFng\",\"msg_id\":1}" + z,
    };
    for (const auto& r : rejected) EXPECT_FALSE(ParseDatagram(r)) << r;
}

TEST(SimJson, WritesEscapedStrings) {
    EXPECT_EQ(sim::JsonString("a\"b\\c/d"), R"("a\"b\\c\/d")");
    EXPECT_EQ(sim::JsonString("\b\t\n\f\r\x01\x1F"), R"("\b\t\n\f\r\u0001\u001F")");
    EXPECT_EQ(sim::JsonString("Grüße 🎵"), "\"Grüße 🎵\"");
    EXPECT_EQ(sim::JsonIntArray({1, -2}), "[1,-2]");
    EXPECT_EQ(sim::JsonStringArray({}), "[]");
    EXPECT_EQ(sim::Fill("{\"a\":@,\"b\":@}", {"\"@\"", "2"}), R"({"a":"@","b":2})");
}

}  // namespace
