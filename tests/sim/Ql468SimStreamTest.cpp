// Tests of the simulated Ql468's discovery answers and audio: "dev_find" by broadcast and unicast, RTP
// layout, pacing and sample values per rate and protocol, the stream faults, and recorded play packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "ql468-sim/Ql468Sim.h"
#include "sim/SimTestClient.h"
#include "support/LoopbackTraits.h"

namespace {

using namespace std::chrono_literals;
using sim::Addr;
using sim::Ql468Sim;
using sim::Ql468SimConfig;
using simtest::Client;
using simtest::Received;
using testsupport::UdpPeer;

std::vector<Received> DevInfos(const std::vector<Received>& rs) {
    std::vector<Received> out;
    for (const auto& r : rs)
        if (r.Name() == "dev_info") out.push_back(r);
    return out;
}

TEST(SimDiscovery, BroadcastReachesEveryDeviceAndAnswersComeFromControlPorts) {
    Ql468SimConfig a;
    a.discovery_port = 0;
    a.unit_id = "SIM-A";
    Ql468Sim simA(a);
    ASSERT_TRUE(simA.Start()) << simA.LastError();
    Ql468SimConfig b;
    b.ip = "127.0.0.2";
    b.discovery_port = simA.DiscoveryPort();
    b.unit_id = "SIM-B";
    Ql468Sim simB(b);
    ASSERT_TRUE(simB.Start()) << simB.LastError();

    Client host;
    ASSERT_TRUE(host.Send(Addr{*sim::ParseIp("127.255.255.255"), simA.DiscoveryPort()}, "dev_find", 1));
    auto infos = DevInfos(host.Collect(400ms, /*ackAll=*/true));
    std::map<Addr, std::string> found;
    for (const auto& r : infos) found[r.from] = r.msg->json.Find("unit_id")->text;
    ASSERT_EQ(found.size(), 2u);
    for (const auto& [from, unit] : found) {
        const Ql468Sim& sim = unit == "SIM-A" ? simA : simB;
        EXPECT_TRUE(testsupport::SameLoopbackSender(from, sim.ControlAddr())) << unit << " from " << from.ToString();
    }
    std::set<std::string> units;
    for (const auto& [from, unit] : found) units.insert(unit);
    EXPECT_EQ(units, (std::set<std::string>{"SIM-A", "SIM-B"}));
    ASSERT_EQ(simA.Received("dev_find").size(), 1u);
    EXPECT_TRUE(simA.Received("dev_find")[0].via_broadcast);
    EXPECT_EQ(simB.CountReceived("dev_find"), 1u);
    // The answer was acknowledged as it arrived (so it is not repeated): the device takes the ack.
    EXPECT_TRUE(simA.WaitFor([&] { return simA.Counters().acks_received == 1; }, 3s));
}

TEST(SimDiscovery, UnicastFindWithSeveralAndRepeatedAnswers) {
    Ql468SimConfig c;
    c.dev_find_answers = 2;
    c.dev_find_duplicate = true;
    Ql468Sim s(c);
    ASSERT_TRUE(s.Start()) << s.LastError();
    Client host;
    host.Send(s.ControlAddr(), "dev_find", 7);
    auto infos = DevInfos(host.Collect(400ms, true));
    ASSERT_EQ(infos.size(), 4u);  // two answers, each datagram twice
    std::vector<uint32_t> ids;
    for (const auto& r : infos) ids.push_back(r.msg->msg_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[2], ids[3]);
    EXPECT_NE(ids[0], ids[2]);

    s.UpdateConfig([](Ql468SimConfig& cfg) { cfg.dev_find_answers = 0; });
    host.Send(s.ControlAddr(), "dev_find", 8);
    EXPECT_EQ(simtest::Names(host.Collect(300ms, true)), std::vector<std::string>{"ack"});
}

// A host side of the audio: one receive socket per tuner and the control client.
class SimStream : public ::testing::Test {
protected:
    void Begin() {
        sim_ = std::make_unique<Ql468Sim>(cfg_);
        ASSERT_TRUE(sim_->Start()) << sim_->LastError();
        sinks_.clear();
        for (uint32_t t = 0; t < cfg_.tuners; ++t) {
            sinks_.push_back(std::make_unique<UdpPeer>());
            ASSERT_TRUE(sinks_.back()->Bind());
        }
    }
    // Sends "set_inputs" and waits for its ack.
    void SetInputs(const std::vector<std::string>& entries) {
        std::string list;
        for (const auto& e : entries) list += (list.empty() ? "\"" : ",\"") + e + "\"";
        client_.Send(sim_->ControlAddr(), "set_inputs", ++id_, "\"inputs\":[" + list + "]");
        auto ack = client_.Recv(3s);
        ASSERT_TRUE(ack && ack->msg && ack->msg->ack_msg_id == id_);
    }
    std::vector<std::string> AllSinks() const {
        std::vector<std::string> out;
        for (const auto& s : sinks_) out.push_back(s->Local().ToString());
        return out;
    }
    std::vector<std::string> ReadPackets(const std::unique_ptr<UdpPeer>& s, size_t n,
                                         std::chrono::milliseconds wait = 3s) {
        return s->ReceiveUntilQuiet(wait, n);
    }
    // Checks one packet against what block `offset` (sequence offset, jumps included) must hold.
    void ExpectPacket(const std::string& p, uint8_t byte1, uint32_t tuner, uint64_t offset) {
        sim::RtpHeaderView h;
        ASSERT_TRUE(sim::ReadRtpHeader(p, h));
        ASSERT_EQ(p.size(), 1164u);
        EXPECT_EQ(static_cast<uint8_t>(p[0]), 0x80);
        EXPECT_EQ(static_cast<uint8_t>(p[1]), byte1);
        EXPECT_EQ(h.seq, static_cast<uint16_t>(cfg_.rtp.first_seq + offset));
        EXPECT_EQ(h.timestamp, static_cast<uint32_t>(cfg_.rtp.first_ts + offset * 192));
        EXPECT_EQ(h.ssrc, 0u);
        int mismatches = 0;
        for (uint32_t f = 0; f < 192; ++f)
            for (uint32_t c = 0; c < 2; ++c)
                mismatches += sim::ReadSample24(p, f, c) != sim::SampleValue(tuner, c, offset * 192 + f);
        EXPECT_EQ(mismatches, 0) << "tuner " << tuner << " offset " << offset;
    }

    Ql468SimConfig cfg_;
    std::unique_ptr<Ql468Sim> sim_;
    std::vector<std::unique_ptr<UdpPeer>> sinks_;
    Client client_;
    uint32_t id_ = 0;
};

TEST_F(SimStream, LayoutPacingAndSamplesPerRateAndProtocol) {
    struct Case {
        uint32_t rate, protocol;
        uint8_t byte1;  // 0xC8 and 0xCA read as marker 1 with the legacy types 72 and 74
    };
    for (const Case& c : {Case{48000, 2, 100}, Case{48000, 1, 0xC8}, Case{44100, 2, 101}, Case{44100, 1, 0xCA}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, protocol " + std::to_string(c.protocol));
        cfg_.tuners = 2;
        cfg_.sample_rate = c.rate;
        cfg_.audio_protocol = c.protocol;
        Begin();
        auto t0 = std::chrono::steady_clock::now();
        SetInputs(AllSinks());
        constexpr size_t kBlocks = 25;
        std::vector<std::string> got[2];
        Addr from;
        for (uint32_t t = 0; t < 2; ++t) got[t] = ReadPackets(sinks_[t], kBlocks);
        // The last block goes out no earlier than its deadline, kBlocks - 1 periods after the start.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(24 * 192 * 1000000ull / c.rate));
        for (uint32_t t = 0; t < 2; ++t) {
            ASSERT_EQ(got[t].size(), kBlocks);
            for (size_t i = 0; i < kBlocks; ++i) ExpectPacket(got[t][i], c.byte1, t, i);
        }
        EXPECT_EQ(sim_->StreamTargets(), AllSinks());

        // The packets come from the device's address; "get_inputs" reports the streams.
        auto more = sinks_[0]->ReceiveWait(3s, &from);
        ASSERT_TRUE(more);
        EXPECT_EQ(from.ip, sim_->ControlAddr().ip);
        client_.Send(sim_->ControlAddr(), "get_inputs", ++id_);
        auto ack = client_.Recv(3s);
        auto reply = client_.Recv(3s);
        ASSERT_TRUE(ack && reply && reply->msg);
        client_.Ack(reply->from, reply->msg->msg_id);
        EXPECT_EQ(reply->Text(), R"({"inputs":[")" + AllSinks()[0] + R"(",")" + AllSinks()[1] +
                                     R"("],"msg":"inputs","msg_id":70003})");

        SetInputs({"off", "off"});
        ASSERT_TRUE(sim_->WaitFor([&] { return !sim_->IsStreaming(); }, 3s));
        // A block is counted once its packets have gone out: the count reaching the blocks made (fixed
        // once the targets are off) shows that the block under way at the switch has been sent.
        const uint64_t made = sim_->NextFrameIndex() / sim::kFramesPerPacket;
        ASSERT_TRUE(sim_->WaitFor([&] { return sim_->Counters().rtp_blocks == made; }, 3s));
        for (auto& s : sinks_) ReadPackets(s, 1000, 150ms);  // read what was sent
        for (auto& s : sinks_) EXPECT_FALSE(s->ReceiveWait(100ms)) << "still streaming";
        EXPECT_EQ(sim_->Counters().rtp_blocks, made);
        sim_->Stop();
    }
}

TEST_F(SimStream, DropDuplicateWrapAndJump) {
    cfg_.tuners = 2;
    cfg_.rtp.first_seq = 65533;
    cfg_.rtp.drop = {{0, 2}};
    cfg_.rtp.duplicate = {{1, 3}};
    cfg_.rtp.jump_at_block = 6;
    cfg_.rtp.jump_packets = 350;  // moves the frame index past 65536, where samples turn negative
    cfg_.rtp.max_blocks = 10;
    Begin();
    SetInputs(AllSinks());
    // Every block is sent, and so in the sinks' sockets, before they are read: a pause of the
    // streaming thread on a busy machine cannot pass for the end of the stream.
    ASSERT_TRUE(sim_->WaitFor([&] { return sim_->Counters().rtp_blocks == 10; }, 10s));
    auto t0 = ReadPackets(sinks_[0], 100, 400ms);
    auto t1 = ReadPackets(sinks_[1], 100, 400ms);
    auto offset = [](uint64_t block) { return block + (block >= 6 ? 350 : 0); };
    std::vector<uint64_t> blocks0 = {0, 1, 3, 4, 5, 6, 7, 8, 9};
    std::vector<uint64_t> blocks1 = {0, 1, 2, 3, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(t0.size(), blocks0.size());
    ASSERT_EQ(t1.size(), blocks1.size());
    for (size_t i = 0; i < blocks0.size(); ++i) ExpectPacket(t0[i], 100, 0, offset(blocks0[i]));
    for (size_t i = 0; i < blocks1.size(); ++i) ExpectPacket(t1[i], 100, 1, offset(blocks1[i]));
    sim::RtpHeaderView h;
    ASSERT_TRUE(sim::ReadRtpHeader(t1[3], h));
    EXPECT_EQ(h.seq, 0);  // 65533, 65534, 65535, 0
    EXPECT_LT(sim::ReadSample24(t1.back(), 0, 0), 0);
    EXPECT_EQ(t1[3], t1[4]);
    auto c = sim_->Counters();
    EXPECT_EQ(c.rtp_blocks, 10u);
    EXPECT_EQ(c.rtp_packets, 20u);
}

TEST_F(SimStream, SetInputsTakesOnlyNumericLoopbackAddresses) {
    cfg_.tuners = 3;
    Begin();
    SetInputs({"10.0.0.5:5004", "localhost:5000", "", "127.0.0.1:5000"});  // the fourth has no tuner
    EXPECT_EQ(sim_->StreamTargets(), (std::vector<std::string>{"", "", ""}));
    EXPECT_FALSE(sim_->IsStreaming());
    EXPECT_EQ(sim_->Counters().refused_targets, 2u);
}

TEST_F(SimStream, RecordsThePlayPackets) {
    cfg_.tuners = 0;
    cfg_.outputs = 2;
    Begin();
    Addr play0{sim_->ControlAddr().ip, sim_->RtpPort()};
    Addr play1{play0.ip, static_cast<uint16_t>(play0.port + 2)};
    UdpPeer host;
    ASSERT_TRUE(host.Bind());
    host.SendTo(play0, sim::BuildRtpPacket(100, 7, 1920, 0, 0));
    host.SendTo(play1, sim::BuildRtpPacket(72, 8, 2112, 1, 0));
    host.SendTo(play0, "short");
    ASSERT_TRUE(sim_->WaitFor([&] { return sim_->Counters().play_packets == 3; }, 3s));
    auto played = sim_->PlayPackets();
    ASSERT_EQ(played.size(), 2u);
    std::sort(played.begin(), played.end(), [](const auto& a, const auto& b) { return a.channel < b.channel; });
    EXPECT_EQ(played[0].header.seq, 7);
    EXPECT_EQ(played[0].header.payload_type, 100);
    EXPECT_EQ(played[1].channel, 1u);
    EXPECT_EQ(played[1].header.timestamp, 2112u);
    EXPECT_EQ(played[1].header.payload_type, 72);
    EXPECT_TRUE(played[1].header.marker);
    EXPECT_EQ(played[1].from, host.Local());
    EXPECT_EQ(sim_->Counters().bad_play_packets, 1u);
}

}  // namespace
