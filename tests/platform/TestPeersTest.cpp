// Tests of the test peers that the socket, connection and device tests stand on: the UDP peer's
// bounded wait (a datagram or a wake ends it, nothing else) and the TCP peers' transfer of more
// than the system buffers hold in one go, with the end of the stream seen by the other side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/TcpPeer.h"
#include "support/UdpPeer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(UdpTestPeer, WaitEndsWithADatagramOrAWakeAndOtherwiseAtItsTimeOut) {
    testsupport::UdpPeer a, b;
    ASSERT_TRUE(a.Bind());
    ASSERT_TRUE(b.Bind());

    // A datagram sent while the other thread waits (or before it starts) ends its wait.
    std::optional<std::string> got;
    sim::Addr from;
    std::thread waiter([&] { got = a.ReceiveWait(60s, &from); });
    ASSERT_TRUE(b.SendTo(a.Local(), "first"));
    waiter.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "first");
    EXPECT_EQ(from, b.Local());

    // A wake ends a long wait early, with nothing; the bound is far below the wait's own time-out.
    const auto start = Clock::now();
    std::thread sleeper([&] { got = a.ReceiveWait(120s); });
    a.Wake();
    sleeper.join();
    EXPECT_FALSE(got);
    EXPECT_LT(Clock::now() - start, 60s);

    // Nothing sent: the wait returns empty after its time-out; datagrams queued meanwhile all arrive.
    EXPECT_FALSE(a.ReceiveWait(20ms));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(b.SendTo(a.Local(), std::to_string(i)));
    EXPECT_EQ(a.ReceiveUntilQuiet(200ms), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(a.Drain(), 0u);
}

TEST(TcpTestPeer, MovesMoreThanTheBuffersHoldAndSeesTheEnd) {
    testsupport::TcpListener listener;
    ASSERT_TRUE(listener.IsOpen());
    testsupport::TcpPeer client;
    ASSERT_TRUE(client.Connect(listener.Port()));
    auto server = listener.Accept();
    ASSERT_TRUE(server);

    // Several megabytes: the sender waits for room again and again while the reader drains.
    std::vector<uint8_t> bytes(8 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    bool sent = false;
    std::thread sender([&] {
        sent = client.SendAll(bytes, 60s);
        client.Close();
    });
    std::vector<uint8_t> got;
    EXPECT_TRUE(server->RecvAll(bytes.size(), got, 60s));
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(got == bytes);
    EXPECT_TRUE(server->SeesEnd());

    // Nobody listens on a closed listener's port any more.
    const uint16_t port = listener.Port();
    listener.Close();
    testsupport::TcpPeer refused;
    EXPECT_FALSE(refused.Connect(port, 10s));
}

}  // namespace
