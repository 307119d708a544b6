// Network::RtpAudioManager, what a device creates for its audio: an RTP manager plus the conversion
// between RTP packets and per-channel float buffers, one block per clock tick. It passes the RTP
// manager's ticks on to its own targets (the device).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "core/ComponentInfo.h"
#include "rtp/IRtpManager.h"
#include "rtp/RtpManager.h"

class IDebugLog;

namespace Network {

class RtpAudioManager : public IRtpAudioManager, public ISyncTarget {
public:
    RtpAudioManager(const ComponentInfo& info, INetManager& net);
    // Releases the RTP manager (which closes its channels) before its own targets; does not Stop.
    ~RtpAudioManager() override;
    RtpAudioManager(const RtpAudioManager&) = delete;
    RtpAudioManager& operator=(const RtpAudioManager&) = delete;

    // Own targets, not the RTP manager's.
    void AddTarget(ISyncTarget* target) override;
    ErrInfo DelTarget(ISyncTarget* target) override;

    // Forwarded to the RTP manager.
    ErrInfo Init(const RtpManagerInfo& info) override { return rtp_->Init(info); }
    ErrInfo Start() override { return rtp_->Start(); }
    void Stop() override { rtp_->Stop(); }
    bool IsStarted() override { return rtp_->IsStarted(); }
    uint32_t GetRecvChanCount() override { return rtp_->GetRecvChanCount(); }
    uint32_t GetSendChanCount() override { return rtp_->GetSendChanCount(); }
    ErrInfo SetSendChanAddr(uint32_t chan, const SockAddr& dest, const SockAddr& local) override {
        return rtp_->SetSendChanAddr(chan, dest, local);
    }
    ErrInfo SetSendChanAddr2(uint32_t chan, const SockAddr& dest, const SockAddr& local) override {
        return rtp_->SetSendChanAddr2(chan, dest, local);
    }
    ErrInfo SetPayloadType(uint32_t chan, uint8_t pt) override { return rtp_->SetPayloadType(chan, pt); }
    void GetRecvPackets(std::vector<std::shared_ptr<Packet>>& out) override { rtp_->GetRecvPackets(out); }
    void SendPackets(std::vector<std::shared_ptr<Packet>>& packets) override { rtp_->SendPackets(packets); }
    void SetPacketHook(IRtpPacketHook* hook) override { rtp_->SetPacketHook(hook); }
    bool GetStreamState(uint32_t chan) override { return rtp_->GetStreamState(chan); }
    void PollLogRuns() override { rtp_->PollLogRuns(); }

    // ISyncTarget: a tick of the RTP manager, passed on with this manager as the source.
    void OnSync(ISyncSource* source, int64_t syncPos, uint32_t syncFreq) override;

    // IRtpAudio
    // One block of every receive channel into bufs. A channel without a packet for this block, or
    // whose packet does not fit the block (channel or frame count), gives zeros.
    void RecvAudio(std::vector<float*>& bufs, uint32_t frames) override;
    // One block from bufs to every send channel; a null entry sends silence on its audio channel.
    void SendAudio(std::vector<float*>& bufs, uint32_t frames) override;

    RtpManager& GetRtpManager() { return *rtp_; }

private:
    std::unique_ptr<RtpManager> rtp_;
    std::shared_ptr<IDebugLog> log_;
    std::set<ISyncTarget*> targets_;
};

}  // namespace Network
