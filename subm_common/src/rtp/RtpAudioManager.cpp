// The RTP audio manager: its own clock targets, the passing on of the RTP manager's ticks, and the
// per-block conversion between the RTP packets of every channel and the caller's float buffers.
#include "rtp/RtpAudioManager.h"

#include "log/DebugLog.h"
#include "log/Environment.h"
#include "log/Statistics.h"
#include "rtp/RtpPacket.h"

namespace Network {
namespace {

void Zero(float* buf, uint32_t frames) {
    if (buf == nullptr) return;
    for (uint32_t i = 0; i < frames; ++i) buf[i] = 0.0f;
}

}  // namespace

RtpAudioManager::RtpAudioManager(const ComponentInfo& info, INetManager& net)
    : rtp_(std::make_unique<RtpManager>(info, net)), log_(EnvironmentLog()) {
    rtp_->AddTarget(static_cast<ISyncTarget*>(this));
}

RtpAudioManager::~RtpAudioManager() {
    // The RTP manager goes first: it closes its inputs, so no tick is under way when the targets go.
    rtp_.reset();
    targets_.clear();
    log_.reset();
}

void RtpAudioManager::AddTarget(ISyncTarget* target) {
    targets_.insert(target);
}

ErrInfo RtpAudioManager::DelTarget(ISyncTarget* target) {
    ErrInfo err(ERRINFO("Network::RtpAudioManager::DelTarget"));
    if (targets_.erase(target) == 0) return err.SetErrStr(L"Sync target not found");
    return err;
}

void RtpAudioManager::OnSync(ISyncSource* source, int64_t syncPos, uint32_t syncFreq) {
    (void)source;
    for (ISyncTarget* target : targets_) target->OnSync(static_cast<ISyncSource*>(this), syncPos, syncFreq);
}

void RtpAudioManager::RecvAudio(std::vector<float*>& bufs, uint32_t frames) {
    DurationLogger duration(L"RtpAudioManager::RecvAudio");
    std::vector<std::shared_ptr<Packet>> packets;
    rtp_->GetRecvPackets(packets);
    const uint32_t chans = rtp_->GetRecvChanCount();
    if (packets.size() != chans) return;
    if (rtp_->GetRecvAudioChansCount() != bufs.size()) return;

    size_t k = 0;
    for (uint32_t ch = 0; ch < chans; ++ch) {
        const uint32_t c = rtp_->GetRecvChanAudioChans(ch);
        Packet* pkt = packets[ch].get();
        // A packet that does not fit the block counts as lost: its channel plays silence and the
        // other channels go on, so no buffer keeps the audio of an earlier block.
        bool fits = pkt != nullptr && pkt->Size() >= RtpHeader::kSize;
        if (fits) {
            const RtpHeader header(pkt->Data());
            fits = RtpPacket::GetPayloadTypeChannels(header.GetPayloadType()) == c &&
                   RtpPacket::GetSamples(*pkt) == frames;
        }
        for (uint32_t j = 0; j < c; ++j, ++k) {
            float* buf = bufs[k];
            if (buf == nullptr) continue;
            if (fits)
                RtpPacket::GetChannel(*pkt, buf, j, 1, 0, 0);
            else
                Zero(buf, frames);
        }
    }
}

void RtpAudioManager::SendAudio(std::vector<float*>& bufs, uint32_t frames) {
    if (rtp_->GetSendAudioChansCount() != bufs.size()) return;
    const uint32_t chans = rtp_->GetSendChanCount();
    std::vector<std::shared_ptr<Packet>> packets(chans);
    size_t k = 0;
    for (uint32_t ch = 0; ch < chans; ++ch) {
        const uint8_t pt = rtp_->GetSendChanPayloadType(ch);
        const uint32_t c = RtpPacket::GetPayloadTypeChannels(pt);
        // An invalid type gives no packet; the manager skips the empty entry.
        std::unique_ptr<Packet> packet = RtpPacket::Create(pt, frames);
        for (uint32_t j = 0; j < c; ++j, ++k) {
            if (!packet) continue;
            if (bufs[k] != nullptr)
                RtpPacket::PutChannel(*packet, bufs[k], j, 1);
            else
                RtpPacket::ClearChannel(*packet, j, 0, frames);
        }
        packets[ch] = std::move(packet);
    }
    rtp_->SendPackets(packets);
}

}  // namespace Network
