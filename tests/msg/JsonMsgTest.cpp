// Tests of the message envelope: golden datagram bytes, the id counter, building into packets of
// various capacities, FromPacket rejections (null, never an exception), received attachments and
// their bound, the transport messages and ComponentInfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/Json.h"
#include "msg/JsonMsgAsioDriver.h"
#include "msg/JsonMsgCommonDefs.h"
#include "net/SockAddr.h"
#include "support/LogCapture.h"

using namespace Network;

namespace {

// A datagram from its bytes (may hold zero bytes).
Packet MakePacket(const std::string& bytes) {
    // The constructor argument is only the capacity; Resize sets the number of bytes that count as
    // the datagram.
    Packet p(bytes.size());
    p.Resize(bytes.size());
    // memcpy requires valid pointers even for a length of zero, and an empty packet need not have
    // one to give.
    if (!bytes.empty()) std::memcpy(p.Data(), bytes.data(), bytes.size());
    return p;
}

std::string Bytes(const Packet& p) {
    // The length is passed explicitly because a datagram contains a zero byte, at which a
    // conversion from a plain char pointer would stop.
    return std::string(reinterpret_cast<const char*>(p.Data()), p.Size());
}

// Capacity 0 and limit 0 let the packet grow freely, so the result is the exact size of the
// message. req is handed to ToPacket and, if true, adds "req":1 to the text.
std::string Datagram(const JsonMsg& msg, bool req = false) {
    Packet p(0);
    ErrInfo err = msg.ToPacket(p, req, 0);
    EXPECT_TRUE(err.IsOk()) << err.ToString();
    err.SetChecked();
    return Bytes(p);
}

// text plus the terminating zero byte plus an attachment.
std::string Wire(const std::string& text, const std::string& tail = std::string()) {
    // The zero byte is built by count, since appending the literal "\0" would add nothing: it
    // reads as an empty C string.
    return text + std::string(1, '\0') + tail;
}

// Without a factory only the transport messages can be made, so tests of device messages must pass
// one. A null from leaves the sender unset. The packet is gone when this returns, so what the
// tests inspect afterwards belongs to the message itself.
std::unique_ptr<JsonMsg> FromBytes(const std::string& bytes, IJsonMsgFactory* factory = nullptr,
                                   const SockAddr* from = nullptr, uint64_t maxAtt = kDefaultMaxAttachment) {
    const Packet p = MakePacket(bytes);
    return std::unique_ptr<JsonMsg>(JsonMsg::FromPacket(p, factory, from, maxAtt));
}

// A message whose Serialize fails, to see the error passed on unchanged.
struct FailingMsg : JsonMsg {
    FailingMsg() : JsonMsg(L"failing") {}
    ErrInfo Serialize(JSON::Value& out) const override {
        // The base call fills out first, so the error arises when the value is already partly
        // built. That lets a test show that nothing of such a value reaches the packet or the
        // string.
        ErrInfo err = JsonMsg::Serialize(out);
        if (!err.IsOk()) return err;
        return ERRINFO("FailingMsg::Serialize").SetErrStr(L"serialize refused");
    }
};

// A factory that throws, to see FromPacket contain it.
struct ThrowingFactory : IJsonMsgFactory {
    // The exception must not leave FromPacket; the caller sees null, just as for an unknown name.
    JsonMsg* CreateMsg(const std::wstring&) override { throw std::runtime_error("factory failure"); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Building

TEST(JsonMsgTest, DatagramsMatchTheGoldenBytes) {
    JsonMsgAck ack(17);
    ack.msg_id = 42;
    const std::string ackBytes = Datagram(ack);
    // The text has 41 characters and the zero byte makes 42. That this equals the msg_id is a
    // coincidence. In the same way the get_state text below has 30 characters and a size of 31.
    EXPECT_EQ(42u, ackBytes.size());
    EXPECT_EQ(Wire(R"({"ack_msg_id":17,"msg":"ack","msg_id":42})"), ackBytes);

    JsonMsgGetState getState;
    getState.msg_id = 7;
    const std::string stateBytes = Datagram(getState);
    EXPECT_EQ(31u, stateBytes.size());
    EXPECT_EQ(Wire(R"({"msg":"get_state","msg_id":7})"), stateBytes);

    // Keys in code-unit order whatever order Serialize wrote them in.
    JsonMsg x(L"x");
    x.msg_id = 9;
    x.ack_msg_id = 5;
    // att is written from the field as it stands, although this message has no attachment bytes.
    // Whoever fills an attachment must therefore set att as well.
    x.att = 12;
    std::wstring text;
    ErrInfo err = x.ToString(text);
    ASSERT_TRUE(err.IsOk());
    EXPECT_EQ(LR"({"ack_msg_id":5,"att":12,"msg":"x","msg_id":9})", text);
    // On success ToText gives the same text as ToString; it differs only on failure, where it
    // returns a description of the error.
    EXPECT_EQ(text, x.ToText());
}

TEST(JsonMsgTest, ReqIsWrittenOnlyWhenAskedFor) {
    JsonMsgPing ping;
    ping.msg_id = 3;
    EXPECT_EQ(Wire(R"({"msg":"ping","msg_id":3})"), Datagram(ping));
    EXPECT_EQ(Wire(R"({"msg":"ping","msg_id":3,"req":1})"), Datagram(ping, true));
    // The key appears if either the field or the argument asks for it. Here the argument keeps its
    // default of false, so the field alone brings it in.
    ping.req = true;
    EXPECT_EQ(Wire(R"({"msg":"ping","msg_id":3,"req":1})"), Datagram(ping));
}

TEST(JsonMsgTest, StringsAreEscapedAndWrittenAsUtf8) {
    JsonMsgError e;
    e.msg_id = 1;
    e.code = 4294967295u;
    e.txt = L"a\"b\\c/d\n\t\x01\x1F\u00E9\u20AC\U0001F600";
    EXPECT_EQ(Wire("{\"code\":4294967295,\"msg\":\"error\",\"msg_id\":1,"
                   "\"txt\":\"a\\\"b\\\\c\\/d\\n\\t\\u0001\\u001F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}"),
              Datagram(e));
}

TEST(JsonMsgTest, AttachmentFollowsTheZeroByteAndRoundTrips) {
    JsonMsgAtt piece;
    piece.msg_id = 21;
    piece.leader_id = 20;
    piece.seg_count = 3;
    piece.seg_number = 2;
    // Zero bytes at the start and in the middle check that the body is handled by length and not
    // as a C string. The expected tail below passes its length of 5 for the same reason.
    piece.attachment = {0, 1, 2, 0, 255};
    piece.att = piece.attachment.size();
    const std::string bytes = Datagram(piece);
    EXPECT_EQ(Wire(R"({"att":5,"leader_id":20,"msg":"attach","msg_id":21,"seg_count":3,"seg_number":2})",
                   std::string("\x00\x01\x02\x00\xFF", 5)),
              bytes);

    const SockAddr from(L"127.0.0.1", 5000);
    // No factory is needed, because "attach" is one of the transport messages. The typed pointer
    // taken below only points into this object, so back has to outlive it.
    auto back = FromBytes(bytes, nullptr, &from);
    auto* att = dynamic_cast<JsonMsgAtt*>(back.get());
    ASSERT_NE(nullptr, att);
    EXPECT_EQ(21u, att->msg_id);
    EXPECT_EQ(20u, att->leader_id);
    EXPECT_EQ(3u, att->seg_count);
    EXPECT_EQ(2u, att->seg_number);
    EXPECT_EQ(5u, att->att);
    EXPECT_EQ(piece.attachment, att->attachment);
    EXPECT_EQ(from, att->sender);
    EXPECT_FALSE(att->req);
}

TEST(JsonMsgTest, ToPacketHonoursCapacityAndMaxSize) {
    JsonMsgGetState msg;
    msg.msg_id = 7;  // a 31-byte datagram
    // The limit matters only when the packet has to grow. For 31 bytes, capacity 64 passes with a
    // limit of 10, while capacity 30 with a limit of 30 fails because growing to 31 would exceed
    // it. A limit of 0 means unlimited growth.
    struct Case {
        size_t capacity;
        uint64_t maxSize;
        bool ok;
    } cases[] = {
        {64, 10, true},   // room enough: the limit is not consulted
        {31, 30, true},   // exactly enough room
        {8, 0, true},     // no limit: the packet grows
        {8, 31, true},    // grows up to the limit
        {8, 30, false},   // would grow past the limit
        {30, 30, false},  // one byte short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " maxSize " << c.maxSize);
        Packet p(c.capacity);
        // Old content is put in first so that both outcomes can be seen: success must replace it
        // completely, including the size, and failure must leave it untouched.
        p.Resize(3);
        std::memcpy(p.Data(), "old", 3);
        ErrInfo err = msg.ToPacket(p, false, c.maxSize);
        EXPECT_EQ(c.ok, err.IsOk());
        if (c.ok) {
            EXPECT_EQ(Wire(R"({"msg":"get_state","msg_id":7})"), Bytes(p));
        } else {
            EXPECT_EQ(L"Can not deserialize msg. Packet too small", err.GetErrStr());
            EXPECT_STREQ("Network::JsonMsg::ToPacket", err.GetMethod());
            EXPECT_EQ("old", Bytes(p));
        }
        err.SetChecked();
    }
}

TEST(JsonMsgTest, SerializeErrorsArePassedOnAndLeaveOutputsUnchanged) {
    FailingMsg msg;
    Packet p(64);
    p.Resize(3);
    ErrInfo err = msg.ToPacket(p, false, 0);
    // The error must arrive with its original text and method. ToPacket does not replace them with
    // its own, so the place where the failure began stays visible.
    EXPECT_EQ(L"serialize refused", err.GetErrStr());
    EXPECT_STREQ("FailingMsg::Serialize", err.GetMethod());
    EXPECT_EQ(3u, p.Size());
    err.SetChecked();

    // The string is given a content beforehand, since an empty one could not show whether ToString
    // had cleared it before failing.
    std::wstring text = L"unchanged";
    err = msg.ToString(text);
    EXPECT_EQ(L"serialize refused", err.GetErrStr());
    EXPECT_EQ(L"unchanged", text);
    err.SetChecked();

    const std::wstring t = msg.ToText();
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    // ToText has no error result to return and puts the error's fields into the text instead.
    EXPECT_EQ(0u, t.rfind(L"ERROR:", 0)) << t;
    EXPECT_NE(std::wstring::npos, t.find(L"ErrStr=serialize refused")) << t;
    EXPECT_NE(std::wstring::npos, t.find(L"Method=FailingMsg::Serialize")) << t;

    // A name that is no code point cannot be written as UTF-8 (only 32-bit units can hold one).
    if constexpr (sizeof(wchar_t) == 4) {
        // 0x110000 is one past the last code point, 0x10FFFF. Serialize succeeds here and the
        // conversion to UTF-8 fails, so the error is ToPacket's own, and the packet still keeps
        // its three bytes.
        JsonMsg bad(std::wstring(1, static_cast<wchar_t>(0x110000)));
        err = bad.ToPacket(p, false, 0);
        EXPECT_EQ(L"Can not deserialize msg", err.GetErrStr());
        EXPECT_EQ(3u, p.Size());
        err.SetChecked();
    }
}

// ---------------------------------------------------------------------------------------------
// Ids

TEST(JsonMsgTest, IdsIncreaseAndSkipZeroAfterTheCounterWraps) {
    // The counter is shared by all messages in the process, so it is saved before the test changes
    // it. The comparison of a and b relies on no other message being made between them.
    const uint32_t saved = g_JsonMsgIdCounter.load();
    JsonMsgPing a;
    JsonMsgPing b;
    EXPECT_NE(0u, a.msg_id);
    EXPECT_EQ(a.msg_id + 1, b.msg_id);

    // The stored value is the next id to be handed out. last takes 0xFFFFFFFF and the counter
    // wraps to 0; afterWrap skips the 0 and takes 1, and next takes 2.
    g_JsonMsgIdCounter.store(0xFFFFFFFFu);
    JsonMsgPing last;
    JsonMsgPing afterWrap;
    JsonMsgPing next;
    EXPECT_EQ(0xFFFFFFFFu, last.msg_id);
    EXPECT_EQ(1u, afterWrap.msg_id);
    EXPECT_EQ(2u, next.msg_id);

    g_JsonMsgIdCounter.store(0);  // a wrap seen by the next constructor
    JsonMsgPing fromZero;
    EXPECT_EQ(1u, fromZero.msg_id);

    // The counter resumes a little past the saved value, because a and b have already used ids
    // from there on. Later tests thus get fresh ids and do not run into the wrap.
    g_JsonMsgIdCounter.store(saved + 10);
}

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(JsonMsgTest, FromPacketRejectsBadDatagramsWithNull) {
    testsupport::LogCapture capture;  // keeps the rejections' log lines out of the output
    const std::string ping = R"({"msg":"ping","msg_id":3})";
    // Each entry is the full datagram, zero byte included where there is one. A datagram that
    // starts with the zero byte has an empty text, whatever follows. Invalid UTF-8 is rejected
    // even after the closing brace, as everything before the zero byte is decoded. The att value
    // 1048577 is one above the default bound, and the 100000 brackets must end in null and not
    // exhaust the stack.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one byte", "{"},
        {"one zero byte", std::string(1, '\0')},
        {"no zero byte", ping},
        {"starts with the zero byte", Wire("") + ping},
        {"syntax error", Wire(R"({"msg":"ping","msg_id":3)")},
        {"empty object", Wire("{}")},
        {"array", Wire(R"([{"msg":"ping","msg_id":3}])")},
        {"string", Wire(R"("ping")")},
        {"msg not a string", Wire(R"({"msg":5,"msg_id":1})")},
        {"msg empty", Wire(R"({"msg":"","msg_id":1})")},
        {"name in another case", Wire(R"({"msg":"Ping","msg_id":1})")},
        {"unknown name", Wire(R"({"msg":"bogus","msg_id":1})")},
        {"no msg_id", Wire(R"({"msg":"ping"})")},
        {"negative msg_id", Wire(R"({"msg":"ping","msg_id":-1})")},
        {"msg_id above 32 bits", Wire(R"({"msg":"ping","msg_id":4294967296})")},
        {"msg_id a double", Wire(R"({"msg":"ping","msg_id":3.0})")},
        {"msg_id a string", Wire(R"({"msg":"ping","msg_id":"3"})")},
        {"ack without msg_id", Wire(R"({"ack_msg_id":3,"msg":"ack"})")},
        {"overlong UTF-8", Wire("{\"msg\":\"pi\xC0\xAE\",\"msg_id\":3}")},
        {"stray byte", Wire("{\"msg\":\"ping\",\"msg_id\":3,\"x\":\"\xFF\"}")},
        {"invalid UTF-8 after the object", Wire("{\"msg\":\"ping\",\"msg_id\":3}\xFF")},
        {"encoded surrogate", Wire("{\"msg\":\"ping\",\"msg_id\":3,\"x\":\"\xED\xA0\x80\"}")},
        {"attach without leader_id", Wire(R"({"msg":"attach","msg_id":3,"seg_count":1,"seg_number":0})")},
        {"attach seg_number negative",
         Wire(R"({"leader_id":1,"msg":"attach","msg_id":3,"seg_count":1,"seg_number":-1})")},
        {"error without txt", Wire(R"({"code":1,"msg":"error","msg_id":3})")},
        {"error code a string", Wire(R"({"code":"1","msg":"error","msg_id":3,"txt":""})")},
        {"huge declared attachment", Wire(R"({"att":4294967295,"msg":"ping","msg_id":3})", "abc")},
        {"attachment one byte over the bound", Wire(R"({"att":1048577,"msg":"ping","msg_id":3})")},
        {"deep nesting", Wire(std::string(100000, '['))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The device factory is passed although most entries name transport messages, so that
        // "bogus" and "Ping" are refused because the names are unknown and not because there was
        // no factory to ask.
        EXPECT_EQ(nullptr, FromBytes(c.bytes, &g_AsioDriverJsonMsgFactory).get());
    }

    // Device messages need a factory; one that throws is contained.
    const std::string device = Wire(R"({"msg":"get_state","msg_id":1})");
    // The same bytes are read three times, so only the factory can account for the different
    // results.
    EXPECT_NE(nullptr, FromBytes(device, &g_AsioDriverJsonMsgFactory));
    EXPECT_EQ(nullptr, FromBytes(device, nullptr));
    ThrowingFactory throwing;
    EXPECT_EQ(nullptr, FromBytes(device, &throwing));
}

TEST(JsonMsgTest, FromPacketMakesTheTransportMessages) {
    const SockAddr from(L"127.0.0.2", 15001);
    auto ping = FromBytes(Wire(R"({"msg":"ping","msg_id":3})"), nullptr, &from);
    ASSERT_NE(nullptr, dynamic_cast<JsonMsgPing*>(ping.get()));
    EXPECT_EQ(L"ping", ping->msg_type);
    EXPECT_EQ(3u, ping->msg_id);
    EXPECT_EQ(0u, ping->att);
    EXPECT_TRUE(ping->attachment.empty());
    EXPECT_EQ(from, ping->sender);

    // Any member order, blanks, "req" ignored, msg_id at both ends of its range.
    auto ack = FromBytes(Wire(R"( { "msg_id" : 4294967295, "req":1, "msg":"ack", "ack_msg_id":17 } )"));
    ASSERT_NE(nullptr, dynamic_cast<JsonMsgAck*>(ack.get()));
    EXPECT_EQ(4294967295u, ack->msg_id);
    EXPECT_EQ(17u, ack->ack_msg_id);
    EXPECT_FALSE(ack->req);
    EXPECT_FALSE(ack->sender.IsValid());

    // A received id of 0 is accepted, although the constructor skips 0 for messages made locally.
    auto idle = FromBytes(Wire(R"({"msg":"idle","msg_id":0})"));
    ASSERT_NE(nullptr, dynamic_cast<JsonMsgIdle*>(idle.get()));
    EXPECT_EQ(0u, idle->msg_id);

    auto ok = FromBytes(Wire(R"({"ack_msg_id":8,"msg":"ok","msg_id":9})"));
    ASSERT_NE(nullptr, dynamic_cast<JsonMsgOk*>(ok.get()));
    EXPECT_EQ(8u, ok->ack_msg_id);

    auto error = FromBytes(Wire(R"({"code":12,"msg":"error","msg_id":10,"txt":"bad \/ thing"})"));
    auto* e = dynamic_cast<JsonMsgError*>(error.get());
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(12u, e->code);
    EXPECT_EQ(L"bad / thing", e->txt);

    // Invalid optional envelope values read as 0 and do not reject the message.
    for (const char* text : {R"({"ack_msg_id":-5,"att":"x","msg":"ack","msg_id":1})",
                             R"({"ack_msg_id":4294967296,"att":1.5,"msg":"ack","msg_id":1})",
                             R"({"ack_msg_id":null,"att":-1,"msg":"ack","msg_id":1})"}) {
        SCOPED_TRACE(text);
        auto m = FromBytes(Wire(text, "tail"));
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(0u, m->ack_msg_id);
        EXPECT_EQ(0u, m->att);
        EXPECT_TRUE(m->attachment.empty());
    }
}

TEST(JsonMsgTest, ReceivedAttachmentIsSizedByTheDeclaredLength) {
    // The declared length sets the size of the attachment, and att is then overwritten with the
    // number of bytes that arrived. With "att":10 and the body "abcd" the attachment has 10 bytes
    // and att is 4, so a receiver can tell how much is still to come. Bytes beyond the declared
    // length are dropped: "xyz12" with "att":3 leaves "xyz".
    struct Case {
        const char* what;
        const char* text;
        std::string tail;
        uint64_t maxAtt;
        size_t size;       // attachment size afterwards
        uint64_t att;      // bytes that arrived
        std::string head;  // the first bytes of the attachment
    } cases[] = {
        {"short body", R"({"att":10,"msg":"ping","msg_id":1})", "abcd", kDefaultMaxAttachment, 10, 4, "abcd"},
        {"header only", R"({"att":10,"msg":"ping","msg_id":1})", "", kDefaultMaxAttachment, 10, 0, ""},
        {"whole body", R"({"att":3,"msg":"ping","msg_id":1})", "xyz", kDefaultMaxAttachment, 3, 3, "xyz"},
        {"extra bytes ignored", R"({"att":3,"msg":"ping","msg_id":1})", "xyz12", kDefaultMaxAttachment, 3, 3, "xyz"},
        {"no att: bytes ignored", R"({"msg":"ping","msg_id":1})", "xyz", kDefaultMaxAttachment, 0, 0, ""},
        {"zero bytes in the body", R"({"att":4,"msg":"ping","msg_id":1})", std::string("\0\0z\0", 4), 16, 4, 4,
         std::string("\0\0z\0", 4)},
        {"exactly the bound", R"({"att":16,"msg":"ping","msg_id":1})", "", 16, 16, 0, ""},
        {"default bound", R"({"att":1048576,"msg":"ping","msg_id":1})", "q", kDefaultMaxAttachment, 1048576, 1, "q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = FromBytes(Wire(c.text, c.tail), nullptr, nullptr, c.maxAtt);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(c.size, m->attachment.size());
        EXPECT_EQ(c.att, m->att);
        // The comparisons below move an iterator by the length of head, which is valid only if the
        // attachment is at least that long.
        ASSERT_GE(m->attachment.size(), c.head.size());
        EXPECT_EQ(c.head, std::string(m->attachment.begin(), m->attachment.begin() + c.head.size()));
        // The part that has not arrived must be zero, so that leftover memory never appears as
        // received data.
        EXPECT_TRUE(
            std::all_of(m->attachment.begin() + c.head.size(), m->attachment.end(), [](uint8_t b) { return b == 0; }));
    }

    testsupport::LogCapture capture;
    // The bound applies to the declared length and not to the bytes present. No body follows here,
    // yet 17 against a bound of 16 rejects the message, before a sender's number can decide how
    // much memory is taken.
    EXPECT_EQ(nullptr, FromBytes(Wire(R"({"att":17,"msg":"ping","msg_id":1})"), nullptr, nullptr, 16));
    EXPECT_TRUE(capture.Contains(L"exceeds the limit")) << capture.Dump();
}

TEST(JsonMsgTest, CreateReadsParsedValues) {
    JSON::Value v;
    ASSERT_TRUE(JSON::Parse(std::wstring(LR"({"msg":"get_fm_freq","msg_id":12})"), v));
    // Create takes an already parsed value, so no zero byte or attachment is involved. A device
    // name without a factory gives null here, as in FromPacket, and the same value then succeeds
    // with one.
    std::unique_ptr<JsonMsg> none(JsonMsg::Create(v, nullptr, nullptr));
    EXPECT_EQ(nullptr, none);
    std::unique_ptr<JsonMsg> made(JsonMsg::Create(v, &g_AsioDriverJsonMsgFactory, nullptr));
    ASSERT_NE(nullptr, dynamic_cast<JsonMsgGetFmFreq*>(made.get()));
    EXPECT_EQ(12u, made->msg_id);

    JSON::Value notObject;
    // A value that is no object has no members to read, so a number and a value that was never set
    // both give null instead of an error.
    notObject.SetInt(3);
    EXPECT_EQ(nullptr, std::unique_ptr<JsonMsg>(JsonMsg::Create(notObject, nullptr, nullptr)));
    JSON::Value undefinedValue;
    EXPECT_EQ(nullptr, std::unique_ptr<JsonMsg>(JsonMsg::Create(undefinedValue, nullptr, nullptr)));
}

// ---------------------------------------------------------------------------------------------

TEST(ComponentInfoTest, CopyWithDefaultTakesTheDefaultOnlyForAnEmptyName) {
    const ComponentInfo empty;
    EXPECT_EQ(L"", empty.name);
    // The second argument is a fallback for a component that was given no name. A name that is
    // present wins, as the next pair shows.
    EXPECT_EQ(L"JsonUdpManager", ComponentInfo(empty, L"JsonUdpManager").name);
    const ComponentInfo named(L"KestruneDevice.JsonUdpConnect");
    EXPECT_EQ(L"KestruneDevice.JsonUdpConnect", ComponentInfo(named, L"JsonUdpManager").name);
    ComponentInfo copy;
    copy = named;
    EXPECT_EQ(named.name, copy.name);
}
