// The interfaces of the RTP exchange with one device: the RTP manager (channels, sync and send
// stamping; also the audio clock), the optional send hook, and the audio manager that adds the
// conversion between RTP packets and float buffers. The device layer holds an IRtpAudioManager.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/ErrInfo.h"
#include "net/SockAddr.h"
#include "rtp/IRtp.h"
#include "rtp/ISync.h"

namespace Network {

class RtpPacket;

// Lets a caller replace what is sent for a stamped packet. Returning false sends packetsToSend in
// its place; returning true sends the packet itself.
class IRtpPacketHook {
public:
    virtual ~IRtpPacketHook() {}
    virtual bool OnSendPacket(RtpPacket& packet, std::vector<RtpPacket>& packetsToSend) = 0;
};

// The RTP exchange with one device, and its audio clock: targets are ticked once per block by which
// the received stream's timestamp advanced, with a negative position when the sync is lost.
class IRtpManager : public ISyncSource {
public:
    ~IRtpManager() override {}
    void AddTarget(ISyncTarget* target) override = 0;
    ErrInfo DelTarget(ISyncTarget* target) override = 0;
    // Checks the settings, then builds the receive channels (open at once) and the send channels.
    virtual ErrInfo Init(const RtpManagerInfo& info) = 0;
    virtual ErrInfo Start() = 0;
    // Closes and releases every channel.
    virtual void Stop() = 0;
    virtual bool IsStarted() = 0;
    virtual uint32_t GetRecvChanCount() = 0;
    virtual uint32_t GetSendChanCount() = 0;
    virtual ErrInfo SetSendChanAddr(uint32_t chan, const SockAddr& dest, const SockAddr& local) = 0;
    virtual ErrInfo SetSendChanAddr2(uint32_t chan, const SockAddr& dest, const SockAddr& local) = 0;
    // The payload type of a send channel's packets.
    virtual ErrInfo SetPayloadType(uint32_t chan, uint8_t pt) = 0;
    // One packet per receive channel for the current read position (empty where none arrived);
    // advances the read position by one.
    virtual void GetRecvPackets(std::vector<std::shared_ptr<Packet>>& out) = 0;
    // One packet per send channel, in channel order: stamped with the send sequence number and
    // timestamp and sent on its channel. Empty entries are skipped.
    virtual void SendPackets(std::vector<std::shared_ptr<Packet>>& packets) = 0;
    // Null removes the hook. Not owned.
    virtual void SetPacketHook(IRtpPacketHook* hook) = 0;
    // Whether the receive channel's last read position held a packet (false for a channel index
    // beyond the receive channels).
    virtual bool GetStreamState(uint32_t chan) = 0;
    // Ends the runs of stream gaps and sync losses that have been quiet for their time, with their
    // counts. For a periodic caller: while no packet arrives nothing else ends them.
    virtual void PollLogRuns() = 0;
};

// One block of audio in and out: bufs holds one entry per audio channel, the audio channels of RTP
// channel 0 first, then those of channel 1, and so on; each non-null entry points to frames floats.
class IRtpAudio {
public:
    virtual ~IRtpAudio() {}
    virtual void RecvAudio(std::vector<float*>& bufs, uint32_t frames) = 0;
    virtual void SendAudio(std::vector<float*>& bufs, uint32_t frames) = 0;
};

// The RTP manager with the audio conversion; its clock ticks are those of its RTP manager, passed on
// with itself as the source.
class IRtpAudioManager : public IRtpManager, public IRtpAudio {
public:
    ~IRtpAudioManager() override {}
};

}  // namespace Network
