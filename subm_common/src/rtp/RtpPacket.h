// RTP packets of the audio streams: the system's payload-type table (72 to 125 with the legacy
// numbers), the 12-byte header accessors, Network::RtpPacket (a view of a Network::Packet as an RTP
// packet) and the bit-exact converters between packet samples and the host's float samples.
// Used by the RTP channels and managers and by the device layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/SockAddr.h"

namespace Network {

// Big-endian 32-bit accessors (p[0] is the most significant byte).
inline uint32_t ReadBE32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void WriteBE32(uint8_t* p, const uint32_t& v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// One payload type: sample rate, channels per packet, bytes per sample, and its legacy twin (the
// other number of the same format, 0 when it has none). Type 80 is valid without an audio format.
struct RtpPayloadTypeInfo {
    uint8_t type;
    uint32_t sampleFreq;
    uint32_t channels;
    uint32_t bytesPerSample;
    uint8_t twin;
    bool legacy;  // the number is the legacy number of its twin
};

// Every valid payload type of the system; any number not listed is invalid.
inline constexpr RtpPayloadTypeInfo RtpPayloadTypeTable[] = {
    {72, 48000, 2, 3, 100, true},   {74, 44100, 2, 3, 101, true},   {80, 0, 0, 0, 0, false},
    {84, 16000, 17, 2, 106, true},  {86, 16000, 1, 2, 107, true},   {88, 48000, 17, 2, 108, true},
    {90, 16000, 64, 2, 0, false},   {91, 48000, 64, 2, 0, false},   {92, 16000, 128, 2, 0, false},
    {93, 48000, 128, 2, 0, false},  {94, 16000, 2, 2, 0, false},    {95, 48000, 2, 2, 0, false},
    {96, 16000, 4, 2, 0, false},    {97, 48000, 4, 2, 0, false},    {98, 16000, 6, 2, 0, false},
    {99, 48000, 6, 2, 0, false},    {100, 48000, 2, 3, 72, false},  {101, 44100, 2, 3, 74, false},
    {102, 16000, 5, 2, 0, false},   {103, 16000, 9, 2, 0, false},   {104, 16000, 13, 2, 0, false},
    {105, 16000, 16, 2, 0, false},  {106, 16000, 17, 2, 84, false}, {107, 16000, 1, 2, 86, false},
    {108, 48000, 17, 2, 88, false}, {109, 48000, 16, 2, 0, false},  {110, 48000, 1, 2, 0, false},
    {111, 32000, 17, 2, 0, false},  {112, 32000, 16, 2, 0, false},  {113, 32000, 1, 2, 0, false},
    {114, 16000, 96, 2, 0, false},  {115, 32000, 96, 2, 0, false},  {116, 48000, 96, 2, 0, false},
    {117, 16000, 8, 2, 0, false},   {118, 32000, 8, 2, 0, false},   {119, 48000, 8, 2, 0, false},
    {120, 16000, 24, 2, 0, false},  {121, 32000, 24, 2, 0, false},  {122, 48000, 24, 2, 0, false},
    {123, 16000, 32, 2, 0, false},  {124, 32000, 32, 2, 0, false},  {125, 48000, 32, 2, 0, false},
};

// Why a received datagram is not a usable packet of its stream; None for a usable one.
enum class RtpFault : uint8_t {
    None,
    Short,        // fewer bytes than the 12-byte fixed header
    Version,      // the version field is not 2
    HeaderSize,   // the CSRC list or the header extension reaches past the datagram's end
    Padding,      // the padding count is 0 or reaches into the header
    PayloadType,  // not the channel's type, or not a type of the stream's rate with an audio format
    Channels,     // a type whose channel count differs from the channel's
    Size,         // the payload does not hold exactly the stream's frames
};

// Where the samples of a datagram lie: past the fixed header, the CSRC list and the header
// extension, and before the padding. fault is None, Short, Version, HeaderSize or Padding.
struct RtpPayloadSpan {
    RtpFault fault = RtpFault::Short;
    size_t offset = 0;  // first payload byte
    size_t size = 0;    // payload bytes, padding excluded
};

// What a receive channel takes: packets of payloadType (or of its legacy or new twin), or, when
// payloadType is 0, of any type of sampleFreq that has an audio format; each with `channels` audio
// channels and exactly `frames` frames.
struct RtpStreamFormat {
    uint8_t payloadType = 0;
    uint32_t sampleFreq = 0;
    uint32_t channels = 0;
    uint32_t frames = 0;
};

// The verdict on one received datagram; payloadType is the header's (0 when there is no header).
struct RtpCheck {
    RtpFault fault = RtpFault::Short;
    uint8_t payloadType = 0;
    RtpPayloadSpan span;
};

// A short English name of a fault for log lines.
const wchar_t* RtpFaultText(RtpFault fault);

// Accessors on the 12 header bytes that hdr points to. They do not check the packet's size: the
// caller makes sure the packet holds a header (RtpPacket::GetHeader gives null when it does not).
class RtpHeader {
public:
    static constexpr size_t kSize = 12;

    explicit RtpHeader(uint8_t* hdr) : hdr_(hdr) {}

    // All 12 bytes 0, then the version bits.
    void Init(uint32_t version);
    uint32_t GetVersion() const { return hdr_[0] >> 6; }
    void SetVersion(uint32_t version);
    bool GetMarker() const { return (hdr_[1] & 0x80) != 0; }
    uint8_t GetPayloadType() const { return hdr_[1] & 0x7F; }
    // Stores a valid type and keeps the marker bit; an invalid type is refused (false, unchanged).
    bool SetPayloadType(uint8_t pt);
    // Stores the legacy form of a type that has a legacy number: byte 1 = (new number << 1), which
    // reads as marker 1 and the legacy number. Any other type is refused (false, unchanged).
    bool SetLegacyPayloadType(uint8_t pt);
    uint16_t GetSeqNum() const { return ReadBE16(hdr_ + 2); }
    void SetSeqNum(uint16_t seq) { WriteBE16(hdr_ + 2, seq); }
    uint32_t GetTimestamp() const { return ReadBE32(hdr_ + 4); }
    void SetTimestamp(uint32_t ts) { WriteBE32(hdr_ + 4, ts); }
    uint32_t GetSsrc() const { return ReadBE32(hdr_ + 8); }
    void SetSsrc(uint32_t ssrc) { WriteBE32(hdr_ + 8, ssrc); }
    // The header's payload type is a valid type.
    bool IsValid() const;
    uint32_t GetChannels() const;
    uint32_t GetBytesPerSample() const;
    // Bits of byte 0 beside the version: padding, extension, CSRC count.
    bool GetPadding() const { return (hdr_[0] & 0x20) != 0; }
    bool GetExtension() const { return (hdr_[0] & 0x10) != 0; }
    uint32_t GetCsrcCount() const { return hdr_[0] & 0x0F; }
    // The first byte after the fixed 12 bytes: the payload only when the packet has no CSRC list and
    // no header extension (RtpPacket::LocatePayload finds it in every case).
    uint8_t* GetPayload() const { return hdr_ + kSize; }

private:
    uint8_t* hdr_;
};

// A Network::Packet seen as an RTP packet. Copies share the packet; an RtpPacket may be empty.
// Every operation is safe on an empty RtpPacket and on any received datagram: the sample operations
// find the payload with LocatePayload and do nothing on a datagram whose header is not well formed.
class RtpPacket {
public:
    explicit RtpPacket(std::shared_ptr<Packet>&& packet) : packet_(std::move(packet)) {}
    virtual ~RtpPacket() = default;

    // --- payload types (pure) ---
    static bool IsValidPayloadType(uint8_t pt);
    static uint32_t GetPayloadTypeSampleFreq(uint8_t pt);
    static uint32_t GetPayloadTypeChannels(uint8_t pt);
    static uint32_t GetPayloadTypeBytesPerSample(uint8_t pt);
    // The 16-bit new-format type of a rate and channel count; 0 when there is none.
    static uint8_t GetPayloadType(uint32_t rate, uint32_t channels);
    // The 24-bit stereo type of a rate: 44100 gives 101, 48000 gives 100, anything else 0.
    static uint8_t GetPayloadType(uint32_t rate);
    // 12 + frames x channels x bytes for a valid type (12 for type 80); 0 for an invalid type and
    // for a size that does not fit in 64 bits.
    static uint64_t GetPacketSize(uint8_t pt, uint64_t frames);
    static constexpr uint64_t GetHeaderSize() { return RtpHeader::kSize; }
    // Valid and not one of the legacy numbers 72, 74, 84, 86, 88.
    static bool IsNewFormat(uint8_t pt);
    static uint8_t LegacyToNewPayloadType(uint8_t pt);
    static uint8_t NewToLegacyPayloadType(uint8_t pt);

    // A zero-filled packet of GetPacketSize(pt, frames) bytes with its header set (version 2,
    // sequence number, timestamp and SSRC 0, the type in its new or legacy form). An invalid type
    // gives an empty pointer.
    static std::unique_ptr<Packet> Create(uint8_t pt, uint64_t frames);

    // Frames held: payload bytes / (channels x bytes); 0 for an invalid type, for type 80 and for a
    // datagram without a well-formed header (see LocatePayload).
    static uint64_t GetSamples(const Packet& pkt);

    // Finds the payload of a datagram of size bytes, honouring the CSRC count, the extension length
    // and the padding count. Never reads outside data[0, size).
    static RtpPayloadSpan LocatePayload(const uint8_t* data, size_t size);
    // Whether a received datagram is a packet of the stream that `want` describes: version 2, a
    // well-formed header, the channel's payload type and exactly the stream's frames.
    static RtpCheck Check(const Packet& pkt, const RtpStreamFormat& want);

    // --- converters on a packet ---
    // chan must be below the packet's channel count (otherwise nothing is done); stride is the
    // distance between successive floats; offset and count are frames.
    static void PutChannel(Packet& pkt, const float* src, uint64_t chan, uint64_t stride, uint64_t offset,
                           uint64_t count);
    static void PutChannel(Packet& pkt, const float* src, uint64_t chan, uint64_t stride);
    static void ClearChannel(Packet& pkt, uint64_t chan, uint64_t offset, uint64_t count);
    // A count of 0 reads to the end of the packet.
    static void GetChannel(Packet& pkt, float* dst, uint64_t chan, uint64_t stride, uint64_t offset, uint64_t count);
    // Fills an interleaved buffer of `channels` floats per frame; channels beyond the packet's own
    // are left untouched. Returns the number of channels filled.
    static uint64_t GetAllChannels(Packet& pkt, float* dst, uint64_t channels);
    // Interleaved floats into the packet from frame offset (count 0: to the end); frames written.
    static uint64_t PutInterleaved(const float* src, Packet* pkt, uint64_t offset, uint64_t count);
    // The packet's samples into interleaved floats (count 0: to the end); frames read.
    static uint64_t GetInterleaved(Packet* pkt, float* dst, uint64_t offset, uint64_t count);

    // --- the view ---
    bool IsEmpty() const { return !packet_; }
    std::shared_ptr<Packet> GetPacket() const { return packet_; }
    // Byte 0 of the packet; null for an empty RtpPacket or a packet shorter than the header.
    uint8_t* GetHeader() const;
    // Copies 12 bytes into the header; nothing on an empty RtpPacket or one shorter than the header.
    void SetHeader(const uint8_t* hdr);
    // The first payload byte (past the CSRC list and the extension); null for an empty RtpPacket or
    // a datagram without a well-formed header.
    uint8_t* GetPayload() const;
    // Payload bytes without the header, its CSRC list and extension, and the padding; 0 for an
    // empty RtpPacket or a datagram without a well-formed header.
    uint64_t GetPayloadSize() const;
    uint64_t GetSamples() const { return packet_ ? GetSamples(*packet_) : 0; }

    void PutChannel(const float* src, uint64_t chan, uint64_t stride, uint64_t offset, uint64_t count);
    void PutChannel(const float* src, uint64_t chan, uint64_t stride);
    void ClearChannel(uint64_t chan, uint64_t offset, uint64_t count);
    void GetChannel(float* dst, uint64_t chan, uint64_t stride, uint64_t offset, uint64_t count);
    uint64_t GetAllChannels(float* dst, uint64_t channels);
    // Reads from frame offset to the end into interleaved floats; frames read.
    uint64_t GetInterleaved(float* dst, uint64_t offset);

private:
    std::shared_ptr<Packet> packet_;
};

}  // namespace Network
