// Tests of the RTP settings records: the validity test of Network::RtpManagerInfo, channel
// addressing by address and by name, payload-type storage and the extended receive record.
#include <gtest/gtest.h>

#include "rtp/IRtp.h"

using Network::RtpChanInfo;
using Network::RtpManagerInfo;
using Network::RtpRecvChanInfo;
using Network::RtpRecvChanInfoEx;
using Network::RtpSendChanInfo;
using Network::SockAddr;

// Checks the settings records as plain values, with no socket or clock involved. Each test builds
// its records on the stack, changes them through their setters or directly through their fields,
// and reads the result back. The channel tests reuse one record across several calls on purpose,
// so they also show what a later call clears from an earlier one. The order of statements inside
// those tests therefore matters.
TEST(RtpManagerInfoTest, DefaultsOfTheRecords) {
    RtpManagerInfo info;
    // Both zeros make a default record invalid until the caller fills them in, while the buffer
    // defaults already fit together, since delay 5 is below size 9.
    EXPECT_EQ(0u, info.SampleFreq);
    EXPECT_EQ(0u, info.PacketSmplSize);
    EXPECT_EQ(9u, info.RecvBufSize);
    EXPECT_EQ(5u, info.RecvBufDelay);
    EXPECT_TRUE(info.RecvChans.empty());
    EXPECT_TRUE(info.SendChans.empty());
    EXPECT_FALSE(info.AutoReopen);

    RtpSendChanInfo send;
    EXPECT_FALSE(send.Addr.IsValid());
    EXPECT_FALSE(send.Addr2.IsValid());
    EXPECT_FALSE(send.ByName);
    EXPECT_EQ(0u, send.Handle);
    EXPECT_EQ(0, send.PayloadType);
    EXPECT_EQ(1, send.ReservedA);
    EXPECT_EQ(100u, send.ReservedB);
    EXPECT_EQ(5u, send.ReservedC);
    EXPECT_EQ(9u, send.ReservedD);
    EXPECT_EQ(1, send.ReservedE);
    EXPECT_EQ(100u, send.ReservedF);
    EXPECT_EQ(0u, send.ReservedG);
}

TEST(RtpManagerInfoTest, IsValidNamesTheFirstFieldThatCannotWork) {
    struct Case {
        uint32_t freq, frames, bufSize, delay;
        const wchar_t* error;  // null: valid
    };
    // Rows that break several rules pin the order of the checks: {0, 192, 0, 0} must report
    // SampleFreq, not RecvBufSize. The delay must be strictly smaller, so 9 of 9 fails while 0 of
    // 1 passes. Texts are compared whole, so their spelling counts.
    const Case cases[] = {
        {0, 0, 9, 5, L"SampleFreq con not be 0"},
        {0, 192, 0, 0, L"SampleFreq con not be 0"},
        {48000, 0, 9, 5, L"PacketSmplSize rate con not be 0"},
        {48000, 192, 9, 5, nullptr},
        {48000, 192, 20, 10, nullptr},
        {48000, 192, 1, 0, nullptr},
        {48000, 192, 0, 0, L"RecvBufSize can not be 0"},
        {48000, 192, 9, 9, L"RecvBufDelay must be smaller than RecvBufSize"},
        {48000, 192, 9, 100, L"RecvBufDelay must be smaller than RecvBufSize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.freq << " " << c.frames << " " << c.bufSize << " " << c.delay);
        RtpManagerInfo info;
        info.SampleFreq = c.freq;
        info.PacketSmplSize = c.frames;
        info.RecvBufSize = c.bufSize;
        info.RecvBufDelay = c.delay;
        ErrInfo err = info.IsValid();
        err.SetChecked();
        if (c.error == nullptr) {
            EXPECT_TRUE(err.IsOk()) << err.ToString();
            continue;
        }
        // A fatal failure here leaves the whole test, so later rows do not run.
        ASSERT_FALSE(err.IsOk());
        EXPECT_EQ(3u, err.GetErrType());
        EXPECT_EQ(c.error, err.GetErrStr());
        EXPECT_STREQ("Network::RtpManagerInfo::IsValid", err.GetMethod());
    }
}

TEST(RtpChanInfoTest, SetByAddress) {
    RtpChanInfo one;
    EXPECT_FALSE(one.IsSet());
    one.Set(L"192.168.1.10", L"", 5002);
    EXPECT_EQ(L"192.168.1.10:5002", one.Addr.ToString());
    EXPECT_FALSE(one.Addr2.IsValid());
    EXPECT_TRUE(one.IsSet());

    RtpChanInfo two;
    two.Set(L"192.168.1.10", L"192.168.2.10", 5002);
    EXPECT_EQ(L"192.168.1.10:5002", two.Addr.ToString());
    EXPECT_EQ(L"192.168.2.10:5002", two.Addr2.ToString());

    // One path is enough; a second Set with no iface drops the second path.
    two.Set(L"192.168.1.10", L"", 70000);
    // The port keeps only its low 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(4464, two.Addr.GetPort());
    EXPECT_FALSE(two.Addr2.IsValid());
}

TEST(RtpChanInfoTest, SetByName) {
    RtpChanInfo c;
    c.Set(L"10.0.0.1", L"10.0.0.2", 5000);
    // Switching to a name must drop both addresses set just before.
    c.Set(7, L"stream");
    EXPECT_TRUE(c.ByName);
    EXPECT_FALSE(c.Addr.IsValid());
    EXPECT_FALSE(c.Addr2.IsValid());
    EXPECT_TRUE(c.IsSet());
    // Addressing by name needs a nonzero handle and a non-empty name; each is taken away in turn.
    c.Set(0, L"stream");
    EXPECT_FALSE(c.IsSet());
    c.Set(7, L"");
    EXPECT_FALSE(c.IsSet());
    // Back to addresses: the handle goes.
    c.Set(L"10.0.0.1", L"", 5000);
    EXPECT_FALSE(c.ByName);
    EXPECT_EQ(0u, c.Handle);
    EXPECT_TRUE(c.IsSet());
}

TEST(RtpChanInfoTest, EqualityComparesAddressingNotTheUnreadSettings) {
    RtpRecvChanInfo a;
    a.Set(L"10.0.0.1", L"", 5000);
    RtpRecvChanInfo b = a;
    b.ReservedA = 9;
    b.ReservedB = 1;
    b.PayloadType = 100;
    EXPECT_TRUE(a == b);
    b.ReservedD = 10;
    EXPECT_TRUE(a != b);
    // Starting again from a copy of a keeps each difference alone, so one mismatch cannot hide
    // another.
    b = a;
    b.Set(L"10.0.0.1", L"", 5001);
    EXPECT_FALSE(a == b);
    b = a;
    // Written directly rather than through Set, so ByName stays false and the name alone makes the
    // records differ.
    b.Name = L"x";
    EXPECT_FALSE(a == b);
}

TEST(RtpRecvChanInfoTest, PayloadTypeAndExtendedRecord) {
    RtpRecvChanInfo r;
    EXPECT_TRUE(r.SetPayloadType(101));
    EXPECT_EQ(101, r.GetPayloadType());
    EXPECT_FALSE(r.SetPayloadType(73));  // not a payload type
    // A refused type leaves the stored one, 101, in place.
    EXPECT_EQ(101, r.GetPayloadType());
    EXPECT_TRUE(r.SetPayloadType(0));  // back to "not set"
    EXPECT_EQ(0, r.GetPayloadType());

    r.Set(L"10.0.0.1", L"10.0.0.2", 6000);
    r.SetPayloadType(72);
    // Building from a plain record carries over both addresses and the payload type.
    RtpRecvChanInfoEx ex(r);
    EXPECT_EQ(r.Addr, ex.Addr);
    EXPECT_EQ(r.Addr2, ex.Addr2);
    EXPECT_EQ(72, ex.GetPayloadType());
    EXPECT_EQ(nullptr, ex.Receiver);
    EXPECT_EQ(9u, ex.RecvBufSize);
    RtpRecvChanInfoEx plain;
    EXPECT_FALSE(plain.IsSet());
    EXPECT_EQ(9u, plain.RecvBufSize);
}
