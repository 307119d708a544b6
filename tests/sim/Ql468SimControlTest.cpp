// Tests of the simulated Ql468's control side through raw loopback sockets: acknowledgements, replies
// byte for byte, duplicates, malformed datagrams, repeats of its own messages and the fault switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "ql468-sim/Ql468Sim.h"
#include "sim/SimTestClient.h"

namespace {

using namespace std::chrono_literals;
using sim::MsgFaults;
using sim::Ql468Sim;
using sim::Ql468SimConfig;
using simtest::Client;
using simtest::Names;
using simtest::Received;

const std::string kZero(1, '\0');

class SimControl : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_.tuners = 2;
        Begin();
    }
    void Begin() {
        sim_ = std::make_unique<Ql468Sim>(cfg_);
        ASSERT_TRUE(sim_->Start()) << sim_->LastError();
        dev_ = sim_->ControlAddr();
        ASSERT_TRUE(client_.Ok());
    }

    // Receives n datagrams (fewer when the wait runs out), acknowledging each message as a host does.
    std::vector<Received> Take(size_t n, bool ack = true) {
        std::vector<Received> out;
        while (out.size() < n) {
            auto r = client_.Recv(3s);
            if (!r) break;
            if (ack && r->msg && r->msg->name != "ack") client_.Ack(r->from, r->msg->msg_id);
            out.push_back(std::move(*r));
        }
        return out;
    }
    // True when nothing arrives for the given time.
    bool Quiet(std::chrono::milliseconds d = 200ms) { return !client_.Recv(d).has_value(); }

    Ql468SimConfig cfg_;
    std::unique_ptr<Ql468Sim> sim_;
    sim::Addr dev_;
    Client client_;
};

TEST_F(SimControl, AcksAndAnswersEveryRequestByteForByte) {
    const std::string rtp = std::to_string(sim_->RtpPort());
    struct Case {
        std::string request;
        std::string reply;  // empty: only an ack
    };
    // Ids: request k is acknowledged with 70001 + 2k and answered with 70002 + 2k.
    const Case cases[] = {
        {"get_dev_info",
         R"({"audio_protocol":2,"control_protocol":4,"firmware":17,"hardware":3,"inputs":2,"msg":"dev_info",)"
         R"("msg_id":70002,"outputs":1,"rtp_port":)" +
             rtp + R"(,"software":259,"unit_id":"SIM468-0001","unit_type":"QL468"})"},
        {"get_state", R"({"device_freq":48000,"msg":"state","msg_id":70004})"},
        {"get_fm_freq", R"({"freq":[87650,87850],"msg":"fm_freq","msg_id":70006})"},
        {"get_fm_quality",
         R"({"msg":"fm_quality","msg_id":70008,"multipath":[300,301],"pilot":[400,401],"rssi":[100,101],)"
         R"("snr":[200,201],"valid":[500,501]})"},
        {"get_rds_data",
         R"({"msg":"rds_data","msg_id":70010,"psrv":["Kanal\"1\/ü","Kanal\"2\/ü"],)"
         R"("text":["Tuner 1: Grüße \"aus\" Köln \/ Ελλάδα — €5 🎵","Tuner 2: Grüße \"aus\" Köln \/ Ελλάδα — €5 🎵"],)"
         R"("time":["2024\/05\/01 00:30 “Zürich” \"+02\"","2024\/05\/01 01:30 “Zürich” \"+02\""]})"},
        {"get_inputs", R"({"inputs":["",""],"msg":"inputs","msg_id":70012})"},
        {"ping", ""},
        {"get_bypass", ""},
    };
    uint32_t hostId = 10, ackId = 70001;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(client_.Send(dev_, c.request, hostId));
        auto got = Take(c.reply.empty() ? 1 : 2);
        ASSERT_EQ(got.size(), c.reply.empty() ? 1u : 2u);
        EXPECT_EQ(got[0].bytes, R"({"ack_msg_id":)" + std::to_string(hostId) + R"(,"msg":"ack","msg_id":)" +
                                    std::to_string(ackId) + "}" + kZero);
        EXPECT_EQ(got[0].from, dev_);
        if (!c.reply.empty()) {
            EXPECT_EQ(got[1].bytes, c.reply + kZero);
        }
        ackId += c.reply.empty() ? 1 : 2;
        ++hostId;
    }
    ASSERT_TRUE(sim_->WaitFor([&] { return sim_->Counters().acks_received == 6; }, 3s));
    auto log = sim_->Received();
    ASSERT_EQ(log.size(), std::size(cases));
    EXPECT_EQ(log[0].name, "get_dev_info");
    EXPECT_EQ(log[0].msg_id, 10u);
    EXPECT_EQ(log[0].from, client_.Local());
    EXPECT_EQ(sim_->Counters().given_up, 0u);
}

TEST_F(SimControl, RecordFaultsShowInReplies) {
    sim_->UpdateConfig([](Ql468SimConfig& c) {
        c.unit_type = "QL196";
        c.unit_id = "";
        c.send_sample_rate = false;
    });
    client_.Send(dev_, "get_dev_info", 1);
    auto info = Take(2);
    ASSERT_EQ(info.size(), 2u);
    const sim::JsonValue& j = info[1].msg->json;
    EXPECT_EQ(j.Find("unit_type")->text, "QL196");
    EXPECT_EQ(j.Find("unit_id")->text, "");
    client_.Send(dev_, "get_state", 2);
    auto state = Take(2);
    ASSERT_EQ(state.size(), 2u);
    EXPECT_EQ(state[1].Text(), R"({"msg":"state","msg_id":70004})");
}

TEST_F(SimControl, SetFmFreqChangesWhatItReports) {
    client_.Send(dev_, "set_fm_freq", 1, R"("freq":[101100,99900,95000])");  // a third value has no tuner
    auto ack = Take(1);
    ASSERT_EQ(Names(ack), std::vector<std::string>{"ack"});
    EXPECT_TRUE(Quiet());  // "set_fm_freq" has no reply of its own
    EXPECT_EQ(sim_->FmFreqs(), (std::vector<int32_t>{101100, 99900}));
    client_.Send(dev_, "get_fm_freq", 2);
    auto got = Take(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].msg->json.Find("freq")->items[0].integer, 101100);
    EXPECT_EQ(got[1].msg->json.Find("freq")->items[1].integer, 99900);
}

TEST_F(SimControl, DuplicateIsAckedAgainButHandledOnce) {
    client_.Send(dev_, "get_state", 5);
    client_.Send(dev_, "get_state", 5);
    auto got = Take(3);
    std::vector<std::string> names = Names(got);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ack", "ack", "state"}));
    EXPECT_TRUE(Quiet());
    EXPECT_EQ(sim_->Counters().duplicates, 1u);
    EXPECT_EQ(sim_->CountReceived("get_state"), 1u);

    // The same id from another address is a new message.
    Client other;
    other.Send(dev_, "get_state", 5);
    ASSERT_TRUE(sim_->WaitForMessage("get_state", 2));
}

TEST_F(SimControl, ALateCopyOfAnOlderRequestIsAckedAgainButNotApplied) {
    client_.Send(dev_, "set_fm_freq", 1, R"("freq":[90000,90200])");
    ASSERT_EQ(Names(Take(1)), std::vector<std::string>{"ack"});
    client_.Send(dev_, "set_fm_freq", 2, R"("freq":[101100,99900])");
    ASSERT_EQ(Names(Take(1)), std::vector<std::string>{"ack"});
    for (uint32_t id = 3; id < 303; ++id) {  // many requests between
        client_.Send(dev_, "get_state", id);
        ASSERT_EQ(Take(2).size(), 2u);
    }
    client_.Send(dev_, "set_fm_freq", 1, R"("freq":[90000,90200])");
    auto ack = Take(1);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].msg->json.Find("ack_msg_id")->integer, 1);
    EXPECT_TRUE(Quiet());
    EXPECT_EQ(sim_->FmFreqs(), (std::vector<int32_t>{101100, 99900}));
    EXPECT_EQ(sim_->Counters().duplicates, 1u);
    EXPECT_EQ(sim_->CountReceived("set_fm_freq"), 2u);

    // Once the hold time has passed, the id is forgotten: a host that counts from 1 again is heard.
    sim_->UpdateConfig([](Ql468SimConfig& c) { c.duplicate_hold_ms = 50; });
    std::this_thread::sleep_for(100ms);
    client_.Send(dev_, "set_fm_freq", 1, R"("freq":[90000,90200])");
    ASSERT_EQ(Names(Take(1)), std::vector<std::string>{"ack"});
    ASSERT_TRUE(sim_->WaitForMessage("set_fm_freq", 3));
    EXPECT_EQ(sim_->FmFreqs(), (std::vector<int32_t>{90000, 90200}));
}

TEST_F(SimControl, OtherSendersNeverMakeItForgetTheHostsMessages) {
    struct Crowd {
        const char* what;
        size_t ports;      // other ports of the host's IP
        uint32_t each;     // messages from each
        const char* name;  // "dev_find" leaves the device serving the host
    };
    // A small memory per sender, so that a crowd larger than it is quick to send; no copy ages out.
    cfg_.duplicate_memory = 500;
    cfg_.duplicate_hold_ms = 600000;
    const Crowd crowds[] = {
        {"more newer messages from another port than it remembers for one sender", 1, 600, "ping"},
        {"one message from more ports than it remembers senders", 20, 1, "dev_find"},
    };
    for (const Crowd& crowd : crowds) {
        SCOPED_TRACE(crowd.what);
        Begin();
        client_.Send(dev_, "set_fm_freq", 1, R"("freq":[90000,90200])");
        ASSERT_EQ(Names(Take(1)), std::vector<std::string>{"ack"});
        client_.Send(dev_, "set_fm_freq", 2, R"("freq":[101100,99900])");
        ASSERT_EQ(Names(Take(1)), std::vector<std::string>{"ack"});
        std::vector<std::unique_ptr<Client>> others;
        for (size_t p = 0; p < crowd.ports; ++p) others.push_back(std::make_unique<Client>());
        // In small batches, each taken before the next, so that none is lost on the way.
        uint64_t accepted = sim_->Counters().accepted;
        for (uint32_t first = 1; first <= crowd.each; first += 64) {
            const uint32_t last = std::min(crowd.each, first + 63);
            for (uint32_t id = first; id <= last; ++id)
                for (auto& other : others) other->Send(dev_, crowd.name, id);
            accepted += uint64_t(last - first + 1) * others.size();
            ASSERT_TRUE(sim_->WaitFor([&] { return sim_->Counters().accepted >= accepted; }, 3s)) << first;
        }
        // A late copy of the host's first request is acked again but not applied: the next request
        // (handled after it) still reads the second one's frequencies.
        client_.Send(dev_, "set_fm_freq", 1, R"("freq":[90000,90200])");
        client_.Send(dev_, "get_fm_freq", 3);
        auto got = Take(3);
        ASSERT_EQ(Names(got), (std::vector<std::string>{"ack", "ack", "fm_freq"}));
        EXPECT_EQ(got[0].msg->json.Find("ack_msg_id")->integer, 1);
        EXPECT_EQ(got[2].msg->json.Find("freq")->items[0].integer, 101100);
        EXPECT_EQ(sim_->Counters().duplicates, 1u);
    }
}

TEST_F(SimControl, MalformedDatagramsAreIgnored) {
    const std::string bad[] = {
        "",
        std::string(1, '\0'),
        "no zero byte",
        R"({"msg":"get_state","msg_id":1)" + kZero,
        R"({"msg":"get_state"})" + kZero,
        R"({"msg":"get_state","msg_id":"1"})" + kZero,
        "\x80\x81" + kZero,
        std::string(2000, '{') + kZero,
        std::string(65000, 'x'),
    };
    for (const auto& b : bad) client_.SendRaw(dev_, b);
    client_.Send(dev_, "get_state", 77);
    auto got = Take(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].msg->ack_msg_id, 77u);  // nothing came back for the bad ones
    auto c = sim_->Counters();
    EXPECT_EQ(c.malformed, std::size(bad));
    EXPECT_EQ(c.accepted, 1u);
    EXPECT_EQ(c.acks_sent, 1u);
}

TEST_F(SimControl, RepeatsItsMessagesUntilAckedAndGivesUp) {
    sim_->UpdateConfig([](Ql468SimConfig& c) { c.repeat_interval_ms = 60; });
    client_.Send(dev_, "get_state", 1);
    auto t0 = std::chrono::steady_clock::now();
    auto got = Take(4, /*ack=*/false);  // the ack, then the reply three times
    ASSERT_EQ(Names(got), (std::vector<std::string>{"ack", "state", "state", "state"}));
    EXPECT_EQ(got[1].bytes, got[3].bytes);                    // a repeat is the same datagram, same id
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 120ms);  // two intervals at least
    ASSERT_TRUE(sim_->WaitFor([&] { return sim_->Counters().given_up == 1; }, 3s));
    EXPECT_EQ(sim_->Counters().repeats, 2u);

    // One message in flight per host: the second reply waits for the ack of the first.
    sim_->UpdateConfig([](Ql468SimConfig& c) { c.repeat_interval_ms = 300; });
    client_.Send(dev_, "get_fm_freq", 2);
    client_.Send(dev_, "get_fm_quality", 3);
    auto first = Take(3, false);
    std::vector<std::string> names = Names(first);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, (std::vector<std::string>{"ack", "ack", "fm_freq"}));
    for (const auto& r : first)
        if (r.Name() == "fm_freq") client_.Ack(dev_, r.msg->msg_id);
    auto second = Take(1);
    ASSERT_EQ(Names(second), std::vector<std::string>{"fm_quality"});
    // Take acknowledged it; once the device has taken that acknowledgement, no repeat follows.
    ASSERT_TRUE(sim_->WaitFor([&] { return sim_->Counters().acks_received == 2; }, 3s));
    EXPECT_TRUE(Quiet(450ms));

    client_.Ack(dev_, 123456);  // matches nothing
    ASSERT_TRUE(sim_->WaitFor([&] { return sim_->Counters().stray_acks == 1; }, 3s));
}

TEST_F(SimControl, FaultSwitchesShapeTheExchange) {
    struct Case {
        const char* label;
        MsgFaults faults;
        std::vector<std::string> expected;  // what arrives for one transmission of "get_state"
    };
    MsgFaults noAck, noReply, replyFirst, ignoreOne, silent;
    noAck.no_ack = true;
    noReply.no_reply = true;
    replyFirst.reply_before_ack = true;
    ignoreOne.ignore_first = 1;
    silent.no_ack = silent.no_reply = true;
    const Case cases[] = {
        {"no ack", noAck, {"state"}},
        {"ack without reply", noReply, {"ack"}},
        {"reply before ack", replyFirst, {"state", "ack"}},
        {"silent", silent, {}},
        {"ignore the first transmission", ignoreOne, {}},
    };
    uint32_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim_->SetFaults("get_state", c.faults);
        client_.Send(dev_, "get_state", ++id);
        auto got = Take(c.expected.size());
        EXPECT_EQ(Names(got), c.expected);
        EXPECT_TRUE(Quiet());
    }
    // The ignored transmission's repeat is handled normally.
    client_.Send(dev_, "get_state", id);
    EXPECT_EQ(Names(Take(2)), (std::vector<std::string>{"ack", "state"}));
    EXPECT_EQ(sim_->Counters().ignored, 1u);

    // "*" covers names without an entry of their own.
    sim_->ClearFaults();
    sim_->SetFaults("*", noReply);
    client_.Send(dev_, "get_fm_freq", 200);
    EXPECT_EQ(Names(Take(1)), std::vector<std::string>{"ack"});
    EXPECT_TRUE(Quiet());
}

TEST_F(SimControl, DelaysAndShortArrays) {
    MsgFaults slow;
    slow.ack_delay_ms = 150;
    slow.reply_delay_ms = 300;
    sim_->SetFaults("get_fm_freq", slow);
    auto t0 = std::chrono::steady_clock::now();
    client_.Send(dev_, "get_fm_freq", 1);
    auto ack = Take(1);
    auto tAck = std::chrono::steady_clock::now();
    auto reply = Take(1);
    auto tReply = std::chrono::steady_clock::now();
    ASSERT_EQ(Names(ack), std::vector<std::string>{"ack"});
    ASSERT_EQ(Names(reply), std::vector<std::string>{"fm_freq"});
    EXPECT_GE(tAck - t0, 150ms);
    EXPECT_GE(tReply - t0, 300ms);

    MsgFaults shortArray;
    shortArray.short_array = true;
    for (const char* name : {"get_fm_freq", "get_fm_quality", "get_rds_data"}) sim_->SetFaults(name, shortArray);
    client_.Send(dev_, "get_fm_freq", 2);
    client_.Send(dev_, "get_fm_quality", 3);
    client_.Send(dev_, "get_rds_data", 4);
    std::vector<Received> replies;
    for (const auto& r : Take(6))
        if (r.Name() != "ack") replies.push_back(r);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].msg->json.Find("freq")->items.size(), 1u);
    EXPECT_EQ(replies[1].msg->json.Find("rssi")->items.size(), 2u);
    EXPECT_EQ(replies[1].msg->json.Find("valid")->items.size(), 1u);  // only the last array is short
    EXPECT_EQ(replies[2].msg->json.Find("psrv")->items.size(), 2u);
    EXPECT_EQ(replies[2].msg->json.Find("time")->items.size(), 1u);
}

TEST_F(SimControl, SendsUnsolicitedMessagesToTheHost) {
    EXPECT_FALSE(sim_->SendToHost("get_time", ""));  // no host yet
    client_.Send(dev_, "get_state", 1);
    ASSERT_EQ(Take(2).size(), 2u);
    ASSERT_TRUE(sim_->SendToHost("dev_info", R"("inputs":8)"));
    auto got = Take(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Text(), R"({"inputs":8,"msg":"dev_info","msg_id":70003})");
    EXPECT_TRUE(Quiet());  // acknowledged by Take
}

TEST(SimStart, RefusesAddressesOffLoopbackAndBusyPorts) {
    for (const char* ip : {"0.0.0.0", "192.0.2.2", "localhost", "127.0.0", ""}) {
        Ql468SimConfig c;
        c.ip = ip;
        Ql468Sim s(c);
        EXPECT_FALSE(s.Start()) << ip;
        EXPECT_FALSE(s.LastError().empty());
        EXPECT_FALSE(s.IsRunning());
    }
    Ql468Sim first;
    ASSERT_TRUE(first.Start()) << first.LastError();
    Ql468SimConfig c;
    c.control_port = first.ControlPort();
    Ql468Sim second(c);
    EXPECT_FALSE(second.Start());
    EXPECT_NE(second.LastError().find("bind"), std::string::npos) << second.LastError();

    // Stop and Start again keep the control port.
    uint16_t port = first.ControlPort();
    first.Stop();
    first.Stop();
    ASSERT_TRUE(first.Start()) << first.LastError();
    EXPECT_EQ(first.ControlPort(), port);
}

}  // namespace
