// What the simulated Ql468 puts on the wire as audio: payload types, RTP packet layout and the sample
// values of every tuner. Tests recompute received audio with these functions; the simulator builds its
// packets with them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

constexpr uint32_t kFramesPerPacket = 192;  // frames of one block, one packet per tuner per block
constexpr uint32_t kRtpHeaderSize = 12;
constexpr uint32_t kBytesPerSample = 3;  // 24-bit big-endian stereo
constexpr uint32_t kChannelsPerStream = 2;
constexpr uint32_t kRtpPacketSize = kRtpHeaderSize + kFramesPerPacket * kChannelsPerStream * kBytesPerSample;  // 1164

// The payload type a device streams with: 48000 Hz gives 72 below audio protocol 2 and 100 from 2 on,
// 44100 Hz gives 74 and 101; any other rate 0 (the device does not stream).
uint8_t PayloadTypeFor(uint32_t sampleRate, uint32_t audioProtocol);

// Byte 1 of the header for a payload type. The legacy numbers 72 and 74 travel as the new number
// shifted left by one bit, which reads as marker 1 and the legacy type (0xC8, 0xCA); the new types as
// marker 0 and the type itself.
uint8_t HeaderByte1(uint8_t payloadType);

// The 24-bit sample of one audio channel (0 left, 1 right) of a tuner at a frame index, where the frame
// index is the stream's RTP timestamp minus its first timestamp (mod 2^32) plus the frame's place in
// the packet. Bits 17-22 hold the tuner, bit 16 the channel, bits 0-15 the low bits of the frame index;
// frames whose bit 16 is set are stored inverted (-v - 1), so both signs and both extremes occur.
int32_t SampleValue(uint32_t tuner, uint32_t channel, uint64_t frameIndex);

// The float a receiver gets for that sample: value x (1/8388607) in single precision.
float SampleFloat(uint32_t tuner, uint32_t channel, uint64_t frameIndex);

// One complete RTP packet of kRtpPacketSize bytes for a tuner (SSRC 0).
std::string BuildRtpPacket(uint8_t payloadType, uint16_t seq, uint32_t timestamp, uint32_t tuner,
                           uint64_t firstFrameIndex);

// Header fields of a received RTP datagram (at least 12 bytes).
struct RtpHeaderView {
    uint8_t version = 0;
    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
};
bool ReadRtpHeader(std::string_view packet, RtpHeaderView& out);

// The 24-bit big-endian sample at (frame, channel) of a stereo packet's payload, sign-extended.
int32_t ReadSample24(std::string_view packet, uint32_t frame, uint32_t channel);

}  // namespace sim
