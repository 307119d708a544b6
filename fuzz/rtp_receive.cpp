// Fuzz target for the RTP receive path: arbitrary datagrams through the RTP manager's receive
// handler into the reorder rings, with a clock target that reads and sends one block per tick
// through the audio manager, as the device does. Nothing may crash or touch memory out of bounds.
//
// Input: byte 0 chooses the block size (frames) and the ring; then records of
// [length][channel][length bytes of datagram] until the input ends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "msg/JsonMsgCommonDefs.h"
#include "net/NetManager.h"
#include "rtp/RtpAudioManager.h"

namespace {

// Reads and sends one block per valid tick into buffers of the chosen size.
class BlockReader : public Network::ISyncTarget {
public:
    BlockReader(Network::RtpAudioManager& am, uint32_t frames, size_t recvEntries, size_t sendEntries)
        : am_(am), frames_(frames), data_((recvEntries + sendEntries) * (frames + 1)) {
        float* p = data_.data();
        for (size_t i = 0; i < recvEntries; ++i, p += frames + 1) recv_.push_back(p);
        for (size_t i = 0; i < sendEntries; ++i, p += frames + 1) send_.push_back(p);
        if (!recv_.empty()) recv_[0] = nullptr;  // a channel the host does not want
    }
    void OnSync(Network::ISyncSource*, int64_t syncPos, uint32_t) override {
        if (syncPos < 0) return;
        am_.RecvAudio(recv_, frames_);
        am_.SendAudio(send_, frames_);
        (void)am_.GetStreamState(0);
    }

private:
    Network::RtpAudioManager& am_;
    uint32_t frames_;
    std::vector<float> data_;
    std::vector<float*> recv_;
    std::vector<float*> send_;
};

Network::NetManager& Net() {
    // Never started: the channels here have no addresses and so no sockets.
    static Network::NetManager* net = new Network::NetManager(L"fuzz", false);
    return *net;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t knobs = data[0];
    ++data;
    --size;

    Network::RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = 1 + (knobs & 0x1F);
    info.RecvBufSize = 1 + (knobs >> 5);  // 1..8 slots
    info.RecvBufDelay = info.RecvBufSize / 2;
    info.RecvChans.resize(3);
    info.RecvChans[1].PayloadType = 95;   // 16-bit stereo
    info.RecvChans[2].PayloadType = 110;  // 16-bit mono
    info.SendChans.resize(2);
    info.SendChans[0].PayloadType = 100;  // 24-bit stereo
    info.SendChans[1].PayloadType = 0;    // invalid: no packet

    Network::RtpAudioManager am(ComponentInfo(L"Fuzz"), Net());
    ErrInfo err = am.Init(info);
    if (!err.IsOk()) {
        err.SetChecked();
        return 0;
    }
    BlockReader reader(am, info.PacketSmplSize, am.GetRtpManager().GetRecvAudioChansCount(),
                       am.GetRtpManager().GetSendAudioChansCount());
    am.AddTarget(&reader);

    Network::RtpManager& rtp = am.GetRtpManager();
    while (size >= 2) {
        const size_t len = data[0];
        const uint32_t chan = data[1] % 3;
        data += 2;
        size -= 2;
        const size_t n = len < size ? len : size;
        auto packet = Network::Packet::Create(n);
        packet->Resize(n);
        if (n > 0) std::memcpy(packet->Data(), data, n);
        data += n;
        size -= n;
        rtp.OnRtpPacket(rtp.GetRecvChan(chan).get(), std::move(packet), Network::SockAddr());
    }
    am.Stop();
    return 0;
}
