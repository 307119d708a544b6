// RTP packet building and sample values of the simulated Ql468 (see SimAudio.h).
#include "ql468-sim/SimAudio.h"

namespace sim {

// Builds and decodes RTP packets of 24-bit audio whose samples encode their own tuner, channel and
// frame position. BuildRtpPacket fills the payload from SampleValue, and ReadRtpHeader and
// ReadSample24 undo the packing. Nothing here keeps state, so the caller supplies sequence number,
// timestamp and frame index. A sample rate other than 48000 or 44100 yields payload type 0.
uint8_t PayloadTypeFor(uint32_t sampleRate, uint32_t audioProtocol) {
    bool modern = audioProtocol >= 2;
    if (sampleRate == 48000) return modern ? 100 : 72;
    if (sampleRate == 44100) return modern ? 101 : 74;
    return 0;
}

// For 72 the result is 200 (0xC8), which ReadRtpHeader splits into marker set and payload type 72;
// 74 likewise gives 202. Other types go out with the marker clear.
uint8_t HeaderByte1(uint8_t payloadType) {
    switch (payloadType) {
        case 72:
            return static_cast<uint8_t>(100 << 1);
        case 74:
            return static_cast<uint8_t>(101 << 1);
        default:
            return payloadType & 0x7F;
    }
}

int32_t SampleValue(uint32_t tuner, uint32_t channel, uint64_t frameIndex) {
    // Tuner in bits 17 to 22, channel in bit 16, frame in the low 16, so v never exceeds 8388607.
    // Tuners 64 apart give equal values.
    int32_t v = static_cast<int32_t>(((tuner & 63u) << 17) | ((channel & 1u) << 16) | (frameIndex & 0xFFFFu));
    // Every other run of 65536 frames is complemented, which stays within 24 bits and stretches
    // the repeat period to 131072 frames. Tuner 1, channel 1 gives 196613 at frame 5 and -196614
    // at frame 65541.
    return ((frameIndex >> 16) & 1u) ? -v - 1 : v;
}

float SampleFloat(uint32_t tuner, uint32_t channel, uint64_t frameIndex) {
    // The lowest sample, -8388608, lands slightly below -1.0.
    return static_cast<float>(SampleValue(tuner, channel, frameIndex)) * (1.0f / 8388607.0f);
}

std::string BuildRtpPacket(uint8_t payloadType, uint16_t seq, uint32_t timestamp, uint32_t tuner,
                           uint64_t firstFrameIndex) {
    // The zero fill also supplies the SSRC, which is not written below.
    std::string p(kRtpPacketSize, '\0');
    auto put = [&](size_t at, uint32_t v, int bytes) {
        // Writes the low byte last, giving network byte order.
        for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[at + static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    };
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(HeaderByte1(payloadType));
    put(2, seq, 2);
    put(4, timestamp, 4);
    size_t at = kRtpHeaderSize;
    for (uint32_t f = 0; f < kFramesPerPacket; ++f) {
        for (uint32_t c = 0; c < kChannelsPerStream; ++c) {
            put(at, static_cast<uint32_t>(SampleValue(tuner, c, firstFrameIndex + f)) & 0xFFFFFFu, 3);
            at += kBytesPerSample;
        }
    }
    return p;
}

bool ReadRtpHeader(std::string_view packet, RtpHeaderView& out) {
    // A short packet leaves out untouched; the version is extracted but not checked.
    if (packet.size() < kRtpHeaderSize) return false;
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(packet[i])); };
    out.version = static_cast<uint8_t>(b(0) >> 6);
    out.marker = (b(1) & 0x80) != 0;
    out.payload_type = static_cast<uint8_t>(b(1) & 0x7F);
    out.seq = static_cast<uint16_t>((b(2) << 8) | b(3));
    out.timestamp = (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7);
    out.ssrc = (b(8) << 24) | (b(9) << 16) | (b(10) << 8) | b(11);
    return true;
}

int32_t ReadSample24(std::string_view packet, uint32_t frame, uint32_t channel) {
    size_t at = kRtpHeaderSize + (static_cast<size_t>(frame) * kChannelsPerStream + channel) * kBytesPerSample;
    // Past the end the result is 0, which is also a valid sample value.
    if (at + kBytesPerSample > packet.size()) return 0;
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(packet[at + i])); };
    uint32_t v = (b(0) << 16) | (b(1) << 8) | b(2);
    // Extends the sign from bit 23: 0xFFFFFF becomes -1.
    if (v & 0x800000u) v |= 0xFF000000u;
    return static_cast<int32_t>(v);
}

}  // namespace sim
