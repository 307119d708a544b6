// Tests of the device message catalogue: the factory's names, golden texts, a datagram round trip of
// every message with non-default values, and the strict and lenient reading rules of each message.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "msg/JsonMsgAsioDriver.h"
#include "msg/JsonMsgCommonDefs.h"
#include "net/SockAddr.h"
#include "support/LogCapture.h"

using namespace Network;

namespace {

// The JSON text of a message's datagram (without the zero byte).
std::string WireText(const JsonMsg& msg) {
    // The packet starts with no capacity and the limit is 0, which means no limit, so ToPacket
    // grows the packet to whatever the message needs and a long golden text cannot fail for lack
    // of room.
    Packet p(0);
    ErrInfo err = msg.ToPacket(p, false, 0);
    EXPECT_TRUE(err.IsOk()) << err.ToString();
    err.SetChecked();
    const std::string bytes(reinterpret_cast<const char*>(p.Data()), p.Size());
    EXPECT_EQ('\0', bytes.back());
    return bytes.substr(0, bytes.find('\0'));
}

// Turns JSON text into a received datagram. The extra byte is the zero terminator, without which
// FromPacket rejects the input. The device factory is passed so that both device and transport
// names are known, and the null address leaves the sender unset. A null result means the message
// was rejected.
std::unique_ptr<JsonMsg> Read(const std::string& text) {
    Packet p(text.size() + 1);
    p.Resize(text.size() + 1);
    std::memcpy(p.Data(), text.data(), text.size());
    p.Data()[text.size()] = 0;
    return std::unique_ptr<JsonMsg>(JsonMsg::FromPacket(p, &g_AsioDriverJsonMsgFactory, nullptr));
}

// Writes msg to a datagram and reads it back as T.
template <class T>
std::unique_ptr<T> RoundTrip(const T& msg) {
    Packet p(0);
    // Here the third argument is a real limit: the empty packet may grow to 1472 bytes and no
    // further, so a message with more data than that fails in ToPacket before it is read back.
    ErrInfo err = msg.ToPacket(p, false, 1472);
    EXPECT_TRUE(err.IsOk()) << err.ToString();
    err.SetChecked();
    std::unique_ptr<JsonMsg> back(JsonMsg::FromPacket(p, &g_AsioDriverJsonMsgFactory, nullptr));
    EXPECT_NE(nullptr, back) << WireText(msg);
    // The null test must come first, as EXPECT_NE above records a failure but does not return. The
    // exact typeid match is what makes the static_cast below valid.
    if (back == nullptr || typeid(*back) != typeid(T)) return nullptr;
    EXPECT_EQ(msg.msg_id, back->msg_id);
    EXPECT_EQ(msg.msg_type, back->msg_type);
    // Ownership moves from the base pointer to the typed one. The callers compare the fields of
    // the body themselves, because only the envelope's id and type are compared here.
    return std::unique_ptr<T>(static_cast<T*>(back.release()));
}

// Reads text and hands the message over as T. Null stands for two outcomes, a rejected text and a
// message of another type, so a test that expects success checks for null before it touches a
// field. The typeid comparison is exact: a class derived from T would not match.
template <class T>
std::unique_ptr<T> ReadAs(const std::string& text) {
    std::unique_ptr<JsonMsg> m = Read(text);
    if (m == nullptr || typeid(*m) != typeid(T)) return nullptr;
    return std::unique_ptr<T>(static_cast<T*>(m.release()));
}

// Makes an address from numeric "ip:port" text. A function that returns a value cannot use the
// ASSERT macros, so a bad literal is reported with EXPECT and the address is returned all the
// same.
SockAddr Addr(const wchar_t* text) {
    SockAddr a;
    EXPECT_TRUE(a.SetNumeric(text)) << text;
    return a;
}

DateTime Time(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms) {
    DateTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    t.milliseconds = ms;
    return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Factory

TEST(JsonMsgCatalogueTest, FactoryMakesEveryMessageByItsExactName) {
    // Pairs a wire name with the class the factory must make for it. The type is held by reference
    // because std::type_info cannot be copied; the objects that typeid refers to live until the
    // program ends. A new device message needs a row here, and a change to the strict test below
    // if it has required keys.
    struct Entry {
        const wchar_t* name;
        const std::type_info& type;
    } entries[] = {
        {L"dev_find", typeid(JsonMsgDevFind)},
        {L"get_dev_info", typeid(JsonMsgGetDevInfo)},
        {L"dev_info", typeid(JsonMsgDevInfo)},
        {L"get_state", typeid(JsonMsgGetState)},
        {L"set_state", typeid(JsonMsgSetState)},
        {L"state", typeid(JsonMsgState)},
        {L"get_inputs", typeid(JsonMsgGetInputs)},
        {L"set_inputs", typeid(JsonMsgSetInputs)},
        {L"inputs", typeid(JsonMsgInputs)},
        {L"get_fm_freq", typeid(JsonMsgGetFmFreq)},
        {L"set_fm_freq", typeid(JsonMsgSetFmFreq)},
        {L"fm_freq", typeid(JsonMsgFmFreq)},
        {L"get_fm_quality", typeid(JsonMsgGetFmQuality)},
        {L"fm_quality", typeid(JsonMsgFmQuality)},
        {L"get_rds_data", typeid(JsonMsgGetRdsData)},
        {L"rds_data", typeid(JsonMsgRdsData)},
        {L"get_time", typeid(JsonMsgGetTime)},
        {L"cur_time", typeid(JsonMsgCurTime)},
        {L"bypass", typeid(JsonMsgBypass)},
        {L"get_bypass", typeid(JsonMsgGetBypass)},
        {L"set_bypass", typeid(JsonMsgSetBypass)},
    };
    IJsonMsgFactory* factory = AsioDriverJsonMsgFactory::GetInstance();
    // Compares addresses: GetInstance must return the global object itself and not a second
    // factory.
    ASSERT_EQ(&g_AsioDriverJsonMsgFactory, factory);
    for (const Entry& e : entries) {
        // Copying wide characters one by one into a narrow string is enough here because the names
        // are plain ASCII.
        SCOPED_TRACE(testing::Message() << std::string(e.name, e.name + std::wcslen(e.name)));
        // CreateMsg returns a raw pointer that the caller owns, so it goes straight into a
        // unique_ptr.
        std::unique_ptr<JsonMsg> m(factory->CreateMsg(e.name));
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(e.name, m->msg_type);
        EXPECT_TRUE(typeid(*m) == e.type);
        // Each one parses from its bare envelope but dev_info and cur_time, whose keys are required.
        const std::string text = "{\"msg\":\"" + std::string(e.name, e.name + std::wcslen(e.name)) + "\",\"msg_id\":5}";
        testsupport::LogCapture capture;
        const bool strict = m->msg_type == L"dev_info" || m->msg_type == L"cur_time";
        // Both sides are booleans: for dev_info and cur_time the expected value is true and Read
        // must give null, and for the other names it is false and Read must give a message.
        EXPECT_EQ(strict, Read(text) == nullptr);
    }
    // Matching is exact, so another case, a trailing blank or an added digit gives null. "ack" and
    // "ping" also give null: they are transport messages, which FromPacket makes without the help
    // of a factory.
    for (const wchar_t* name : {L"Dev_Find", L"dev_find ", L"", L"ack", L"ping", L"state2"})
        EXPECT_EQ(nullptr, std::unique_ptr<JsonMsg>(factory->CreateMsg(name)));
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(JsonMsgCatalogueTest, MessagesWriteTheGoldenTexts) {
    // The constructor takes msg_id from a global counter, so each golden text needs a fixed id set
    // by hand. The expected keys stand in code-unit order, which is why "freq" comes before "msg"
    // further down.
    JsonMsgGetFmFreq get;
    get.msg_id = 12;
    EXPECT_EQ(R"({"msg":"get_fm_freq","msg_id":12})", WireText(get));

    JsonMsgSetFmFreq set;
    set.msg_id = 13;
    set.freq = {100500, 100500};
    EXPECT_EQ(R"({"freq":[100500,100500],"msg":"set_fm_freq","msg_id":13})", WireText(set));
    // An empty frequency list is still written, as []. This differs from the state messages below,
    // where an empty input list leaves its key out.
    set.freq.clear();
    EXPECT_EQ(R"({"freq":[],"msg":"set_fm_freq","msg_id":13})", WireText(set));

    // The flag travels as the text "on" or "off" and not as a JSON boolean. The reading side
    // depends on this, since a JSON true is read as off.
    JsonMsgSetBypass bypass;
    bypass.msg_id = 14;
    bypass.bypass = true;
    EXPECT_EQ(R"({"bypass":"on","msg":"set_bypass","msg_id":14})", WireText(bypass));
    bypass.bypass = false;
    EXPECT_EQ(R"({"bypass":"off","msg":"set_bypass","msg_id":14})", WireText(bypass));

    JsonMsgSetState state;
    state.msg_id = 15;
    state.device_freq = 48000;
    // The members are select, gain and freq. Select 1 is written as "aes" and gain 2 as "+4dBu",
    // while freq goes out as a plain number.
    state.inputs = {{1, 2, 48000}};
    EXPECT_EQ(
        R"({"device_freq":48000,"inputs":[{"freq":48000,"gain":"+4dBu","select":"aes"}],"msg":"set_state","msg_id":15})",
        WireText(state));
    // Zero and unknown values write no key; an empty list writes no "inputs".
    state.device_freq = 0;
    // Select 2 and gain 1 become "analog" and "-10dBu", and the zero freq is left out. In the
    // second element select 3 and gain 7 have no text, so nothing remains but {}. The empty object
    // is still written, which keeps the position of each input in the list.
    state.inputs = {{2, 1, 0}, {3, 7, 0}};
    EXPECT_EQ(R"({"inputs":[{"gain":"-10dBu","select":"analog"},{}],"msg":"set_state","msg_id":15})", WireText(state));
    state.inputs.clear();
    EXPECT_EQ(R"({"msg":"set_state","msg_id":15})", WireText(state));

    JsonMsgCurTime now;
    now.msg_id = 16;
    // Numbers are padded with zeros to a fixed width, so month 5 becomes "05" and hour 8 becomes
    // "08". The reader counts on that width and rejects a text that is one character shorter or
    // longer. Slashes are written escaped, as \/.
    now.td = Time(2024, 5, 1, 10, 20, 30, 456);
    now.utc = Time(2024, 5, 1, 8, 20, 30, 456);
    EXPECT_EQ(R"({"msg":"cur_time","msg_id":16,"td":"2024\/05\/01 10:20:30.456","utc":"2024\/05\/01 08:20:30.456"})",
              WireText(now));

    JsonMsgInputs inputs;
    inputs.msg_id = 17;
    inputs.inputs = {Addr(L"10.0.0.5:5004"), SockAddr(), Addr(L"10.0.0.6:0")};
    EXPECT_EQ(R"({"inputs":["10.0.0.5:5004","","10.0.0.6"],"msg":"inputs","msg_id":17})", WireText(inputs));

    JsonMsgSetInputs setInputs;
    setInputs.msg_id = 18;
    // Each entry has three forms. With set false the text is "" even if an address is present, as
    // the first entry shows. With set true and no address it is "off", and with set true and an
    // address it is the address itself.
    setInputs.inputs = {{false, Addr(L"10.0.0.7:1")}, {true, SockAddr()}, {true, Addr(L"10.0.0.5:5004")}};
    EXPECT_EQ(R"({"inputs":["","off","10.0.0.5:5004"],"msg":"set_inputs","msg_id":18})", WireText(setInputs));

    // Only the id is set, so this fixes the constructor's defaults: 1 for the three versions and
    // the two protocols, 0 for the counts and the port. All ten body keys are written even when
    // empty or zero, which the reader needs because it rejects a dev_info that lacks one of them.
    JsonMsgDevInfo info;
    info.msg_id = 19;
    EXPECT_EQ(R"({"audio_protocol":1,"control_protocol":1,"firmware":1,"hardware":1,"inputs":0,"msg":"dev_info",)"
              R"("msg_id":19,"outputs":0,"rtp_port":0,"software":1,"unit_id":"","unit_type":""})",
              WireText(info));
}

// ---------------------------------------------------------------------------------------------
// Round trips with non-default values

TEST(JsonMsgCatalogueTest, EveryMessageRoundTripsThroughADatagram) {
    // These messages are sent without body fields of their own, so the id and type comparisons
    // inside RoundTrip, together with the class check, are the whole test.
    EXPECT_NE(nullptr, RoundTrip(JsonMsgDevFind()));
    EXPECT_NE(nullptr, RoundTrip(JsonMsgGetDevInfo()));
    EXPECT_NE(nullptr, RoundTrip(JsonMsgGetState()));
    EXPECT_NE(nullptr, RoundTrip(JsonMsgGetInputs()));
    EXPECT_NE(nullptr, RoundTrip(JsonMsgGetFmFreq()));
    EXPECT_NE(nullptr, RoundTrip(JsonMsgGetFmQuality()));
    EXPECT_NE(nullptr, RoundTrip(JsonMsgGetRdsData()));
    EXPECT_NE(nullptr, RoundTrip(JsonMsgGetTime()));
    EXPECT_NE(nullptr, RoundTrip(JsonMsgGetBypass()));

    JsonMsgDevInfo info;
    // A non-ASCII letter, a slash and quotes take the string through UTF-8 encoding and escaping
    // in both directions. The numbers below differ from one another, so two fields swapped in
    // writing or reading would show up, and 4294967295 is the largest value an unsigned 32-bit
    // field can hold.
    info.unit_id = L"QL-0042 \u00E9/\"x\"";
    info.unit_type = L"Ql468";
    info.hardware = 2;
    info.firmware = 3;
    info.software = 4;
    info.audio_protocol = 5;
    info.control_protocol = 6;
    info.rtp_port = 5004;
    info.inputs = 8;
    info.outputs = 4294967295u;
    info.ack_msg_id = 77;
    if (auto b = RoundTrip(info)) {
        EXPECT_EQ(info.unit_id, b->unit_id);
        EXPECT_EQ(info.unit_type, b->unit_type);
        EXPECT_EQ(2u, b->hardware);
        EXPECT_EQ(3u, b->firmware);
        EXPECT_EQ(4u, b->software);
        EXPECT_EQ(5u, b->audio_protocol);
        EXPECT_EQ(6u, b->control_protocol);
        EXPECT_EQ(5004u, b->rtp_port);
        EXPECT_EQ(8u, b->inputs);
        EXPECT_EQ(4294967295u, b->outputs);
        EXPECT_EQ(77u, b->ack_msg_id);
    }

    // The lambda is generic because set_state and state are separate classes with the same member
    // names. Its ASSERT leaves only the lambda, and it must precede the loop, which indexes both
    // lists by the size of the sent one.
    auto checkState = [](const auto& sent, const auto& got) {
        EXPECT_EQ(sent.device_freq, got.device_freq);
        ASSERT_EQ(sent.inputs.size(), got.inputs.size());
        for (size_t i = 0; i < sent.inputs.size(); ++i) {
            EXPECT_EQ(sent.inputs[i].select, got.inputs[i].select) << i;
            EXPECT_EQ(sent.inputs[i].gain, got.inputs[i].gain) << i;
            EXPECT_EQ(sent.inputs[i].freq, got.inputs[i].freq) << i;
        }
    };
    JsonMsgSetState setState;
    setState.device_freq = 4294967295u;
    // The last element has only zeros and travels as {}. It must come back as an element of zeros,
    // so that three inputs sent are three inputs received.
    setState.inputs = {{1, 1, 44100}, {2, 2, 0}, {0, 0, 0}};
    if (auto b = RoundTrip(setState)) checkState(setState, *b);
    JsonMsgState state;
    state.device_freq = 44100;
    state.inputs = {{2, 1, 48000}};
    if (auto b = RoundTrip(state)) checkState(state, *b);

    JsonMsgSetInputs setInputs;
    // The first two entries both lack an address and differ only in the flag. They stay distinct
    // on the wire as "" and "off", so reading must restore both the flag and the unset address.
    setInputs.inputs = {{false, SockAddr()}, {true, SockAddr()}, {true, Addr(L"10.0.0.5:5004")}};
    if (auto b = RoundTrip(setInputs)) {
        ASSERT_EQ(3u, b->inputs.size());
        EXPECT_FALSE(b->inputs[0].set);
        EXPECT_FALSE(b->inputs[0].addr.IsValid());
        EXPECT_TRUE(b->inputs[1].set);
        EXPECT_FALSE(b->inputs[1].addr.IsValid());
        EXPECT_TRUE(b->inputs[2].set);
        EXPECT_EQ(Addr(L"10.0.0.5:5004"), b->inputs[2].addr);
    }

    JsonMsgInputs inputs;
    // The unset address in the middle shows that a gap keeps its place, and 65535 is the highest
    // possible port.
    inputs.inputs = {Addr(L"127.0.0.1:15002"), SockAddr(), Addr(L"192.168.1.20:65535")};
    if (auto b = RoundTrip(inputs)) {
        ASSERT_EQ(3u, b->inputs.size());
        EXPECT_EQ(inputs.inputs[0], b->inputs[0]);
        EXPECT_FALSE(b->inputs[1].IsValid());
        EXPECT_EQ(inputs.inputs[2], b->inputs[2]);
    }

    JsonMsgSetFmFreq setFreq;
    // The smallest 32-bit value is written as a subtraction because the literal 2147483648 does
    // not fit a 32-bit int. Together with the value before it, both ends of the signed range make
    // the trip.
    setFreq.freq = {87500, -1, 2147483647, -2147483647 - 1};
    if (auto b = RoundTrip(setFreq)) {
        EXPECT_EQ(setFreq.freq, b->freq);
    }
    JsonMsgFmFreq freq;
    freq.freq = {100500, 107900};
    if (auto b = RoundTrip(freq)) {
        EXPECT_EQ(freq.freq, b->freq);
    }

    JsonMsgFmQuality q;
    // The five lists have different lengths on purpose where they differ: each is written and read
    // by itself, and nothing requires them to match.
    q.rssi = {40, 41};
    q.snr = {20, -3};
    q.multipath = {5};
    q.pilot = {1, 0};
    q.valid = {1, 1, 0};
    if (auto b = RoundTrip(q)) {
        EXPECT_EQ(q.rssi, b->rssi);
        EXPECT_EQ(q.snr, b->snr);
        EXPECT_EQ(q.multipath, b->multipath);
        EXPECT_EQ(q.pilot, b->pilot);
        EXPECT_EQ(q.valid, b->valid);
    }

    JsonMsgRdsData rds;
    // An empty string is a valid list element and must not be dropped. The texts below add quotes,
    // a line break, and a character above U+FFFF, which takes four bytes in UTF-8 and two units
    // where wchar_t has 16 bits.
    rds.psrv = {L"RADIO 1", L""};
    rds.text = {L"Now: \"song\" / artist \u00C5\U0001F3B5", L"line\nbreak"};
    rds.time = {L"2024/05/01 10:20"};
    if (auto b = RoundTrip(rds)) {
        EXPECT_EQ(rds.psrv, b->psrv);
        EXPECT_EQ(rds.text, b->text);
        EXPECT_EQ(rds.time, b->time);
    }

    JsonMsgCurTime now;
    // The two times share no field value, so td and utc cannot be exchanged unnoticed. The second
    // one has a single digit in each field after the year, so it comes back only if the padding is
    // right, down to 6 milliseconds.
    now.td = Time(2031, 12, 31, 23, 59, 58, 999);
    now.utc = Time(1999, 1, 2, 3, 4, 5, 6);
    if (auto b = RoundTrip(now)) {
        EXPECT_TRUE(now.td == b->td);
        EXPECT_TRUE(now.utc == b->utc);
    }

    JsonMsgBypass bypass;
    // True is the value that proves something here: a missing or misread key gives false, so a
    // round trip of false would pass even if the key were lost.
    bypass.bypass = true;
    if (auto b = RoundTrip(bypass)) {
        EXPECT_TRUE(b->bypass);
    }
    JsonMsgSetBypass setBypass;
    setBypass.bypass = true;
    if (auto b = RoundTrip(setBypass)) {
        EXPECT_TRUE(b->bypass);
    }
}

// ---------------------------------------------------------------------------------------------
// Reading rules

TEST(JsonMsgCatalogueTest, StrictKeysRejectTheMessage) {
    testsupport::LogCapture capture;
    // dev_info: all ten keys required, two strings and eight unsigned 32-bit integers.
    const std::map<std::string, std::string> devInfo = {
        {"audio_protocol", "1"}, {"control_protocol", "1"},  {"firmware", "1"},       {"hardware", "1"},
        {"inputs", "2"},         {"outputs", "2"},           {"rtp_port", "5004"},    {"software", "1"},
        {"unit_id", "\"a\""},    {"unit_type", "\"Ql468\""}, {"msg", "\"dev_info\""}, {"msg_id", "1"},
    };
    // Joins the members into one JSON object. The values are inserted as raw JSON, so a case can
    // put in any type; strings must bring their own quotes. The size is 1 while only the brace is
    // present, hence no comma before the first member.
    auto text = [](const std::map<std::string, std::string>& members) {
        std::string t = "{";
        for (const auto& [k, v] : members) t += (t.size() > 1 ? ",\"" : "\"") + k + "\":" + v;
        return t + "}";
    };
    // The unchanged text has to be accepted first. Otherwise the rejections below could come from
    // some other error in the text and would prove nothing about the key under test.
    ASSERT_NE(nullptr, Read(text(devInfo))) << capture.Dump();
    for (const auto& [key, value] : devInfo) {
        // The name is left alone, since changing it would select another message or none. msg_id
        // stays in the loop and follows the same rule as the integer keys of the body.
        if (key == "msg") continue;
        auto without = devInfo;
        without.erase(key);
        EXPECT_EQ(nullptr, Read(text(without))) << key;
        // Each value is right for at most one kind of key. The integer keys accept only 7: -1 and
        // 4294967296 lie outside the unsigned 32-bit range, 1.0 is a double, and the others are no
        // numbers. The two string keys accept only "1" in quotes.
        for (const char* bad : {"-1", "4294967296", "1.0", "\"1\"", "null", "7"}) {
            auto changed = devInfo;
            changed[key] = bad;
            const bool isString = key == "unit_id" || key == "unit_type";
            const bool valid = isString ? std::string(bad) == "\"1\"" : std::string(bad) == "7";
            EXPECT_EQ(valid, Read(text(changed)) != nullptr) << text(changed);
        }
    }

    const char* rejected[] = {
        // state and set_state: integers present must fit 32 bits unsigned
        R"({"device_freq":-1,"msg":"state","msg_id":1})",
        R"({"device_freq":4294967296,"msg":"set_state","msg_id":1})",
        R"({"inputs":[{"freq":-1}],"msg":"state","msg_id":1})",
        R"({"inputs":[{},{"freq":4294967296}],"msg":"set_state","msg_id":1})",
        // inputs and set_inputs: a present "inputs" must be an array
        R"({"inputs":"10.0.0.5:5004","msg":"inputs","msg_id":1})",
        R"({"inputs":{},"msg":"set_inputs","msg_id":1})",
        R"({"inputs":null,"msg":"inputs","msg_id":1})",
        // the base keys still apply
        R"({"freq":[1],"msg":"fm_freq"})",
    };
    // These texts differ from accepted ones only in the marked value or the absent msg_id. An
    // integer of the wrong size rejects a state message, whereas a value of the wrong type is
    // merely ignored, as StateReadsLeniently shows.
    for (const char* text : rejected) EXPECT_EQ(nullptr, Read(text)) << text;
}

TEST(JsonMsgCatalogueTest, CurTimeNeedsBothTexts) {
    // The slashes are escaped here and plain in some of the rejected texts below. JSON reads \/
    // and / as the same character, so this is not what decides the outcome.
    const std::string td = R"("td":"2024\/05\/01 10:20:30.456")";
    const std::string utc = R"("utc":"2024\/05\/01 08:20:30.456")";
    auto ok = ReadAs<JsonMsgCurTime>(R"({"msg":"cur_time","msg_id":1,)" + td + "," + utc + "}");
    ASSERT_NE(nullptr, ok);
    EXPECT_TRUE(Time(2024, 5, 1, 10, 20, 30, 456) == ok->td);
    EXPECT_TRUE(Time(2024, 5, 1, 8, 20, 30, 456) == ok->utc);

    // In order: utc absent, td absent, utc one character short, utc one character long, and td
    // given as a number. A valid text has 23 characters, and both keys must hold a string of that
    // length.
    const std::string rejected[] = {
        R"({"msg":"cur_time","msg_id":1,)" + td + "}",
        R"({"msg":"cur_time","msg_id":1,)" + utc + "}",
        R"({"msg":"cur_time","msg_id":1,)" + td + R"(,"utc":"2024/05/01 08:20:30.45"})",
        R"({"msg":"cur_time","msg_id":1,)" + td + R"(,"utc":"2024/05/01 08:20:30.4567"})",
        R"({"msg":"cur_time","msg_id":1,"td":20240501,)" + utc + "}",
    };
    for (const std::string& text : rejected) {
        // A new capture for each text, so that a log line left by an earlier rejection cannot
        // satisfy the checks. All five cases must log the same message and name the same method.
        testsupport::LogCapture capture;
        EXPECT_EQ(nullptr, Read(text)) << text;
        EXPECT_TRUE(capture.Contains(L"Both time string parameters are mandatory for 'cur_time' message"))
            << capture.Dump();
        EXPECT_TRUE(capture.Contains(L"Network::JsonMsgCurTime::Deserialize")) << capture.Dump();
    }

    // A text of the right length that does not parse keeps the time the constructor set.
    const JsonMsgCurTime fresh;
    // Only the length decides on rejection: "XXXX/05/01 10:20:30.456" has the required 23
    // characters, so the message is accepted although td cannot be parsed. utc is read
    // independently and still gets its value.
    auto kept = ReadAs<JsonMsgCurTime>(R"({"msg":"cur_time","msg_id":1,"td":"XXXX/05/01 10:20:30.456",)" + utc + "}");
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(fresh.td.year, kept->td.year);
    EXPECT_TRUE(Time(2024, 5, 1, 8, 20, 30, 456) == kept->utc);
}

TEST(JsonMsgCatalogueTest, StateReadsLeniently) {
    // Each case gives a state text and the values it must produce, with 0 for whatever could not
    // be read. In the first case the number 5 is no object but still yields an element {0, 0, 0},
    // so the third object stays at index 2. In the last, "AES" fails on case, gain 2 is not a
    // text, and 1.5 and "9" are not integers, so all of them read as 0.
    struct Case {
        const char* json;
        uint32_t deviceFreq;
        std::vector<std::vector<uint32_t>> inputs;  // select, gain, freq
    } cases[] = {
        {R"({"inputs":[{"select":"aes"},5,{"gain":"+4dBu","freq":44100}],"msg":"state","msg_id":1})",
         0,
         {{1, 0, 0}, {0, 0, 0}, {0, 2, 44100}}},
        {R"({"device_freq":48000.0,"msg":"state","msg_id":1})", 0, {}},
        {R"({"device_freq":"48000","inputs":5,"msg":"state","msg_id":1})", 0, {}},
        {R"({"device_freq":48000,"inputs":[],"msg":"state","msg_id":1})", 48000, {}},
        {R"({"inputs":[{"select":"AES","gain":2,"freq":1.5},{"select":"analog","gain":"-10dBu","freq":"9"},null,[]],"msg":"state","msg_id":1})",
         0,
         {{0, 0, 0}, {2, 1, 0}, {0, 0, 0}, {0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto m = ReadAs<JsonMsgState>(c.json);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(c.deviceFreq, m->device_freq);
        // The sizes must agree before the loop indexes the received list. This also checks that
        // elements which are not objects, such as null or [], were counted.
        ASSERT_EQ(c.inputs.size(), m->inputs.size());
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            EXPECT_EQ(c.inputs[i][0], m->inputs[i].select) << i;
            EXPECT_EQ(c.inputs[i][1], m->inputs[i].gain) << i;
            EXPECT_EQ(c.inputs[i][2], m->inputs[i].freq) << i;
        }
    }
}

TEST(JsonMsgCatalogueTest, ListsStopAtTheFirstBadElement) {
    // Reading ends at the first element that is not a signed 32-bit integer, and what came before
    // is kept. From [1,2,"x",4] the result is {1, 2}: the 4 is lost even though it is valid. The
    // second case stops at 2147483648, one above the largest value. A value that is no array, or
    // no key at all, gives an empty list without rejecting the message.
    struct Case {
        const char* json;
        std::vector<int32_t> freq;
    } cases[] = {
        {R"({"freq":[1,2,"x",4],"msg":"fm_freq","msg_id":1})", {1, 2}},
        {R"({"freq":[-2147483648,2147483647,2147483648,5],"msg":"fm_freq","msg_id":1})", {-2147483647 - 1, 2147483647}},
        {R"({"freq":[1.0],"msg":"fm_freq","msg_id":1})", {}},
        {R"({"freq":"100500","msg":"fm_freq","msg_id":1})", {}},
        {R"({"msg":"fm_freq","msg_id":1})", {}},
        {R"({"freq":[100500,null],"msg":"set_fm_freq","msg_id":1})", {100500}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<JsonMsg> m = Read(c.json);
        ASSERT_NE(nullptr, m) << c.json;
        // The table mixes fm_freq and set_fm_freq, two separate classes, so the cast finds out
        // which one was made. The last branch makes an unexpected class a failure instead of a
        // silent pass.
        if (auto* f = dynamic_cast<JsonMsgFmFreq*>(m.get()))
            EXPECT_EQ(c.freq, f->freq) << c.json;
        else if (auto* s = dynamic_cast<JsonMsgSetFmFreq*>(m.get()))
            EXPECT_EQ(c.freq, s->freq) << c.json;
        else
            ADD_FAILURE() << c.json;
    }

    // A bad list does not affect the others: multipath keeps its 3, the absent snr and the object
    // given for valid end up empty, and rssi and pilot are read in full.
    auto q = ReadAs<JsonMsgFmQuality>(
        R"({"msg":"fm_quality","msg_id":1,"multipath":[3,"x"],"pilot":[1],"rssi":[40,41],"valid":{"a":1}})");
    ASSERT_NE(nullptr, q);
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ((std::vector<int32_t>{40, 41}), q->rssi);
    EXPECT_TRUE(q->snr.empty());
    EXPECT_EQ((std::vector<int32_t>{3}), q->multipath);
    EXPECT_EQ((std::vector<int32_t>{1}), q->pilot);
    EXPECT_TRUE(q->valid.empty());

    // The number after "a" ends psrv, so "b" is not reached. A bare string for text is not taken
    // as a list of one, while the empty strings in time are proper elements and are kept.
    auto rds = ReadAs<JsonMsgRdsData>(R"({"msg":"rds_data","msg_id":1,"psrv":["a",1,"b"],"text":"t","time":["",""]})");
    ASSERT_NE(nullptr, rds);
    EXPECT_EQ((std::vector<std::wstring>{L"a"}), rds->psrv);
    EXPECT_TRUE(rds->text.empty());
    EXPECT_EQ((std::vector<std::wstring>{L"", L""}), rds->time);
}

TEST(JsonMsgCatalogueTest, BypassIsOnOnlyForTheExactText) {
    // The value is raw JSON placed after the key. Anything but the exact string "on" reads as off,
    // including a JSON true and the number 1, and none of these values rejects the message.
    struct Case {
        const char* value;  // null: no key
        bool on;
    } cases[] = {{R"("on")", true}, {R"("ON")", false},  {R"("off")", false}, {"true", false},
                 {"1", false},      {R"("on ")", false}, {nullptr, false}};
    for (const Case& c : cases) {
        // Both messages carry the same key and must follow the same rule, so each value is tried
        // under both names.
        for (const char* name : {"bypass", "set_bypass"}) {
            std::string text = std::string(R"({"msg":")") + name + R"(","msg_id":1)";
            if (c.value != nullptr) text += std::string(R"(,"bypass":)") + c.value;
            text += "}";
            std::unique_ptr<JsonMsg> m = Read(text);
            ASSERT_NE(nullptr, m) << text;
            if (auto* b = dynamic_cast<JsonMsgBypass*>(m.get()))
                EXPECT_EQ(c.on, b->bypass) << text;
            else if (auto* s = dynamic_cast<JsonMsgSetBypass*>(m.get()))
                EXPECT_EQ(c.on, s->bypass) << text;
            else
                ADD_FAILURE() << text;
        }
    }
}

TEST(JsonMsgCatalogueTest, PeerAddressesAreNumericOnly) {
    // "localhost" would resolve; a received name must give an unset address without any lookup.
    auto in = ReadAs<JsonMsgInputs>(
        R"({"inputs":["10.0.0.5:5004","localhost:5004","10.0.0.5",7,"","1.2.3.4:80","10.0.0.256:1"],"msg":"inputs","msg_id":1})");
    ASSERT_NE(nullptr, in);
    // Entries that cannot be read still take up a place, so seven elements give seven addresses
    // and the valid one after them stays at index 5.
    ASSERT_EQ(7u, in->inputs.size());
    EXPECT_EQ(Addr(L"10.0.0.5:5004"), in->inputs[0]);
    // These are a host name, an address without a port, a number, an empty text and an address
    // with the octet 256. An address needs its port to be read, so the short form that writing
    // gives for port 0 comes back unset.
    for (size_t i : {1, 2, 3, 4, 6}) EXPECT_FALSE(in->inputs[i].IsValid()) << i;
    EXPECT_EQ(Addr(L"1.2.3.4:80"), in->inputs[5]);

    auto none = ReadAs<JsonMsgInputs>(R"({"msg":"inputs","msg_id":1})");
    ASSERT_NE(nullptr, none);
    EXPECT_TRUE(none->inputs.empty());

    auto set = ReadAs<JsonMsgSetInputs>(
        R"({"inputs":["","off","10.0.0.5:5004",3,"localhost:5004",null],"msg":"set_inputs","msg_id":1})");
    ASSERT_NE(nullptr, set);
    ASSERT_EQ(6u, set->inputs.size());
    // Any text other than the empty one sets the flag, whether or not it holds an address: "off"
    // and "localhost:5004" both give set without an address. The empty text, the number and null
    // leave the flag clear. Only index 2 ends up with a valid address.
    const bool isSet[] = {false, true, true, false, true, false};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(isSet[i], set->inputs[i].set) << i;
        if (i != 2) {
            EXPECT_FALSE(set->inputs[i].addr.IsValid()) << i;
        }
    }
    EXPECT_EQ(Addr(L"10.0.0.5:5004"), set->inputs[2].addr);
}
