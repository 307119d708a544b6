// Fuzz target for the RTP packet view: arbitrary datagram bytes through the header accessors, the
// frame count and every converter, which must stay inside the datagram whatever it holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rtp/RtpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Network::Packet;
    using Network::RtpPacket;
    // The first byte picks offset and count for the converters; the rest is the datagram.
    uint8_t knobs = size > 0 ? data[0] : 0;
    if (size > 0) {
        ++data;
        --size;
    }
    auto pkt = std::make_shared<Packet>(size);
    pkt->Resize(size);
    if (size > 0) std::memcpy(pkt->Data(), data, size);
    RtpPacket view{std::shared_ptr<Packet>(pkt)};

    uint64_t frames = view.GetSamples();
    uint64_t payload = view.GetPayloadSize();
    if (payload > size) __builtin_trap();
    // The payload found past the CSRC list and extension, before the padding, lies inside the
    // datagram; a packet the stream check takes holds exactly the stream's frames there.
    const Network::RtpPayloadSpan span = RtpPacket::LocatePayload(pkt->Data(), size);
    if (span.fault == Network::RtpFault::None && (span.offset < 12 || span.offset + span.size > size))
        __builtin_trap();
    if (span.fault == Network::RtpFault::None && view.GetPayload() != pkt->Data() + span.offset) __builtin_trap();
    const Network::RtpStreamFormat want{static_cast<uint8_t>(knobs & 1 ? 0 : 100), 48000, 2,
                                        static_cast<uint32_t>(knobs >> 1)};
    const Network::RtpCheck check = RtpPacket::Check(*pkt, want);
    if (check.fault == Network::RtpFault::None && frames != want.frames) __builtin_trap();
    if (uint8_t* hdr = view.GetHeader()) {
        Network::RtpHeader h(hdr);
        uint64_t frameBytes = uint64_t{h.GetChannels()} * h.GetBytesPerSample();
        if (frameBytes != 0 && frames * frameBytes > payload) __builtin_trap();
        (void)h.GetSeqNum();
        (void)h.GetTimestamp();
        (void)h.GetSsrc();
    }
    uint32_t channels = view.GetHeader() ? Network::RtpHeader(view.GetHeader()).GetChannels() : 0;
    uint64_t offset = knobs & 0x0F;
    uint64_t count = knobs >> 4;
    // Buffers sized from what the packet claims, plus room for a stray channel index.
    std::vector<float> buf((frames + 1) * (channels + 1) + 16, 0.25f);
    for (uint64_t c = 0; c <= channels; ++c) {
        view.GetChannel(buf.data(), c, 1, offset, count);
        view.PutChannel(buf.data(), c, 1, offset, count);
        view.ClearChannel(c, offset, count);
    }
    view.GetAllChannels(buf.data(), channels + 1);
    view.GetInterleaved(buf.data(), offset);
    RtpPacket::PutInterleaved(buf.data(), pkt.get(), offset, count);
    if (pkt->Size() != size) __builtin_trap();
    return 0;
}
