// Tests of the RTP packet layer: the payload-type table and its lookups, packet creation with new
// and legacy type numbers, header fields on the wire, and the bit-exact sample converters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "rtp/RtpPacket.h"
#include "rtp/RtpTestSupport.h"

using Network::Packet;
using Network::RtpHeader;
using Network::RtpPacket;

namespace {

// A packet of type pt holding the given payload bytes after a fresh header.
std::shared_ptr<Packet> MakePacket(uint8_t pt, std::vector<uint8_t> payload) {
    // The type must be a valid one: Create returns no packet for an unknown number, and the next
    // line would then dereference null. Asking for 0 frames gives a bare 12-byte header, which
    // Resize extends by the payload.
    auto pkt = RtpPacket::Create(pt, 0);
    pkt->Resize(12 + payload.size());
    // An empty vector's data() may be null, which memcpy must not be given even for a length of 0.
    if (!payload.empty()) std::memcpy(pkt->Data() + 12, payload.data(), payload.size());
    return std::shared_ptr<Packet>(std::move(pkt));
}

// Takes the header as a fixed 12 bytes, so it suits only packets without CSRCs or an extension,
// and the packet must be at least 12 bytes long.
std::vector<uint8_t> Payload(const Packet& p) {
    return std::vector<uint8_t>(p.Data() + 12, p.Data() + p.Size());
}

// Hexadecimal text names a float's bits exactly, so an expected value such as 0x1.000002p+0 (1 +
// 2^-23, the next float above 1) suffers no decimal rounding.
float HexFloat(const char* text) {
    return std::strtof(text, nullptr);
}

}  // namespace

TEST(RtpPayloadTypeTest, ValidNumbersAndTheirFormats) {
    std::set<int> valid = {72, 74, 80, 84, 86, 88};
    for (int t = 90; t <= 125; ++t) valid.insert(t);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int t = 0; t < 256; ++t) {
        SCOPED_TRACE(t);
        uint8_t pt = static_cast<uint8_t>(t);
        bool isValid = valid.count(t) != 0;
        EXPECT_EQ(isValid, RtpPacket::IsValidPayloadType(pt));
        uint32_t bytes = RtpPacket::GetPayloadTypeBytesPerSample(pt);
        // Type 80 is a valid number without an audio format: its rate, channels and sample size
        // are 0, the same answers an unknown number gets. Only IsValidPayloadType tells the two
        // apart.
        if (!isValid || t == 80) {
            EXPECT_EQ(0u, RtpPacket::GetPayloadTypeSampleFreq(pt));
            EXPECT_EQ(0u, RtpPacket::GetPayloadTypeChannels(pt));
            EXPECT_EQ(0u, bytes);
        } else {
            bool wide = t == 72 || t == 74 || t == 100 || t == 101;
            EXPECT_EQ(wide ? 3u : 2u, bytes);
            EXPECT_NE(0u, RtpPacket::GetPayloadTypeChannels(pt));
        }
        // Type 80 is not legacy although its number lies among the legacy ones, so IsNewFormat
        // must hold for it.
        bool legacy = t == 72 || t == 74 || t == 84 || t == 86 || t == 88;
        EXPECT_EQ(isValid && !legacy, RtpPacket::IsNewFormat(pt));
        // With 0 frames a valid type still needs its 12-byte header, which leaves a size of 0 free
        // to mean "no such type".
        EXPECT_EQ(isValid ? 12u : 0u, RtpPacket::GetPacketSize(pt, 0));
    }
    struct Row {
        uint8_t pt;
        uint32_t rate, channels;
    };
    const Row rows[] = {{72, 48000, 2},   {74, 44100, 2},   {84, 16000, 17}, {86, 16000, 1},  {88, 48000, 17},
                        {90, 16000, 64},  {93, 48000, 128}, {101, 44100, 2}, {102, 16000, 5}, {104, 16000, 13},
                        {111, 32000, 17}, {116, 48000, 96}, {125, 48000, 32}};
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.pt));
        EXPECT_EQ(r.rate, RtpPacket::GetPayloadTypeSampleFreq(r.pt));
        EXPECT_EQ(r.channels, RtpPacket::GetPayloadTypeChannels(r.pt));
    }
}

TEST(RtpPayloadTypeTest, TypeOfRateAndChannels) {
    // Every 16-bit new-format type is found from its own rate and channels, except 102-104.
    for (const auto& e : Network::RtpPayloadTypeTable) {
        // Leaves out the 24-bit types, the legacy numbers and type 80, whose sample size is 0; the
        // lookup by rate and channels answers with new 16-bit types only.
        if (e.bytesPerSample != 2 || e.legacy) continue;
        SCOPED_TRACE(static_cast<int>(e.type));
        uint8_t expected = (e.type >= 102 && e.type <= 104) ? 0 : e.type;
        EXPECT_EQ(expected, RtpPacket::GetPayloadType(e.sampleFreq, e.channels));
    }
    // 44.1 kHz stereo exists in the table only as a 24-bit type (74 and 101), so the two-argument
    // lookup finds nothing. 16 kHz with 5 channels is type 102, one of the exceptions above.
    EXPECT_EQ(0, RtpPacket::GetPayloadType(44100, 2));
    EXPECT_EQ(0, RtpPacket::GetPayloadType(16000, 5));
    EXPECT_EQ(0, RtpPacket::GetPayloadType(32000, 2));
    EXPECT_EQ(0, RtpPacket::GetPayloadType(48000, 3));
    // With the rate alone the lookup gives the new 24-bit stereo type of that rate, and 0 where
    // there is none, as at 16 kHz.
    EXPECT_EQ(101, RtpPacket::GetPayloadType(44100));
    EXPECT_EQ(100, RtpPacket::GetPayloadType(48000));
    EXPECT_EQ(0, RtpPacket::GetPayloadType(16000));
}

TEST(RtpPayloadTypeTest, LegacyNumbers) {
    const std::pair<uint8_t, uint8_t> pairs[] = {{72, 100}, {74, 101}, {84, 106}, {86, 107}, {88, 108}};
    // Both conversions may be applied twice without harm: a number already in the wanted form
    // comes back unchanged.
    for (auto [legacy, fresh] : pairs) {
        EXPECT_EQ(fresh, RtpPacket::LegacyToNewPayloadType(legacy));
        EXPECT_EQ(legacy, RtpPacket::NewToLegacyPayloadType(fresh));
        EXPECT_EQ(fresh, RtpPacket::LegacyToNewPayloadType(fresh));
        EXPECT_EQ(legacy, RtpPacket::NewToLegacyPayloadType(legacy));
    }
    // Numbers outside the five pairs pass through, even invalid ones such as 73 and 200, so the
    // result of a conversion says nothing about validity.
    for (uint8_t other : {0, 73, 80, 95, 125, 200}) {
        EXPECT_EQ(other, RtpPacket::LegacyToNewPayloadType(other));
        EXPECT_EQ(other, RtpPacket::NewToLegacyPayloadType(other));
    }
}

TEST(RtpPacketCreateTest, SizesAndHeaderBytes) {
    struct Case {
        uint8_t pt;
        uint64_t frames;
        size_t size;
        uint8_t byte1;
    };
    // Size is 12 + frames x channels x bytes per sample, so type 93 with 2 frames takes 12 + 2 x
    // 128 x 2 = 524 bytes, while type 80 stays at 12 for any frame count. In byte1 a legacy type
    // has the marker bit added: 72 is 0x48 and goes out as 0xC8. New types, and 80, go out as they
    // are.
    const Case cases[] = {
        {100, 192, 1164, 0x64},  // 12 + 192 x 2 x 3
        {101, 192, 1164, 0x65}, {72, 192, 1164, 0xC8}, {74, 1, 18, 0xCA}, {84, 1, 12 + 34, 0xD4}, {86, 1, 14, 0xD6},
        {88, 1, 12 + 34, 0xD8}, {94, 192, 780, 94},    {80, 192, 12, 80}, {93, 2, 12 + 512, 93},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.pt));
        EXPECT_EQ(c.size, RtpPacket::GetPacketSize(c.pt, c.frames));
        auto pkt = RtpPacket::Create(c.pt, c.frames);
        ASSERT_TRUE(pkt);
        // An ASSERT, because the reads below rely on this size and would otherwise run past the
        // end of a packet that came out too small.
        ASSERT_EQ(c.size, pkt->Size());
        EXPECT_EQ(0x80, pkt->Data()[0]);
        EXPECT_EQ(c.byte1, pkt->Data()[1]);
        // Sequence number, timestamp, SSRC and the samples all start at zero, so a new packet is
        // silence until it is written to.
        for (size_t i = 2; i < pkt->Size(); ++i) ASSERT_EQ(0, pkt->Data()[i]) << i;
        RtpHeader hdr(pkt->Data());
        // A receiver sees the legacy number of a legacy packet, and the same format.
        EXPECT_EQ(c.pt, hdr.GetPayloadType());
        // The marker bit is what tells a legacy packet from a new one on the wire.
        EXPECT_EQ(!RtpPacket::IsNewFormat(c.pt), hdr.GetMarker());
        EXPECT_EQ(2u, hdr.GetVersion());
        EXPECT_TRUE(hdr.IsValid());
        // Type 80 has no bytes per frame to divide by, so its frame count is 0 whatever was asked
        // for at creation.
        EXPECT_EQ(c.pt == 80 ? 0 : c.frames, RtpPacket::GetSamples(*pkt));
    }
}

TEST(RtpPacketCreateTest, InvalidTypeGivesNoPacket) {
    // 200 is 0xC8, the second header byte of a legacy type 72 packet. It is refused here because
    // these functions take the type number, not the wire byte with its marker bit.
    for (uint8_t pt : {0, 73, 79, 89, 126, 127, 128, 200, 255}) {
        EXPECT_EQ(0u, RtpPacket::GetPacketSize(pt, 192));
        EXPECT_FALSE(RtpPacket::Create(pt, 192)) << static_cast<int>(pt);
    }
    // A size beyond 64 bits is refused rather than wrapped.
    EXPECT_EQ(0u, RtpPacket::GetPacketSize(93, std::numeric_limits<uint64_t>::max() / 100));
    // A frame of type 93 is 128 x 2 = 256 bytes, so this count needs about 2.56 times 2^64 bytes.
    // A wrapped product would yield a packet far smaller than its frames.
    EXPECT_FALSE(RtpPacket::Create(93, std::numeric_limits<uint64_t>::max() / 100));
}

TEST(RtpHeaderTest, FieldsAreBigEndianAndSettersKeepOtherBits) {
    uint8_t b[12];
    // The fill of 0xEE shows any byte that Init fails to clear. The version 6 is binary 110, whose
    // low two bits are 2, and 2 in the top two bits of the first byte gives 0x80.
    std::memset(b, 0xEE, sizeof(b));
    RtpHeader h(b);
    h.Init(6);  // only the low two bits count
    EXPECT_EQ(0x80, b[0]);
    for (int i = 1; i < 12; ++i) EXPECT_EQ(0, b[i]);
    h.SetSeqNum(0xABCD);
    h.SetTimestamp(0x01020304);
    h.SetSsrc(0xA1B2C3D4);
    const uint8_t want[12] = {0x80, 0, 0xAB, 0xCD, 1, 2, 3, 4, 0xA1, 0xB2, 0xC3, 0xD4};
    EXPECT_EQ(0, std::memcmp(want, b, 12));
    EXPECT_EQ(0xABCD, h.GetSeqNum());
    EXPECT_EQ(0x01020304u, h.GetTimestamp());
    EXPECT_EQ(0xA1B2C3D4u, h.GetSsrc());

    // Every bit but the two version bits is set, so 0xBF proves that SetVersion writes those two
    // and keeps the other six.
    b[0] = 0x3F;
    h.SetVersion(2);
    EXPECT_EQ(0xBF, b[0]);
    EXPECT_EQ(2u, h.GetVersion());

    // SetPayloadType changes the low seven bits only. It takes a plain type number, so one with
    // the marker bit already added (95 | 0x80 = 223) is refused, and a refused call leaves the
    // byte as it was.
    b[1] = 0x80;  // marker set
    EXPECT_TRUE(h.SetPayloadType(95));
    EXPECT_EQ(0x80 | 95, b[1]);
    EXPECT_FALSE(h.SetPayloadType(73));  // invalid types are refused
    EXPECT_FALSE(h.SetPayloadType(95 | 0x80));
    EXPECT_EQ(0x80 | 95, b[1]);
    EXPECT_EQ(b + 12, h.GetPayload());

    // 101 is turned into its legacy number 74 (0x4A) and the marker bit is set, which makes 0xCA.
    // The format getters at the end of the test then read type 74 back from this byte.
    EXPECT_TRUE(h.SetLegacyPayloadType(101));  // the new number of a legacy pair
    EXPECT_EQ(0xCA, b[1]);
    EXPECT_FALSE(h.SetLegacyPayloadType(95));  // no legacy form: would read as type 60
    EXPECT_FALSE(h.SetLegacyPayloadType(73));
    EXPECT_EQ(0xCA, b[1]);
    EXPECT_EQ(2u, h.GetChannels());
    EXPECT_EQ(3u, h.GetBytesPerSample());
}

TEST(RtpPacketViewTest, FramesHeldAndShortDatagrams) {
    // A type 100 frame is 2 x 3 = 6 bytes. 588 / 6 gives 98 frames, and 11 bytes give 1 with 5
    // bytes left over: the count rounds down to whole frames.
    auto p600 = MakePacket(100, std::vector<uint8_t>(588, 0));
    EXPECT_EQ(98u, RtpPacket::GetSamples(*p600));
    auto odd = MakePacket(100, std::vector<uint8_t>(11, 0));  // less than one frame
    EXPECT_EQ(1u, RtpPacket::GetSamples(*odd));

    // A received type-80 packet and one of an invalid type hold no frames.
    auto p80 = MakePacket(80, std::vector<uint8_t>(100, 0));
    EXPECT_EQ(0u, RtpPacket::GetSamples(*p80));
    auto bad = MakePacket(95, std::vector<uint8_t>(100, 0));
    // The type is overwritten afterwards since MakePacket cannot build a packet of an invalid
    // type.
    bad->Data()[1] = 73;
    EXPECT_EQ(0u, RtpPacket::GetSamples(*bad));

    // Datagrams shorter than the header: nothing is read past their end, no size goes negative.
    for (size_t size : {0, 1, 11}) {
        SCOPED_TRACE(size);
        auto p = std::make_shared<Packet>(size);
        p->Resize(size);
        // At 11 bytes the type byte is present and names a valid type, so the empty answers below
        // have to come from the length. Shorter datagrams have no such byte to write.
        if (size > 1) p->Data()[1] = 95;
        RtpPacket r{std::shared_ptr<Packet>(p)};
        EXPECT_EQ(0u, r.GetSamples());
        EXPECT_EQ(nullptr, r.GetHeader());
        EXPECT_EQ(nullptr, r.GetPayload());
        EXPECT_EQ(0u, r.GetPayloadSize());
        // The ones act as a marker: a getter that wrote anything, even a zero, would change
        // buf[0].
        float buf[4] = {1, 1, 1, 1};
        r.GetChannel(buf, 0, 1, 0, 0);
        r.PutChannel(buf, 0, 1);
        r.ClearChannel(0, 0, 4);
        EXPECT_EQ(0u, r.GetInterleaved(buf, 0));
        EXPECT_EQ(0u, RtpPacket::PutInterleaved(buf, p.get(), 0, 0));
        EXPECT_EQ(1.0f, buf[0]);
        uint8_t hdr[12] = {};
        // A header does not fit, so the call must neither write a part of it nor grow the packet.
        r.SetHeader(hdr);
        EXPECT_EQ(size, p->Size());
    }
}

TEST(RtpPacketViewTest, EmptyViewDoesNothing) {
    // A view may wrap a null pointer. Its getters then answer null or 0 and its writers return
    // without effect, and the static interleaved functions accept a null packet in the same way.
    RtpPacket r{std::shared_ptr<Packet>()};
    EXPECT_TRUE(r.IsEmpty());
    EXPECT_EQ(nullptr, r.GetHeader());
    EXPECT_EQ(nullptr, r.GetPayload());
    EXPECT_EQ(0u, r.GetPayloadSize());
    EXPECT_EQ(0u, r.GetSamples());
    float buf[2] = {0.5f, 0.5f};
    r.PutChannel(buf, 0, 1, 0, 2);
    r.GetChannel(buf, 0, 1, 0, 0);
    r.ClearChannel(0, 0, 2);
    EXPECT_EQ(0u, r.GetAllChannels(buf, 2));
    EXPECT_EQ(0u, r.GetInterleaved(buf, 0));
    EXPECT_EQ(0u, RtpPacket::PutInterleaved(buf, nullptr, 0, 0));
    EXPECT_EQ(0u, RtpPacket::GetInterleaved(nullptr, buf, 0, 0));
    uint8_t hdr[12] = {};
    r.SetHeader(hdr);
}

TEST(RtpPacketViewTest, CopiesShareThePacketAndSetHeaderCopies12Bytes) {
    RtpPacket a{std::shared_ptr<Packet>(RtpPacket::Create(94, 2))};
    // Copying a view copies the shared pointer and not the bytes, so the header set through b
    // below is visible through a.
    RtpPacket b = a;
    EXPECT_EQ(a.GetPacket().get(), b.GetPacket().get());
    EXPECT_EQ(8u, a.GetPayloadSize());
    EXPECT_EQ(a.GetHeader() + 12, a.GetPayload());
    // Bytes 2 and 3 hold the sequence number, high byte first, hence the 7 read back at the end.
    uint8_t hdr[12] = {0x80, 95, 0, 7, 0, 0, 1, 0, 0, 0, 0, 9};
    b.SetHeader(hdr);
    EXPECT_EQ(0, std::memcmp(hdr, a.GetHeader(), 12));
    EXPECT_EQ(7, RtpHeader(a.GetHeader()).GetSeqNum());
}

// Float to wire bytes, one sample into channel 0 of a mono or stereo packet.
TEST(RtpConvertTest, PutChannelWireBytes) {
    struct Case {
        uint8_t pt;
        float v;
        std::vector<uint8_t> bytes;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Type 100 is 24-bit big-endian and type 110 is 16-bit little-endian. 0.5 x 8388607 =
    // 4194303.5 is cut to 4194303 (0x3FFFFF). The lower limits differ: 24-bit turns -1.0 and
    // anything below into -8388608, whereas 16-bit stops at -32767. NaN becomes 0 in both.
    const Case cases[] = {
        {100, 1.0f, {0x7F, 0xFF, 0xFF}},
        {100, -1.0f, {0x80, 0x00, 0x00}},
        {100, 0.5f, {0x3F, 0xFF, 0xFF}},   // 4194303
        {100, -0.5f, {0xC0, 0x00, 0x01}},  // truncated toward zero
        {100, 2.0f, {0x7F, 0xFF, 0xFF}},
        {100, -inf, {0x80, 0x00, 0x00}},
        {100, nan, {0x00, 0x00, 0x00}},
        // Double precision: single precision would give 4198263 (0x400F77).
        {100, HexFloat("0x1.003ddep-1"), {0x40, 0x0F, 0x76}},
        {110, -1.0f, {0x01, 0x80}},  // -32767, little-endian
        {110, 2.0f, {0xFF, 0x7F}},
        {110, -2.0f, {0x01, 0x80}},
        {110, 0.5f, {0xFF, 0x3F}},
        {110, inf, {0xFF, 0x7F}},
        {110, nan, {0x00, 0x00}},
        {110, HexFloat("0x1.766aecp-1"), {0x99, 0x5D}},  // 23961 in double precision (single: 23962)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.pt) << " " << c.v);
        auto pkt = RtpPacket::Create(c.pt, 1);
        // The packet starts as zeros, so without this fill a NaN written as 0 would look the same
        // as no write at all.
        std::memset(pkt->Data() + 12, 0xAA, pkt->Size() - 12);
        // With offset and count left out, every frame of the packet is written. The packet has one
        // frame, so one source float is enough.
        RtpPacket::PutChannel(*pkt, &c.v, 0, 1);
        std::vector<uint8_t> got(pkt->Data() + 12, pkt->Data() + 12 + c.bytes.size());
        EXPECT_EQ(c.bytes, got);
        // Only the stereo packet has a byte 15, the first of channel 1. The mono packet of type
        // 110 ends after 14 bytes.
        if (c.pt == 100) {
            EXPECT_EQ(0xAA, pkt->Data()[15]);  // the other channel is untouched
        }
    }
}

TEST(RtpConvertTest, GetChannelSinglePrecisionValues) {
    struct Case {
        uint8_t pt;
        std::vector<uint8_t> bytes;
        float expected;
    };
    // Reading does not clip. 0x800000 is -8388608, and divided by 8388607 that is -(1 + 2^-23),
    // just beyond full scale; the 16-bit 0x8000 likewise lands slightly below -1. Code that needs
    // the range -1 to 1 must clip for itself.
    const Case cases[] = {
        {110, {0x01, 0x80}, -1.0f},
        {110, {0xFF, 0x7F}, 1.0f},
        {110, {0x00, 0x80}, -32768.0f * 3.051851e-05f},
        {100, {0x7F, 0xFF, 0xFF, 0, 0, 0}, 1.0f},
        {100, {0x80, 0x00, 0x00, 0, 0, 0}, HexFloat("-0x1.000002p+0")},   // slightly below -1.0
        {100, {0xFF, 0xFF, 0xFF, 0, 0, 0}, HexFloat("-0x1.000002p-23")},  // -1/8388607
        {100, {0x00, 0x00, 0x01, 0, 0, 0}, 1.1920930376163597e-07f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.pt) << " " << c.expected);
        auto pkt = MakePacket(c.pt, c.bytes);
        float out = 99.0f;
        // Count 0 reads to the end of the packet. Each payload holds exactly one frame, so a
        // single float is room enough.
        RtpPacket::GetChannel(*pkt, &out, 0, 1, 0, 0);
        EXPECT_EQ(c.expected, out);
    }
}

TEST(RtpConvertTest, OffsetCountAndChannelBounds) {
    RtpPacket r{std::shared_ptr<Packet>(RtpPacket::Create(95, 192))};  // 48 kHz stereo 16-bit
    std::vector<float> ramp(192);
    // The ramp ends at 191 / 256, well short of clipping, and neighbours lie about 128 sample
    // steps apart, so a read that is off by one frame cannot pass.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 256.0f;
    r.PutChannel(ramp.data(), 1, 1);

    struct Case {
        uint64_t offset, count;
        size_t filled;
    };
    // For GetChannel a count of 0 means all frames from the offset on. Larger counts are cut:
    // offset 190 leaves 2 of the 10 asked for, and an offset at or past 192 gives none. In the
    // last case offset + count would wrap to 0 in 64 bits, so the limit must come from the frames
    // that remain, 192 - 1 = 191.
    const Case cases[] = {{0, 0, 192}, {190, 10, 2}, {192, 0, 0},
                          {500, 5, 0}, {10, 5, 5},   {1, std::numeric_limits<uint64_t>::max(), 191}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.count);
        // Longer than the packet and filled with a value no sample converts to, so that a write
        // past the last expected frame shows.
        std::vector<float> out(200, -7.0f);
        r.GetChannel(out.data(), 1, 1, c.offset, c.count);
        for (size_t i = 0; i < out.size(); ++i) {
            // The expected value repeats the conversion: scaled in double precision, cut toward
            // zero, then read back with the single-precision factor. For i = 1, 32767 / 256 =
            // 127.996 is stored as 127.
            if (i < c.filled)
                ASSERT_EQ(static_cast<float>(static_cast<int>(ramp[c.offset + i] * 32767.0)) * 3.051851e-05f, out[i]);
            else
                ASSERT_EQ(-7.0f, out[i]) << i;
        }
    }

    // Count 0 writes nothing; a channel index outside the packet touches nothing.
    auto before = Payload(*r.GetPacket());
    float one = 1.0f;
    // An explicit count of 0 means "none" for PutChannel but "to the end" for GetChannel, so a
    // count cannot be handed from one to the other unchecked.
    r.PutChannel(&one, 0, 1, 0, 0);
    r.PutChannel(&one, 2, 1, 0, 1);
    r.ClearChannel(2, 0, 192);
    // Frame 192 is one past the last, the first offset at which nothing may be written.
    r.PutChannel(&one, 0, 1, 192, 1);
    EXPECT_EQ(before, Payload(*r.GetPacket()));
    float out = -7.0f;
    r.GetChannel(&out, 2, 1, 0, 0);
    EXPECT_EQ(-7.0f, out);

    // ClearChannel zeroes its range of one channel only.
    r.ClearChannel(1, 100, 1000);
    // Frame f of channel c is at all[2 * f + c]. The clear began at frame 100 and its count of
    // 1000 was cut to the 92 frames left, so frame 99 must keep its sample. Channel 0 was never
    // written and stays zero.
    std::vector<float> all(192 * 2);
    EXPECT_EQ(2u, r.GetAllChannels(all.data(), 2));
    EXPECT_NE(0.0f, all[2 * 99 + 1]);
    for (size_t f = 100; f < 192; ++f) ASSERT_EQ(0.0f, all[2 * f + 1]);
    for (size_t f = 0; f < 192; ++f) ASSERT_EQ(0.0f, all[2 * f]);
}

TEST(RtpConvertTest, SamplePositionsInAMultiChannelPacket) {
    auto pkt = RtpPacket::Create(96, 3);  // 16 kHz, 4 channels, 16-bit
    const float src[6] = {1.0f, 9.0f, -1.0f, 9.0f, 0.0f, 9.0f};
    // The stride counts floats in the caller's buffer only. In the packet, channel 2 of frame f
    // starts at payload byte 8 x f + 4. Each skipped 9.0 would show up as a clipped 0x7FFF.
    RtpPacket::PutChannel(*pkt, src, 2, 2);                           // stride 2: takes 1.0, -1.0, 0.0
    const std::vector<uint8_t> want = {0, 0, 0, 0, 0xFF, 0x7F, 0, 0,  // frame 0, channel 2
                                       0, 0, 0, 0, 0x01, 0x80, 0, 0,  // frame 1
                                       0, 0, 0, 0, 0x00, 0x00, 0, 0};
    EXPECT_EQ(want, Payload(*pkt));
    float dst[6] = {};
    RtpPacket::GetChannel(*pkt, dst, 2, 2, 0, 0);
    EXPECT_EQ(1.0f, dst[0]);
    EXPECT_EQ(-1.0f, dst[2]);
    EXPECT_EQ(0.0f, dst[4]);
    EXPECT_EQ(0.0f, dst[1]);

    // The caller's interleaved buffer may be wider than the packet: only its own channels are read.
    std::vector<float> wide(3 * 6, 5.0f);
    // Returns the packet's channel count, not the buffer's width. The 6 is the distance between
    // frames in the buffer, so slots 4 and 5 of each frame have no source and keep their 5.0.
    EXPECT_EQ(4u, RtpPacket::GetAllChannels(*pkt, wide.data(), 6));
    EXPECT_EQ(1.0f, wide[2]);
    EXPECT_EQ(5.0f, wide[4]);
    EXPECT_EQ(5.0f, wide[5]);
}

TEST(RtpConvertTest, InterleavedConversions) {
    // 24-bit interleaved writing is single precision and clips only beyond full scale.
    auto p24 = RtpPacket::Create(100, 3);
    // The two 24-bit writers do not give the same bytes. 0x1.003ddep-1 becomes 0x400F77 here but
    // 0x400F76 through PutChannel, and -1.0 becomes 0x800001 here but 0x800000 there. Swapping one
    // for the other changes the wire output.
    const float src24[6] = {
        1.0f, -1.0f, 2.0f, -2.0f, HexFloat("0x1.003ddep-1"), std::numeric_limits<float>::quiet_NaN()};
    // Unlike in PutChannel, a count of 0 here means the whole packet. The result is the number of
    // frames written.
    EXPECT_EQ(3u, RtpPacket::PutInterleaved(src24, p24.get(), 0, 0));
    const std::vector<uint8_t> want24 = {0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x01, 0x7F, 0xFF, 0xFF,
                                         0x80, 0x00, 0x00, 0x40, 0x0F, 0x77, 0x00, 0x00, 0x00};
    EXPECT_EQ(want24, Payload(*p24));
    float out24[6] = {};
    EXPECT_EQ(3u, RtpPacket::GetInterleaved(p24.get(), out24, 0, 0));
    EXPECT_EQ(1.0f, out24[0]);   // 0x7FFFFF00 times the factor of 1/2147483647 is exactly 1
    EXPECT_EQ(-1.0f, out24[1]);  // -8388607 reads back as exactly -1
    EXPECT_EQ(HexFloat("-0x1.000002p+0"), out24[3]);
    EXPECT_EQ(0.0f, out24[5]);

    // 16-bit interleaved: double precision both ways, from frame offset, count cut to the packet.
    auto p16 = RtpPacket::Create(95, 4);
    // Two stereo frames. The count of 100 below is cut to the 2 frames after offset 2, so no more
    // than these four floats are read. 0.25 x 32767 = 8191.75 is cut to 8191 (0x1FFF), stored low
    // byte first as FF 1F.
    const float src16[4] = {0.25f, -0.25f, 1.0f, -1.0f};
    EXPECT_EQ(2u, RtpPacket::PutInterleaved(src16, p16.get(), 2, 100));
    const std::vector<uint8_t> want16 = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x1F, 0x01, 0xE0, 0xFF, 0x7F, 0x01, 0x80};
    EXPECT_EQ(want16, Payload(*p16));
    // Offset 4 is the end of the packet, so no frame is left to write.
    EXPECT_EQ(0u, RtpPacket::PutInterleaved(src16, p16.get(), 4, 1));
    float out16[4] = {};
    RtpPacket view{std::shared_ptr<Packet>(std::move(p16))};
    EXPECT_EQ(2u, view.GetInterleaved(out16, 2));
    // The product is formed in double precision and rounded to float once, whereas GetChannel
    // multiplies by a single-precision factor.
    EXPECT_EQ(static_cast<float>(8191 * 3.0518509447574615e-05), out16[0]);
    EXPECT_EQ(static_cast<float>(-8191 * 3.0518509447574615e-05), out16[1]);
    EXPECT_EQ(1.0f, out16[2]);
    EXPECT_EQ(-1.0f, out16[3]);
}

TEST(RtpConvertTest, RoundTripStaysWithinOneStep) {
    // Two 24-bit stereo types, one of them legacy, then 16-bit mono and 16-bit with 128 channels.
    // Using the last channel puts the sample at the far end of each frame, where a wrong frame
    // size or channel offset shows.
    for (uint8_t pt : {uint8_t(100), uint8_t(74), uint8_t(110), uint8_t(93)}) {
        SCOPED_TRACE(static_cast<int>(pt));
        const uint64_t frames = 64;
        auto pkt = RtpPacket::Create(pt, frames);
        const uint32_t channels = RtpPacket::GetPayloadTypeChannels(pt);
        const double step = RtpPacket::GetPayloadTypeBytesPerSample(pt) == 3 ? 1.0 / 8388607 : 1.0 / 32767;
        std::vector<float> src(frames);
        // The factor of 0.9 keeps the signal away from full scale, so clipping adds no error.
        for (uint64_t f = 0; f < frames; ++f) src[f] = std::sin(static_cast<float>(f) * 0.3f) * 0.9f;
        RtpPacket::PutChannel(*pkt, src.data(), channels - 1, 1);
        std::vector<float> dst(frames);
        RtpPacket::GetChannel(*pkt, dst.data(), channels - 1, 1, 0, 0);
        // Cutting toward zero loses less than one step; the extra 1% allows for float rounding.
        for (uint64_t f = 0; f < frames; ++f) ASSERT_NEAR(src[f], dst[f], 1.01 * step) << f;
    }
}

// Which received datagrams are packets of a 48 kHz stream of 192-frame blocks, and where their
// samples lie. chanType is the receive channel's payload type (0: not set, any stereo type of the
// stream's rate).
TEST(RtpValidityTest, VersionHeaderPaddingTypeAndSize) {
    using Network::RtpFault;
    using rtptest::RawRtp;
    struct Case {
        const char* what;
        RawRtp raw;
        uint8_t chanType;
        // The first fault that Check meets, since a datagram can have several. A version 0 packet
        // without samples reports Version, and type 80 without samples reports PayloadType,
        // neither of them Size.
        RtpFault fault;
        // Equals 12 + 4 per CSRC, plus 4 + 4 per word when there is an extension: 15 CSRCs give
        // 72, an empty extension 16.
        size_t offset;  // of the payload, when valid
    };
    // Starts from a default RawRtp, which the first case shows to be valid, so each row states
    // only how it departs from a good packet.
    auto raw = [](auto change) {
        RawRtp r;
        change(r);
        return r;
    };
    // The last byte counts the padding, itself included, and the size test applies to what is
    // left. One padding byte that claims 7 takes 6 bytes of samples, so the size no longer fits.
    // An extra byte followed by two padding bytes that claim 3 is accepted, because exactly the
    // audio remains.
    const Case cases[] = {
        {"plain", RawRtp(), 0, RtpFault::None, 12},
        {"one CSRC", raw([](RawRtp& r) { r.csrcs = 1; }), 0, RtpFault::None, 16},
        {"fifteen CSRCs", raw([](RawRtp& r) { r.csrcs = 15; }), 0, RtpFault::None, 72},
        {"empty extension", raw([](RawRtp& r) { r.ext = true; }), 0, RtpFault::None, 16},
        {"CSRCs, extension and padding", raw([](RawRtp& r) {
             // 12 + 2 x 4 + 4 + 3 x 4 = 36. Padding lies behind the samples and does not move
             // them.
             r.csrcs = 2;
             r.ext = true;
             r.extWords = 3;
             r.pad = 5;
         }),
         0, RtpFault::None, 36},
        {"padding of the count byte alone", raw([](RawRtp& r) { r.pad = 1; }), 0, RtpFault::None, 12},
        {"legacy twin on an unset channel", raw([](RawRtp& r) { r.pt = 72; }), 0, RtpFault::None, 12},
        {"legacy twin of the channel's type", raw([](RawRtp& r) { r.pt = 72; }), 100, RtpFault::None, 12},
        {"16-bit stereo of the stream's rate", raw([](RawRtp& r) { r.pt = 95; }), 0, RtpFault::None, 12},
        {"version 0", raw([](RawRtp& r) { r.version = 0; }), 0, RtpFault::Version, 0},
        {"version 1", raw([](RawRtp& r) { r.version = 1; }), 0, RtpFault::Version, 0},
        {"version 3", raw([](RawRtp& r) { r.version = 3; }), 0, RtpFault::Version, 0},
        {"version 0, header only", raw([](RawRtp& r) { r.version = 0, r.frames = 0; }), 0, RtpFault::Version, 0},
        {"11 bytes", raw([](RawRtp& r) { r.frames = 0, r.cut = 1; }), 0, RtpFault::Short, 0},
        {"CSRC past the end", raw([](RawRtp& r) { r.frames = 0, r.csrcs = 1, r.cut = 1; }), 0, RtpFault::HeaderSize, 0},
        {"CSRC count 15 in a header-only datagram", raw([](RawRtp& r) { r.frames = 0, r.csrcs = 15, r.cut = 60; }), 0,
         RtpFault::HeaderSize, 0},
        {"extension head cut", raw([](RawRtp& r) { r.frames = 0, r.ext = true, r.cut = 2; }), 0, RtpFault::HeaderSize,
         0},
        {"extension length past the end", raw([](RawRtp& r) { r.ext = true, r.extLength = 0xFFFF; }), 0,
         RtpFault::HeaderSize, 0},
        {"extension one word too long", raw([](RawRtp& r) { r.frames = 0, r.ext = true, r.extLength = 1; }), 0,
         RtpFault::HeaderSize, 0},
        {"padding count 0", raw([](RawRtp& r) { r.pad = 4, r.padValue = 0; }), 0, RtpFault::Padding, 0},
        {"padding flag without bytes", raw([](RawRtp& r) { r.frames = 0, r.padValue = 0, r.cut = 1; }), 0,
         RtpFault::Padding, 0},
        {"padding into the header", raw([](RawRtp& r) { r.frames = 0, r.pad = 1, r.padValue = 5; }), 0,
         RtpFault::Padding, 0},
        {"padding count eats samples", raw([](RawRtp& r) { r.pad = 1, r.padValue = 7; }), 0, RtpFault::Size, 0},
        {"type of the other rate", raw([](RawRtp& r) { r.pt = 101; }), 0, RtpFault::PayloadType, 0},
        {"16-bit type of another rate", raw([](RawRtp& r) { r.pt = 94; }), 0, RtpFault::PayloadType, 0},
        {"not the channel's type", raw([](RawRtp& r) { r.pt = 95; }), 100, RtpFault::PayloadType, 0},
        {"no audio format", raw([](RawRtp& r) { r.pt = 80, r.frames = 0; }), 0, RtpFault::PayloadType, 0},
        {"mono on a stereo channel", raw([](RawRtp& r) { r.pt = 110; }), 0, RtpFault::Channels, 0},
        {"191 frames", raw([](RawRtp& r) { r.frames = 191; }), 0, RtpFault::Size, 0},
        {"193 frames", raw([](RawRtp& r) { r.frames = 193; }), 0, RtpFault::Size, 0},
        {"one byte more", raw([](RawRtp& r) { r.extra = 1; }), 0, RtpFault::Size, 0},
        {"one byte more, hidden by padding", raw([](RawRtp& r) { r.extra = 1, r.pad = 2, r.padValue = 3; }), 0,
         RtpFault::None, 12},
        {"header only", raw([](RawRtp& r) { r.frames = 0; }), 0, RtpFault::Size, 0},
    };
    // Wide enough for one 16-bit step, about 3.05e-5, as one case carries 16-bit samples.
    const float kTolerance = 1e-4f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto pkt = rtptest::BuildRtp(c.raw);
        Network::RtpStreamFormat want;
        want.payloadType = c.chanType;
        want.sampleFreq = 48000;
        want.channels = 2;
        want.frames = 192;
        const Network::RtpCheck check = RtpPacket::Check(*pkt, want);
        EXPECT_EQ(static_cast<int>(check.fault), static_cast<int>(c.fault));
        // A refused datagram has no samples to locate, so its span is not looked at.
        if (c.fault != RtpFault::None) continue;
        // The samples are read where they lie, whatever precedes and follows them.
        EXPECT_EQ(check.span.offset, c.offset);
        // The span leaves out the padding. For the 24-bit types it is 192 x 2 x 3 = 1152 bytes,
        // for type 95 it is 768.
        EXPECT_EQ(check.span.size, 192u * 2 * RtpPacket::GetPayloadTypeBytesPerSample(c.raw.pt));
        EXPECT_EQ(RtpPacket::GetSamples(*pkt), 192u);
        // The packet moves into the view here, so pkt is null from now on; the calls that need it
        // have to come first.
        RtpPacket view{std::shared_ptr<Packet>(std::move(pkt))};
        EXPECT_EQ(view.GetPayload(), view.GetHeader() + c.offset);
        EXPECT_EQ(view.GetPayloadSize(), check.span.size);
        std::vector<float> left(192, 9.0f), right(192, 9.0f);
        view.GetChannel(left.data(), 0, 1, 0, 0);
        view.GetChannel(right.data(), 1, 1, 0, 0);
        for (uint32_t i = 0; i < 192; ++i) {
            ASSERT_NEAR(left[i], rtptest::SampleValue(0, 0, i), kTolerance) << i;
            ASSERT_NEAR(right[i], rtptest::SampleValue(0, 1, i), kTolerance) << i;
        }
    }
    // An invalid type number has no format on any channel, set or not.
    for (uint8_t chanType : {0, 100}) {
        // The type byte is replaced after building. An unset channel accepts any suitable stereo
        // type, but 73 is not in the table, so it must fail there just as on a channel set to 100.
        auto pkt = rtptest::BuildRtp(RawRtp());
        pkt->Data()[1] = 73;
        Network::RtpStreamFormat want{chanType, 48000, 2, 192};
        EXPECT_EQ(static_cast<int>(RtpPacket::Check(*pkt, want).fault), static_cast<int>(RtpFault::PayloadType));
    }
}

// Every short prefix of a packet with CSRCs, an extension and padding is refused without a read past
// its end (the sanitizer builds watch the reads); none is taken for a valid packet.
TEST(RtpValidityTest, EveryTruncationIsRefused) {
    rtptest::RawRtp r;
    r.csrcs = 3;
    r.ext = true;
    r.extWords = 2;
    r.pad = 3;
    r.frames = 4;
    auto whole = rtptest::BuildRtp(r);
    const Network::RtpStreamFormat want{0, 48000, 2, 4};
    // The complete packet must pass first; otherwise the refusals below could come from some other
    // flaw in it.
    EXPECT_EQ(static_cast<int>(RtpPacket::Check(*whole, want).fault), static_cast<int>(Network::RtpFault::None));
    // The flags in the first byte survive the cut, so a prefix still claims CSRCs, an extension
    // and padding. The last byte left is then taken as the padding count, whatever it was before,
    // and the prefix must still be refused.
    for (size_t n = 0; n < whole->Size(); ++n) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> bytes(whole->Data(), whole->Data() + n);
        // Each prefix gets a packet of its own size instead of a shortened view of the whole one,
        // so the bytes after the cut are not there to be found.
        auto p = Packet::Create(n);
        p->Resize(n);
        if (n > 0) std::memcpy(p->Data(), bytes.data(), n);
        EXPECT_NE(static_cast<int>(RtpPacket::Check(*p, want).fault), static_cast<int>(Network::RtpFault::None));
    }
}
