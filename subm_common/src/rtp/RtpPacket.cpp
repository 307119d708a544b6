// Payload-type lookups, header accessors, packet creation and the sample converters of
// Network::RtpPacket. The converters keep the exact arithmetic of the wire format: 16-bit samples
// little-endian, 24-bit samples big-endian, with the clipping and precision given per converter.
#include "rtp/RtpPacket.h"

#include <array>
#include <cmath>
#include <cstring>

namespace Network {

namespace {

// Index of each payload number into RtpPayloadTypeTable; -1 for an invalid number.
constexpr std::array<int8_t, 256> kTypeIndex = [] {
    std::array<int8_t, 256> index{};
    // Zero is a real index into the table, so the unused numbers need the -1 mark; without it they
    // would all resolve to the first entry.
    for (auto& i : index) i = -1;
    for (size_t i = 0; i < std::size(RtpPayloadTypeTable); ++i)
        index[RtpPayloadTypeTable[i].type] = static_cast<int8_t>(i);
    return index;
}();

// The index has a slot for each of the 256 values a uint8_t can hold, so no range check is needed.
// The result is null for a number without an entry, and callers must test for that.
constexpr const RtpPayloadTypeInfo* Lookup(uint8_t pt) {
    int8_t i = kTypeIndex[pt];
    return i < 0 ? nullptr : &RtpPayloadTypeTable[i];
}

// The sample layout of a packet whose header and size are usable; frames == 0 otherwise.
struct Layout {
    uint8_t* payload = nullptr;
    uint64_t channels = 0;
    // Bytes per sample of one channel, not the payload's length.
    uint64_t bytes = 0;
    uint64_t frames = 0;
};

// Joins the two sources of a packet's layout: LocatePayload gives the offset and size, the type
// table the channels and sample width. The division drops an incomplete last frame: 100 payload
// bytes of 2 channels at 3 bytes make 16 frames, and the last 4 bytes are ignored.
Layout GetLayout(const Packet& pkt) {
    Layout l;
    const RtpPayloadSpan span = RtpPacket::LocatePayload(pkt.Data(), pkt.Size());
    // Leaves channels at 0 too, so the callers' chan >= l.channels test turns away every channel
    // of an unusable packet.
    if (span.fault != RtpFault::None) return l;
    // One layout serves both readers and writers, hence the cast; the converters that write
    // through it take a non-const packet.
    uint8_t* data = const_cast<uint8_t*>(pkt.Data());
    const RtpPayloadTypeInfo* info = Lookup(RtpHeader(data).GetPayloadType());
    // A type without an audio format would otherwise cause a division by zero below.
    if (info == nullptr || info->channels == 0 || info->bytesPerSample == 0) return l;
    l.payload = data + span.offset;
    l.channels = info->channels;
    l.bytes = info->bytesPerSample;
    l.frames = span.size / (l.channels * l.bytes);
    return l;
}

// Frames to convert from offset: count, cut to what the packet holds. zeroMeansAll makes a count of
// 0 run to the end of the packet. Returns 0 when offset is at or past the end.
uint64_t ClipCount(uint64_t frames, uint64_t offset, uint64_t count, bool zeroMeansAll) {
    // Must come before the subtraction, which would wrap for an offset past the end. Comparing
    // count with what is left, rather than adding it to offset, keeps a huge count from
    // overflowing. With 48 frames, offset 40 and count 20, the result is 8.
    if (offset >= frames) return 0;
    uint64_t left = frames - offset;
    if ((zeroMeansAll && count == 0) || count > left) return left;
    return count;
}

// Float to sample, in double precision; NaN carries no value and is written as silence.
int32_t ToSample24(double v) {
    // NaN compares false with both limits and would reach the cast, where converting it to an
    // integer is undefined.
    if (std::isnan(v)) return 0;
    if (v >= 1.0) return 8388607;
    if (v <= -1.0) return -8388608;
    // The cast truncates toward zero: 0.5 scales to 4194303.5 and becomes 4194303. The lowest
    // value, -8388608, comes only from the clip above.
    return static_cast<int32_t>(v * 8388607.0);
}

// Symmetric, unlike the 24-bit converter: -1.0 and below give -32767, so -32768 is never written.
int32_t ToSample16(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 1.0) return 32767;
    if (v <= -1.0) return -32767;
    return static_cast<int32_t>(v * 32767.0);
}

// The interleaved 24-bit path works in single precision and clips only beyond full scale.
int32_t ToSample24Single(float v) {
    if (std::isnan(v)) return 0;
    // Exactly 1.0 and -1.0 pass both limits and are scaled to 8388607 and -8388607. ToSample24
    // gives -8388608 for -1.0, so the two converters are not interchangeable bit for bit.
    if (v > 1.0f) return 8388607;
    if (v < -1.0f) return -8388608;
    float scaled = v * 8388607.0f;
    return static_cast<int32_t>(scaled);
}

// Stores the low 24 bits of the two's complement value, high byte first; the top byte is dropped,
// so s must already be clipped to the 24-bit range. -1 becomes FF FF FF.
void Write24(uint8_t* p, int32_t s) {
    uint32_t u = static_cast<uint32_t>(s);
    p[0] = static_cast<uint8_t>(u >> 16);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u);
}

// Low byte first, the reverse of Write24: -2 becomes FE FF.
void Write16(uint8_t* p, int32_t s) {
    uint16_t u = static_cast<uint16_t>(s);
    p[0] = static_cast<uint8_t>(u & 0xFF);
    p[1] = static_cast<uint8_t>(u >> 8);
}

int32_t Read24(const uint8_t* p) {
    int32_t v = (static_cast<int32_t>(p[0]) << 16) | (static_cast<int32_t>(p[1]) << 8) | p[2];
    // Extends the sign from bit 23: FF FF FF reads as 16777215, and subtracting 16777216 gives -1.
    if (v & 0x800000) v -= 0x1000000;
    return v;
}

int16_t Read16(const uint8_t* p) {
    // The bytes are joined as an int; the step through uint16_t to int16_t brings back the sign,
    // so 00 80 reads as -32768.
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

// Full scale 8388607 comes back as 1.0, while -8388608 lands just below -1.0, so readers may see
// values slightly outside the range.
constexpr float kInv24 = 1.1920930376163597e-07f;        // 1/8388607 in single precision
constexpr float kInv16 = 3.051851e-05f;                  // 1/32767 in single precision
// Meant for a 24-bit sample shifted up by 8 bits; on that value, 256 times larger, it matches the
// scale of kInv24.
constexpr float kInv32 = 4.656613428188905e-10f;         // the single-precision factor of 1/2147483647
constexpr double kInv16Double = 3.0518509447574615e-05;  // the single-precision 1/32767, as a double
// Ties the two 16-bit factors together: changing one literal without the other stops the build.
static_assert(static_cast<double>(kInv16) == kInv16Double);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Received datagrams

const wchar_t* RtpFaultText(RtpFault fault) {
    // There is no default case, so a compiler can warn when a new fault has no text; the return
    // after the switch covers values outside the enum.
    switch (fault) {
        case RtpFault::None:
            return L"valid";
        case RtpFault::Short:
            return L"shorter than the RTP header";
        case RtpFault::Version:
            return L"not RTP version 2";
        case RtpFault::HeaderSize:
            return L"CSRC list or header extension past the end";
        case RtpFault::Padding:
            return L"padding does not fit";
        case RtpFault::PayloadType:
            return L"wrong payload type";
        case RtpFault::Channels:
            return L"wrong channel count";
        case RtpFault::Size:
            return L"wrong frame count";
    }
    return L"invalid";
}

// Walks the header from the front and returns where the payload starts and how long it is, or the
// first fault met. A null or too short buffer returns the span with the values it was constructed
// with.
RtpPayloadSpan RtpPacket::LocatePayload(const uint8_t* data, size_t size) {
    RtpPayloadSpan span;
    if (data == nullptr || size < RtpHeader::kSize) return span;
    const uint8_t b0 = data[0];
    if ((b0 >> 6) != 2) {
        span.fault = RtpFault::Version;
        return span;
    }
    // The fixed header, then 4 bytes per CSRC, then an extension of a 4-byte head and as many
    // 32-bit words as its length field says. Every step is checked against the datagram's size
    // before the next field is read, and the sums cannot overflow (at most 12 + 60 + 4 + 262140).
    size_t header = RtpHeader::kSize + 4 * static_cast<size_t>(b0 & 0x0F);
    if ((b0 & 0x10) != 0) {
        // The length field is in bytes 2 and 3 of the extension head, so the whole head must be
        // present before it is read.
        if (header + 4 > size) {
            span.fault = RtpFault::HeaderSize;
            return span;
        }
        // The length leaves out the head itself: no CSRC entries and a length of 2 give 12 + 4 + 8
        // = 24 bytes.
        header += 4 + 4 * static_cast<size_t>(ReadBE16(data + header + 2));
    }
    // A header that ends exactly at the datagram's end passes, giving a valid span with an empty
    // payload.
    if (header > size) {
        span.fault = RtpFault::HeaderSize;
        return span;
    }
    size_t padding = 0;
    if ((b0 & 0x20) != 0) {
        // The last byte counts the padding bytes, itself included: at least 1, and no more than
        // what follows the header.
        padding = size > header ? data[size - 1] : 0;
        // The zero test also catches a padding bit set when nothing follows the header.
        if (padding == 0 || padding > size - header) {
            span.fault = RtpFault::Padding;
            return span;
        }
    }
    span.fault = RtpFault::None;
    span.offset = header;
    // Cannot wrap, as both parts were checked against size. A 100-byte datagram with a 12-byte
    // header and 4 padding bytes leaves 84.
    span.size = size - header - padding;
    return span;
}

// Tests go from structure to type, channels and size, and the first failure is the one reported;
// each later test relies on the earlier ones having passed.
RtpCheck RtpPacket::Check(const Packet& pkt, const RtpStreamFormat& want) {
    RtpCheck check;
    check.span = LocatePayload(pkt.Data(), pkt.Size());
    // Filled in before the fault is examined, so a rejected packet still shows its type if it
    // holds a full fixed header. The mask removes the marker bit.
    if (pkt.Size() >= RtpHeader::kSize) check.payloadType = pkt.Data()[1] & 0x7F;
    if (check.span.fault != RtpFault::None) {
        check.fault = check.span.fault;
        return check;
    }
    const RtpPayloadTypeInfo* info = Lookup(check.payloadType);
    // A type without an audio format (80) carries nothing to play on any channel.
    bool typeOk = info != nullptr && info->channels != 0;
    if (typeOk) {
        // A wanted type of 0 means any type with the right sample rate. Otherwise both numbers are
        // mapped to the new numbering first, so a legacy number matches its new twin.
        if (want.payloadType != 0)
            typeOk = LegacyToNewPayloadType(check.payloadType) == LegacyToNewPayloadType(want.payloadType);
        else
            typeOk = info->sampleFreq == want.sampleFreq;
    }
    if (!typeOk) {
        check.fault = RtpFault::PayloadType;
        return check;
    }
    if (info->channels != want.channels) {
        check.fault = RtpFault::Channels;
        return check;
    }
    // The size must match exactly, so longer payloads fail as well as shorter ones: 48 frames of 2
    // channels at 3 bytes need 288 bytes. The cast makes the product 64 bits wide.
    const uint64_t expected = static_cast<uint64_t>(want.frames) * info->channels * info->bytesPerSample;
    check.fault = check.span.size == expected ? RtpFault::None : RtpFault::Size;
    return check;
}

// ---------------------------------------------------------------------------------------------
// RtpHeader

void RtpHeader::Init(uint32_t version) {
    // Clears the fixed header only, so sequence number, timestamp and marker start at zero;
    // version 2 makes the first byte 0x80.
    std::memset(hdr_, 0, kSize);
    hdr_[0] = static_cast<uint8_t>((version & 3) << 6);
}

void RtpHeader::SetVersion(uint32_t version) {
    // Keeps the low six bits, which hold the padding and extension flags and the CSRC count.
    hdr_[0] = static_cast<uint8_t>((hdr_[0] & 0x3F) | ((version & 3) << 6));
}

bool RtpHeader::SetPayloadType(uint8_t pt) {
    if (!RtpPacket::IsValidPayloadType(pt)) return false;
    // Keeps the marker bit. A number without a table entry has already been refused, with the
    // header unchanged.
    hdr_[1] = static_cast<uint8_t>((hdr_[1] & 0x80) | (pt & 0x7F));
    return true;
}

bool RtpHeader::SetLegacyPayloadType(uint8_t pt) {
    const RtpPayloadTypeInfo* info = Lookup(pt);
    // Only a type with a twin can be written in the legacy form; otherwise the header stays as it
    // was.
    if (info == nullptr || info->twin == 0) return false;
    // (new << 1) reads back as the marker bit and the legacy number.
    uint8_t x = static_cast<uint8_t>((RtpPacket::LegacyToNewPayloadType(pt) << 1) & 0xFF);
    // Replaces the whole byte, unlike SetPayloadType: bit 6 of the new number lands in the marker
    // position, so an earlier marker is lost.
    hdr_[1] = x;
    return true;
}

bool RtpHeader::IsValid() const {
    return RtpPacket::IsValidPayloadType(GetPayloadType());
}

uint32_t RtpHeader::GetChannels() const {
    return RtpPacket::GetPayloadTypeChannels(GetPayloadType());
}

uint32_t RtpHeader::GetBytesPerSample() const {
    return RtpPacket::GetPayloadTypeBytesPerSample(GetPayloadType());
}

// ---------------------------------------------------------------------------------------------
// Payload types

bool RtpPacket::IsValidPayloadType(uint8_t pt) {
    return Lookup(pt) != nullptr;
}

// This and the next two lookups return 0 for an unknown number; check before dividing by the
// result.
uint32_t RtpPacket::GetPayloadTypeSampleFreq(uint8_t pt) {
    const RtpPayloadTypeInfo* info = Lookup(pt);
    return info ? info->sampleFreq : 0;
}

uint32_t RtpPacket::GetPayloadTypeChannels(uint8_t pt) {
    const RtpPayloadTypeInfo* info = Lookup(pt);
    return info ? info->channels : 0;
}

uint32_t RtpPacket::GetPayloadTypeBytesPerSample(uint8_t pt) {
    const RtpPayloadTypeInfo* info = Lookup(pt);
    return info ? info->bytesPerSample : 0;
}

uint8_t RtpPacket::GetPayloadType(uint32_t rate, uint32_t channels) {
    // The 16-bit types by channel count; 0 where the rate has no type. Types 102-104 (5, 9 and 13
    // channels) have no entry on purpose.
    struct Row {
        uint32_t channels;
        uint8_t at16k, at32k, at48k;
    };
    // Columns are the channel count, then the types at 16, 32 and 48 kHz: 2 channels give 95 at
    // 48000 and 0 at 32000.
    static constexpr Row kRows[] = {
        {1, 107, 113, 110},  {2, 94, 0, 95},      {4, 96, 0, 97},      {6, 98, 0, 99},
        {8, 117, 118, 119},  {16, 105, 112, 109}, {17, 106, 111, 108}, {24, 120, 121, 122},
        {32, 123, 124, 125}, {64, 90, 0, 91},     {96, 114, 115, 116}, {128, 92, 0, 93},
    };
    for (const Row& row : kRows) {
        if (row.channels != channels) continue;
        switch (rate) {
            case 16000:
                return row.at16k;
            case 32000:
                return row.at32k;
            case 48000:
                return row.at48k;
            default:
                return 0;
        }
    }
    return 0;
}

// Selects by rate alone and yields two numbers that the rows above do not contain.
uint8_t RtpPacket::GetPayloadType(uint32_t rate) {
    if (rate == 44100) return 101;
    if (rate == 48000) return 100;
    return 0;
}

// The fixed header plus the samples; 0 means an unknown type or a size that does not fit 64 bits.
// Type 95 with 48 frames takes 12 + 48 * 2 * 2 = 204 bytes.
uint64_t RtpPacket::GetPacketSize(uint8_t pt, uint64_t frames) {
    const RtpPayloadTypeInfo* info = Lookup(pt);
    if (info == nullptr) return 0;
    uint64_t frameBytes = static_cast<uint64_t>(info->channels) * info->bytesPerSample;
    // A type without an audio format gets a bare header; returning here also keeps the next line
    // from dividing by zero.
    if (frameBytes == 0) return RtpHeader::kSize;
    if (frames > (UINT64_MAX - RtpHeader::kSize) / frameBytes) return 0;
    return RtpHeader::kSize + frames * frameBytes;
}

bool RtpPacket::IsNewFormat(uint8_t pt) {
    const RtpPayloadTypeInfo* info = Lookup(pt);
    return info != nullptr && !info->legacy;
}

// Numbers that are not legacy, unknown ones included, come back unchanged, so callers can map
// without checking first.
uint8_t RtpPacket::LegacyToNewPayloadType(uint8_t pt) {
    const RtpPayloadTypeInfo* info = Lookup(pt);
    return info != nullptr && info->legacy ? info->twin : pt;
}

uint8_t RtpPacket::NewToLegacyPayloadType(uint8_t pt) {
    const RtpPayloadTypeInfo* info = Lookup(pt);
    // The twin test keeps a new type that has no legacy number from turning into 0.
    return info != nullptr && !info->legacy && info->twin != 0 ? info->twin : pt;
}

// ---------------------------------------------------------------------------------------------
// Creation and size

std::unique_ptr<Packet> RtpPacket::Create(uint8_t pt, uint64_t frames) {
    // Null for an unknown type or an overflowing size. Only the header is filled in below, so the
    // caller has to write or clear each channel's samples.
    uint64_t size = GetPacketSize(pt, frames);
    if (size == 0) return nullptr;
    auto pkt = Packet::Create(static_cast<size_t>(size));
    pkt->Resize(static_cast<size_t>(size));
    RtpHeader hdr(pkt->Data());
    hdr.Init(2);
    if (IsNewFormat(pt))
        hdr.SetPayloadType(pt);
    else
        hdr.SetLegacyPayloadType(pt);
    return pkt;
}

uint64_t RtpPacket::GetSamples(const Packet& pkt) {
    return GetLayout(pkt).frames;
}

// ---------------------------------------------------------------------------------------------
// Converters on a packet

void RtpPacket::PutChannel(Packet& pkt, const float* src, uint64_t chan, uint64_t stride, uint64_t offset,
                           uint64_t count) {
    Layout l = GetLayout(pkt);
    if (chan >= l.channels) return;
    // A count of 0 writes nothing here, while in GetChannel it means up to the end.
    count = ClipCount(l.frames, offset, count, false);
    if (count == 0) return;
    uint64_t step = l.channels * l.bytes;
    // offset counts frames in the packet only; src is read from its start. With 2 channels of 3
    // bytes, offset 10 and chan 1 start at byte (20 + 1) * 3 = 63 and move on by 6.
    uint8_t* dst = l.payload + (offset * l.channels + chan) * l.bytes;
    // Any width other than 3 is handled as 16-bit, so a new sample width in the type table needs
    // its own branch here and in the other converters.
    if (l.bytes == 3) {
        for (uint64_t i = 0; i < count; ++i, dst += step) Write24(dst, ToSample24(src[i * stride]));
    } else {
        for (uint64_t i = 0; i < count; ++i, dst += step) Write16(dst, ToSample16(src[i * stride]));
    }
}

void RtpPacket::PutChannel(Packet& pkt, const float* src, uint64_t chan, uint64_t stride) {
    // src must reach index (frames - 1) * stride.
    PutChannel(pkt, src, chan, stride, 0, GetSamples(pkt));
}

void RtpPacket::ClearChannel(Packet& pkt, uint64_t chan, uint64_t offset, uint64_t count) {
    Layout l = GetLayout(pkt);
    if (chan >= l.channels) return;
    count = ClipCount(l.frames, offset, count, false);
    if (count == 0) return;
    uint64_t step = l.channels * l.bytes;
    uint8_t* dst = l.payload + (offset * l.channels + chan) * l.bytes;
    // Zero bytes are silence in both sample formats, so no branch on the width is needed.
    for (uint64_t i = 0; i < count; ++i, dst += step) std::memset(dst, 0, static_cast<size_t>(l.bytes));
}

void RtpPacket::GetChannel(Packet& pkt, float* dst, uint64_t chan, uint64_t stride, uint64_t offset, uint64_t count) {
    Layout l = GetLayout(pkt);
    if (chan >= l.channels) return;
    // A count of 0 reads to the end of the packet. When nothing can be read, dst is left
    // untouched, so the caller must not take it as silence.
    count = ClipCount(l.frames, offset, count, true);
    if (count == 0) return;
    uint64_t step = l.channels * l.bytes;
    const uint8_t* src = l.payload + (offset * l.channels + chan) * l.bytes;
    if (l.bytes == 3) {
        for (uint64_t i = 0; i < count; ++i, src += step) dst[i * stride] = static_cast<float>(Read24(src)) * kInv24;
    } else {
        for (uint64_t i = 0; i < count; ++i, src += step) dst[i * stride] = static_cast<float>(Read16(src)) * kInv16;
    }
}

uint64_t RtpPacket::GetAllChannels(Packet& pkt, float* dst, uint64_t channels) {
    uint64_t own = GetLayout(pkt).channels;
    uint64_t filled = channels < own ? channels : own;
    // Using channels as the stride lays out frames of the caller's width. A 2-channel packet read
    // with channels = 4 fills dst[0], dst[1], dst[4] and dst[5]; the other slots keep their old
    // contents.
    for (uint64_t c = 0; c < filled; ++c) GetChannel(pkt, dst + c, c, channels, 0, 0);
    // The number of channels, not of frames.
    return filled;
}

// Returns the frames written, not the samples; src must hold that many times the packet's own
// channel count.
uint64_t RtpPacket::PutInterleaved(const float* src, Packet* pkt, uint64_t offset, uint64_t count) {
    if (pkt == nullptr) return 0;
    Layout l = GetLayout(*pkt);
    count = ClipCount(l.frames, offset, count, true);
    if (count == 0) return 0;
    uint64_t samples = count * l.channels;
    uint8_t* dst = l.payload + offset * l.channels * l.bytes;
    if (l.bytes == 3) {
        // Uses the single-precision converter, so the same input can give other bits than
        // PutChannel does.
        for (uint64_t i = 0; i < samples; ++i, dst += 3) Write24(dst, ToSample24Single(src[i]));
    } else {
        for (uint64_t i = 0; i < samples; ++i, dst += 2) Write16(dst, ToSample16(src[i]));
    }
    return count;
}

uint64_t RtpPacket::GetInterleaved(Packet* pkt, float* dst, uint64_t offset, uint64_t count) {
    if (pkt == nullptr) return 0;
    Layout l = GetLayout(*pkt);
    count = ClipCount(l.frames, offset, count, true);
    if (count == 0) return 0;
    uint64_t samples = count * l.channels;
    const uint8_t* src = l.payload + offset * l.channels * l.bytes;
    if (l.bytes == 3) {
        for (uint64_t i = 0; i < samples; ++i, src += 3) {
            // The 24-bit value in the upper three bytes of a 32-bit integer.
            uint32_t u = (static_cast<uint32_t>(src[0]) << 24) | (static_cast<uint32_t>(src[1]) << 16) |
                         (static_cast<uint32_t>(src[2]) << 8);
            // The shift puts the sample's sign in bit 31, so the cast alone makes it negative,
            // with no correction as in Read24. The low 8 bits are zero, so the float holds the
            // value exactly.
            dst[i] = static_cast<float>(static_cast<int32_t>(u)) * kInv32;
        }
    } else {
        for (uint64_t i = 0; i < samples; ++i, src += 2)
            dst[i] = static_cast<float>(static_cast<double>(Read16(src)) * kInv16Double);
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// The view

uint8_t* RtpPacket::GetHeader() const {
    // Tests the length only; a header with a wrong version is still returned.
    if (!packet_ || packet_->Size() < RtpHeader::kSize) return nullptr;
    return packet_->Data();
}

// Does nothing without a packet that can hold a fixed header. The copy includes the CSRC count and
// the padding and extension flags, so it can move where GetPayload finds the samples.
void RtpPacket::SetHeader(const uint8_t* hdr) {
    uint8_t* own = GetHeader();
    if (own != nullptr) std::memcpy(own, hdr, RtpHeader::kSize);
}

// Located afresh on each call, because the header bytes may have changed since; a pointer obtained
// earlier does not follow such a change.
uint8_t* RtpPacket::GetPayload() const {
    if (!packet_) return nullptr;
    const RtpPayloadSpan span = LocatePayload(packet_->Data(), packet_->Size());
    return span.fault == RtpFault::None ? packet_->Data() + span.offset : nullptr;
}

uint64_t RtpPacket::GetPayloadSize() const {
    if (!packet_) return 0;
    const RtpPayloadSpan span = LocatePayload(packet_->Data(), packet_->Size());
    // 0 stands for both an empty payload and a faulty packet; GetPayload tells them apart, being
    // null for the faulty one.
    return span.fault == RtpFault::None ? span.size : 0;
}

void RtpPacket::PutChannel(const float* src, uint64_t chan, uint64_t stride, uint64_t offset, uint64_t count) {
    // Without a packet, the view's converters do nothing, or return 0 where they have a result.
    if (packet_) PutChannel(*packet_, src, chan, stride, offset, count);
}

void RtpPacket::PutChannel(const float* src, uint64_t chan, uint64_t stride) {
    if (packet_) PutChannel(*packet_, src, chan, stride);
}

void RtpPacket::ClearChannel(uint64_t chan, uint64_t offset, uint64_t count) {
    if (packet_) ClearChannel(*packet_, chan, offset, count);
}

void RtpPacket::GetChannel(float* dst, uint64_t chan, uint64_t stride, uint64_t offset, uint64_t count) {
    if (packet_) GetChannel(*packet_, dst, chan, stride, offset, count);
}

uint64_t RtpPacket::GetAllChannels(float* dst, uint64_t channels) {
    return packet_ ? GetAllChannels(*packet_, dst, channels) : 0;
}

uint64_t RtpPacket::GetInterleaved(float* dst, uint64_t offset) {
    // The count of 0 means up to the end, so dst must have room for all frames from offset on,
    // times the packet's channels.
    return packet_ ? GetInterleaved(packet_.get(), dst, offset, 0) : 0;
}

}  // namespace Network
