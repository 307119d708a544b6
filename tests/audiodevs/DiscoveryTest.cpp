// Tests of broadcast discovery: two simulated devices found through the loopback broadcast address and
// by unicast, repeated and extra answers, a raw peer that repeats an answer out of turn, and the
// failures that return at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "audiodevs/KestruneDiscovery.h"
#include "core/StrUtils.h"
#include "ql468-sim/Ql468Sim.h"
#include "sim/SimTestClient.h"
#include "support/LoopbackTraits.h"

namespace {

using namespace std::chrono_literals;
using Kestrune::BroadcastReceiver;
using Kestrune::DeviceInfoEx;

constexpr uint32_t kWindowMs = 1000;

std::wstring TextOf(ErrInfo err) {
    err.SetChecked();
    return err.GetErrStr();
}

Network::SockAddr Loopback(uint16_t port = 0) {
    return Network::SockAddr(L"127.0.0.1", port);
}

Network::SockAddr ToSockAddr(const sim::Addr& a) {
    return Network::SockAddr(Utf8ToWide(a.IpText()).c_str(), a.port);
}

// The answer came from the device's control address: its port, and its IP address where the system
// keeps a loopback alias's source address.
bool SameSender(const Network::SockAddr& got, const sim::Addr& device) {
    if (got.GetPort() != device.port) return false;
    return !testsupport::LoopbackAliasesKeepTheirSource() || got == ToSockAddr(device);
}

std::unique_ptr<sim::Ql468Sim> StartSim(sim::Ql468SimConfig cfg) {
    auto s = std::make_unique<sim::Ql468Sim>(std::move(cfg));
    EXPECT_TRUE(s->Start()) << s->LastError();
    return s;
}

TEST(Discovery, FindsTwoDevicesThroughTheLoopbackBroadcastAddress) {
    sim::Ql468SimConfig a;
    a.unit_id = "SIM468-A";
    a.tuners = 2;
    a.discovery_port = 0;
    auto simA = StartSim(a);
    sim::Ql468SimConfig b;
    b.ip = "127.0.0.2";
    b.unit_id = "SIM468-B";
    b.tuners = 8;
    b.outputs = 3;
    b.discovery_port = simA->DiscoveryPort();
    auto simB = StartSim(b);

    // The entry point of the device layer, with its own 3000 ms window.
    std::vector<DeviceInfoEx> found;
    ErrInfo err = Kestrune::IDevice::FindActiveDevices(
        Loopback(), Network::SockAddr(L"127.255.255.255", simA->DiscoveryPort()), found);
    ASSERT_TRUE(err.IsOk()) << TextOf(err);
    ASSERT_EQ(found.size(), 2u);
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.unit_id < y.unit_id; });
    EXPECT_EQ(found[0].unit_id, L"SIM468-A");
    EXPECT_TRUE(SameSender(found[0].addr, simA->ControlAddr())) << found[0].addr.ToString();
    EXPECT_EQ(found[0].inputs, 2u);
    EXPECT_EQ(found[1].unit_id, L"SIM468-B");
    EXPECT_TRUE(SameSender(found[1].addr, simB->ControlAddr())) << found[1].addr.ToString();
    EXPECT_EQ(found[1].inputs, 8u);
    EXPECT_EQ(found[1].outputs, 3u);
    for (const DeviceInfoEx& d : found) {
        EXPECT_EQ(d.device_freq, 0u);
        EXPECT_EQ(d.hardware, 3u);
        EXPECT_EQ(d.firmware, 17u);
        EXPECT_EQ(d.software, 259u);
        EXPECT_EQ(d.audio_protocol, 2u);
        EXPECT_EQ(d.control_protocol, 4u);
    }
    EXPECT_EQ(found[0].rtp_port, simA->RtpPort());
    EXPECT_TRUE(simA->Received("dev_find").at(0).via_broadcast);
    EXPECT_TRUE(simB->Received("dev_find").at(0).via_broadcast);
}

TEST(Discovery, FindsEachDeviceByUnicast) {
    sim::Ql468SimConfig a;
    a.unit_id = "SIM468-A";
    auto simA = StartSim(a);
    sim::Ql468SimConfig b;
    b.ip = "127.0.0.2";
    b.unit_id = "SIM468-B";
    auto simB = StartSim(b);

    for (auto* s : {simA.get(), simB.get()}) {
        BroadcastReceiver receiver(kWindowMs);
        std::vector<DeviceInfoEx> found;
        ErrInfo err = receiver.FindActiveDevices(Loopback(), ToSockAddr(s->ControlAddr()), found);
        ASSERT_TRUE(err.IsOk()) << TextOf(err);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].unit_id, Utf8ToWide(s->Config().unit_id));
        EXPECT_TRUE(SameSender(found[0].addr, s->ControlAddr())) << found[0].addr.ToString();
    }
}

TEST(Discovery, TwoAnswersGiveTwoRecordsAndAnExactRepeatOne) {
    sim::Ql468SimConfig cfg;
    cfg.dev_find_answers = 2;
    cfg.dev_find_duplicate = true;  // every answer's datagram twice
    auto s = StartSim(cfg);
    BroadcastReceiver receiver(kWindowMs);
    std::vector<DeviceInfoEx> found;
    ASSERT_TRUE(receiver.FindActiveDevices(Loopback(), ToSockAddr(s->ControlAddr()), found).IsOk());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].unit_id, found[1].unit_id);
    EXPECT_EQ(found[0].addr, found[1].addr);
}

// A hand-written peer: answers "dev_find" with two "dev_info" messages, something else, and then the
// first answer once more, out of turn, as a device does when its acknowledgement was lost.
TEST(Discovery, ARepeatOutOfTurnIsDroppedAndOtherMessagesIgnored) {
    simtest::Client peer("127.0.0.1");
    ASSERT_TRUE(peer.Ok());
    std::thread device([&] {
        auto find = peer.Recv(5s);
        if (!find || find->Name() != "dev_find") return;
        auto info = [](const char* id) {
            return std::string(
                       "\"audio_protocol\":1,\"control_protocol\":1,\"firmware\":2,\"hardware\":1,\"inputs\":2,"
                       "\"outputs\":2,\"rtp_port\":6000,\"software\":5,\"unit_id\":\"") +
                   id + "\",\"unit_type\":\"QL468\"";
        };
        peer.Send(find->from, "dev_info", 501, info("P-1"));
        peer.Send(find->from, "dev_info", 502, info("P-2"));
        peer.Send(find->from, "state", 503, "\"device_freq\":48000");
        peer.Send(find->from, "dev_info", 501, info("P-1"));
        peer.Collect(300ms, false);  // the acknowledgements
    });
    BroadcastReceiver receiver(kWindowMs);
    std::vector<DeviceInfoEx> found;
    ErrInfo err = receiver.FindActiveDevices(Loopback(), ToSockAddr(peer.Local()), found);
    device.join();
    ASSERT_TRUE(err.IsOk()) << TextOf(err);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].unit_id, L"P-1");
    EXPECT_EQ(found[1].unit_id, L"P-2");
    EXPECT_EQ(found[1].rtp_port, 6000u);
}

TEST(Discovery, NobodyAnsweringIsSuccessWithAnEmptyList) {
    simtest::Client quiet("127.0.0.1");
    ASSERT_TRUE(quiet.Ok());
    BroadcastReceiver receiver(200);
    std::vector<DeviceInfoEx> found(3);
    ASSERT_TRUE(receiver.FindActiveDevices(Loopback(), ToSockAddr(quiet.Local()), found).IsOk());
    EXPECT_TRUE(found.empty());
}

// These return at once; a window of a minute would show if they waited.
TEST(Discovery, FailuresReturnAtOnce) {
    const uint32_t longWindow = 60000;
    std::vector<DeviceInfoEx> found;
    {
        BroadcastReceiver receiver(longWindow);
        EXPECT_EQ(TextOf(receiver.FindActiveDevices(Network::SockAddr(), Loopback(15001), found)),
                  L"Invalid host address");
    }
    // An address of no local interface cannot be bound (where the system refuses such a bind).
    if (testsupport::ForeignAddressBindFails()) {
        BroadcastReceiver receiver(longWindow);
        ErrInfo err = receiver.FindActiveDevices(Network::SockAddr(L"192.0.2.1", 0), Loopback(15001), found);
        EXPECT_FALSE(err.IsOk());
        err.SetChecked();
    }
    {
        // A port in use cannot be bound either.
        simtest::Client holder("127.0.0.1");
        ASSERT_TRUE(holder.Ok());
        BroadcastReceiver receiver(longWindow);
        ErrInfo err = receiver.FindActiveDevices(ToSockAddr(holder.Local()), Loopback(15001), found);
        EXPECT_FALSE(err.IsOk());
        err.SetChecked();
    }
    {
        BroadcastReceiver receiver(longWindow);
        EXPECT_EQ(TextOf(receiver.FindActiveDevices(Loopback(), Network::SockAddr(), found)), L"Bad send address");
    }
    EXPECT_TRUE(found.empty());
}

}  // namespace
