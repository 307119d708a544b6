// Tests of Network::SockAddr (layout, set and resolve, numeric peer texts, compare, text forms),
// Network::Packet and the big-endian 16-bit accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log/DebugLog.h"
#include "net/SockAddr.h"
#include "platform/Socket.h"
#include "support/LogCapture.h"

using Network::Packet;
using Network::SockAddr;

namespace {

// Gives a byte view into the address itself, not a copy, so it is usable only while the SockAddr
// lives. The tests read bytes 0-1 as the family, 2-3 as the port, 4-7 as the address and 8-15 as
// the trailing bytes.
const uint8_t* Bytes(const SockAddr& a) {
    return static_cast<const uint8_t*>(a.GetSockaddr());
}

}  // namespace

TEST(SockAddrTest, ClearedAddressHasTheSocketLayoutWithTheUnsetMarker) {
    SockAddr a;
    const uint8_t expected[16] = {0, 0, 0, 0, 0x00, 0xFF, 0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    uint16_t family = 2;
    uint8_t want[16];
    // The table is constant, so it is copied and only the family bytes are laid over it; the port
    // and the trailing bytes stay zero.
    std::memcpy(want, expected, 16);
    std::memcpy(want, &family, 2);  // the family is in host order
    EXPECT_EQ(0, std::memcmp(Bytes(a), want, 16));
    EXPECT_FALSE(a.IsValid());
    EXPECT_FALSE(a.IsValidWithPort());
    EXPECT_EQ(L"0.255.255.0", a.ToString());
    EXPECT_EQ(0x00FFFF00u, a.GetAddr());  // the marker reads the same in either byte order
}

TEST(SockAddrTest, SetStoresAddressAndPortInNetworkOrder) {
    SockAddr a;
    ASSERT_TRUE(a.Set(L"10.1.2.3", 5000));
    const uint8_t* b = Bytes(a);
    EXPECT_EQ(0x13, b[2]);  // 5000 = 0x1388, big-endian
    EXPECT_EQ(0x88, b[3]);
    EXPECT_EQ(10, b[4]);
    EXPECT_EQ(1, b[5]);
    EXPECT_EQ(2, b[6]);
    EXPECT_EQ(3, b[7]);
    // The last eight bytes of the socket layout carry nothing and must stay zero after a Set.
    for (int i = 8; i < 16; ++i) EXPECT_EQ(0, b[i]);
    EXPECT_EQ(5000, a.GetPort());
    EXPECT_TRUE(a.IsValidWithPort());
    EXPECT_EQ(L"10.1.2.3:5000", a.ToString());
    EXPECT_EQ(L"10.1.2.3", a.AddrToString());
    uint32_t raw = a.GetAddr();
    EXPECT_EQ(0, std::memcmp(&raw, b + 4, 4));  // the bytes as stored
}

// A zero port counts as "no port": the address is usable, IsValidWithPort refuses it, and ToString
// leaves out the colon and the number.
TEST(SockAddrTest, PortZeroIsValidButNotValidWithPort) {
    SockAddr a;
    EXPECT_TRUE(a.Set(L"10.1.2.3", 0));
    EXPECT_TRUE(a.IsValid());
    EXPECT_FALSE(a.IsValidWithPort());
    EXPECT_EQ(L"10.1.2.3", a.ToString());

    EXPECT_TRUE(a.Set(std::wstring(L"0.0.0.0"), 0));  // the wildcard is a valid address
    EXPECT_TRUE(a.IsValid());
}

TEST(SockAddrTest, ResolvesHostNames) {
    SockAddr a(L"localhost", 15001);
    ASSERT_TRUE(a.IsValid());
    // Only the first octet is checked, because the whole 127.x.x.x block is loopback and the
    // system decides which address the name gets.
    EXPECT_EQ(127, Bytes(a)[4]);
    EXPECT_EQ(15001, a.GetPort());
}

TEST(SockAddrTest, HostPortTexts) {
    struct Case {
        const wchar_t* text;
        bool ok;
        const wchar_t* shown;
    };
    // Each row gives the input, the result of Set and the text of the address afterwards. The port
    // is cut to its low 16 bits, so 70000 - 65536 = 4464 and -1 becomes 65535; a port with no
    // digits counts as 0. A missing colon or host fails the whole text.
    const Case cases[] = {
        {L"10.1.2.3:5000", true, L"10.1.2.3:5000"},
        {L"10.1.2.3:70000", true, L"10.1.2.3:4464"},  // cut to 16 bits
        {L"10.1.2.3:", true, L"10.1.2.3"},
        {L"10.1.2.3:abc", true, L"10.1.2.3"},
        {L"10.1.2.3: +12x", true, L"10.1.2.3:12"},
        {L"10.1.2.3:-1", true, L"10.1.2.3:65535"},
        {L"10.1.2.3", false, L"0.255.255.0"},  // no colon
        {L":5000", false, L"0.255.255.0"},     // no host
        {L"", false, L"0.255.255.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(std::wstring(c.text)));
        SockAddr a;
        // The address starts out valid so that a failed Set has to clear it; on a fresh object,
        // one that left the old value in place would pass unnoticed.
        ASSERT_TRUE(a.Set(L"1.1.1.1", 1));
        EXPECT_EQ(c.ok, a.Set(c.text));
        EXPECT_EQ(c.shown, a.ToString());
        // The constructor has no result to return, so it must end in the same state as Set, which
        // for a refused text is the cleared address.
        SockAddr b(c.text);
        EXPECT_EQ(a, b);
        SockAddr s;
        EXPECT_EQ(c.ok, s.Set(std::wstring(c.text)));
    }
    SockAddr n;
    // The cast names the pointer overload rather than the std::wstring one. A null text is refused
    // with false.
    EXPECT_FALSE(n.Set(static_cast<const wchar_t*>(nullptr)));
    EXPECT_FALSE(n.Set(nullptr, 5));
}

TEST(SockAddrTest, UnresolvableHostLeavesAddressClearedAndLogsOnce) {
    testsupport::LogCapture capture;
    ASSERT_TRUE(capture.Log());
    SockAddr a;
    ASSERT_TRUE(a.Set(L"10.1.2.3", 7));
    // The .invalid domain is reserved and has no hosts, so the lookup fails on any network.
    EXPECT_FALSE(a.Set(L"no-such-host.invalid", 5000));
    EXPECT_FALSE(a.IsValid());
    // Comparing with a fresh object covers the port too: neither the old 7 nor the new 5000 may
    // remain.
    EXPECT_EQ(SockAddr(), a);
    auto records = capture.Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_NE(std::wstring::npos, records[0].find(L"Can not resolve host name 'no-such-host.invalid'"));
    EXPECT_NE(std::wstring::npos, records[0].find(L"Method=Network::SockAddr::Set"));

    // Texts refused before any lookup leave no line.
    EXPECT_FALSE(a.Set(L"10.1.2.3"));
    EXPECT_FALSE(a.Set(L":5000"));
    EXPECT_FALSE(a.Set(L"", 1));
    // SetNumeric refuses the same host name without a lookup, so it adds no log line where Set
    // added one.
    EXPECT_FALSE(a.SetNumeric(L"no-such-host.invalid:5000"));
    EXPECT_EQ(1u, capture.Records().size());

    // A name with non-ASCII letters, and one that has no UTF-8 form at all.
    EXPECT_FALSE(a.Set(L"bad\x00E9host.invalid", 5000));
    // One record comes from the first failed lookup and one from the accented name.
    size_t expectedRecords = 2;
    if constexpr (sizeof(wchar_t) == 4) {  // only 32-bit units can hold a value with no UTF-8 form
        // 0x110000 is one past the last Unicode code point, 0x10FFFF. The failure to convert it is
        // logged like a failed lookup, which makes three records.
        EXPECT_FALSE(a.Set(std::wstring(1, static_cast<wchar_t>(0x110000)), 5000));
        expectedRecords = 3;
    }
    EXPECT_FALSE(a.IsValid());
    EXPECT_EQ(expectedRecords, capture.Records().size());
}

TEST(SockAddrTest, NumericPeerTextsNeverResolve) {
    struct Case {
        const wchar_t* text;
        bool ok;
        const wchar_t* shown;
    };
    // The host must be exactly four decimal octets of 0 to 255, with no leading zeros, spaces or
    // short forms such as 127.1. The port part follows the same rules as in Set: empty gives 0 and
    // 70000 gives 4464.
    const Case cases[] = {
        {L"192.168.1.10:5002", true, L"192.168.1.10:5002"},
        {L"0.0.0.0:1", true, L"0.0.0.0:1"},
        {L"255.255.255.255:65535", true, L"255.255.255.255:65535"},
        {L"10.1.2.3:", true, L"10.1.2.3"},
        {L"10.1.2.3:70000", true, L"10.1.2.3:4464"},
        {L"localhost:5000", false, L"0.255.255.0"},  // names are refused, not looked up
        {L"10.1.2.3", false, L"0.255.255.0"},
        {L"10.1.2:5", false, L"0.255.255.0"},
        {L"10.1.2.3.4:5", false, L"0.255.255.0"},
        {L"10.1.2.256:5", false, L"0.255.255.0"},
        {L"10.01.2.3:5", false, L"0.255.255.0"},
        {L"10.1.2.1000:5", false, L"0.255.255.0"},
        {L" 10.1.2.3:5", false, L"0.255.255.0"},
        {L"10..2.3:5", false, L"0.255.255.0"},
        {L"127.1:5", false, L"0.255.255.0"},
        {L":5", false, L"0.255.255.0"},
        {L"", false, L"0.255.255.0"},
        {L"0.255.255.0:5", false, L"0.255.255.0"},  // the unset marker itself stays unset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(std::wstring(c.text)));
        SockAddr a;
        ASSERT_TRUE(a.Set(L"1.1.1.1", 1));
        EXPECT_EQ(c.ok, a.SetNumeric(c.text));
        EXPECT_EQ(c.shown, a.ToString());
    }
}

TEST(SockAddrTest, EqualityIgnoresTrailingBytes) {
    SockAddr a(L"10.1.2.3", 5000);
    SockAddr b = a;
    // Byte 12 lies in the trailing part, past the port and the address, which are what equality
    // compares.
    static_cast<uint8_t*>(b.GetSockaddr())[12] = 0x55;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_NE(a, SockAddr(L"10.1.2.3", 5001));
    EXPECT_NE(a, SockAddr(L"10.1.2.4", 5000));
}

TEST(SockAddrTest, OrderWeighsTheLastOctetMost) {
    SockAddr a(L"2.0.0.1", 9);
    SockAddr b(L"1.0.0.2", 1);
    EXPECT_TRUE(a < b);  // 1 in the last octet is less than 2, whatever the first octet
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(SockAddr(L"1.0.0.2", 1) < SockAddr(L"1.0.0.2", 2));
    // std::map needs a strict order, in which no key is less than itself.
    EXPECT_FALSE(a < a);
    std::map<SockAddr, int> m;
    m[a] = 1;
    m[b] = 2;
    // A separately built but equal key must find the existing entry, so the value changes from 1
    // to 3 and the size stays 2.
    m[SockAddr(L"2.0.0.1", 9)] = 3;
    EXPECT_EQ(2u, m.size());
    EXPECT_EQ(3, m[a]);
}

TEST(SockAddrTest, InitWinSockSucceeds) {
    EXPECT_TRUE(Network::InitWinSock());
}

TEST(SockAddrTest, LastSockErrorIsTheFailedCallsCodeOnItsOwnThread) {
    // Two sockets on one port: the second bind fails with the system's code.
    plat::SocketHandle first = plat::kInvalidSocket, second = plat::kInvalidSocket;
    ASSERT_EQ(plat::UdpSocketCreate(first), 0u);
    ASSERT_EQ(plat::UdpSocketCreate(second), 0u);
    // Port 0 lets the system pick a free port, so the test doesn't depend on a fixed one.
    SockAddr local(L"127.0.0.1", 0);
    ASSERT_EQ(plat::SocketBind(first, local.GetSockaddr()), 0u);
    // Overwrites local with the address really bound, port included; without this the second bind
    // would ask for port 0 again and succeed.
    ASSERT_EQ(plat::SocketLocalAddr(first, local.GetSockaddr()), 0u);
    const unsigned rc = plat::SocketBind(second, local.GetSockaddr());
    EXPECT_NE(rc, 0u);
    EXPECT_EQ(Network::GetLastSockError(), static_cast<int>(rc));
    // Another thread has a code of its own.
    int other = -1;
    // The new thread has made no socket call, so it must read 0 and not the code of the failed
    // bind. The join comes before other is read.
    std::thread([&] { other = Network::GetLastSockError(); }).join();
    EXPECT_EQ(other, 0);
    plat::SocketClose(first);
    plat::SocketClose(second);
}

// Create only sets room aside: the packet is empty until Resize, which fills the new bytes with
// zero. Reserve may grow the room but leaves the size alone.
TEST(PacketTest, CapacityIsNotSize) {
    auto p = Packet::Create(1472);
    EXPECT_EQ(0u, p->Size());
    EXPECT_GE(p->Capacity(), 1472u);
    p->Resize(10);
    ASSERT_EQ(10u, p->Size());
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(0, p->Data()[i]);
    p->Reserve(5000);
    EXPECT_GE(p->Capacity(), 5000u);
    EXPECT_EQ(10u, p->Size());
}

TEST(PacketTest, ResizeZeroesBytesAddedAfterShrinking) {
    Packet p(4);
    p.Resize(4);
    std::memset(p.Data(), 0xAB, 4);
    p.Resize(2);
    // Shrinking may leave the old 0xAB bytes in the buffer, so growing again must zero bytes 2 and
    // 3, while byte 1 was never removed and keeps its value.
    p.Resize(4);
    EXPECT_EQ(0xAB, p.Data()[1]);
    EXPECT_EQ(0, p.Data()[2]);
    EXPECT_EQ(0, p.Data()[3]);
}

TEST(PacketTest, RemoveFront) {
    // The counts lie on both sides of the size of 10. Removing more than there is empties the
    // packet, and SIZE_MAX shows up any sum of offset and count that wraps round.
    for (size_t n : {size_t{0}, size_t{3}, size_t{9}, size_t{10}, size_t{11}, SIZE_MAX}) {
        SCOPED_TRACE(n);
        Packet p(10);
        p.Resize(10);
        // Each byte holds its own index, so after removing 3 bytes the 7 left must start with the
        // value 3.
        for (size_t i = 0; i < 10; ++i) p.Data()[i] = static_cast<uint8_t>(i);
        p.RemoveFront(n);
        size_t left = n >= 10 ? 0 : 10 - n;
        ASSERT_EQ(left, p.Size());
        for (size_t i = 0; i < left; ++i) EXPECT_EQ(n + i, p.Data()[i]);
    }
}

TEST(PacketTest, DeletedThroughOwningPointers) {
    // This form of initialization compiles only from a smart pointer, so ownership moves from the
    // result of Create into the shared_ptr, which deletes the packet at the end of the test.
    std::shared_ptr<Packet> shared = Packet::Create(8);
    shared->Resize(8);
    EXPECT_EQ(8u, shared->Size());
}

TEST(BigEndianTest, ReadAndWrite16) {
    uint8_t b[2];
    Network::WriteBE16(b, 0x1234);
    EXPECT_EQ(0x12, b[0]);
    EXPECT_EQ(0x34, b[1]);
    EXPECT_EQ(0x1234, Network::ReadBE16(b));
    // A high byte with its top bit set must not be sign-extended: 0xFF and 0x01 give 0xFF01.
    const uint8_t hi[2] = {0xFF, 0x01};
    EXPECT_EQ(0xFF01, Network::ReadBE16(hi));
}
