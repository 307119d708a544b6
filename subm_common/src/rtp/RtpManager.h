// Network::RtpManager, the RTP exchange with one device and the audio clock of the system: it owns
// the receive and send channels, follows the stream's shared sequence numbering and timestamp,
// files packets into the reorder rings, ticks its clock targets once per block of timestamp advance and
// stamps the packets it sends. Owned by the RTP audio manager.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/ComponentInfo.h"
#include "core/Threads.h"
#include "log/ErrorState.h"
#include "log/Statistics.h"
#include "rtp/IRtpManager.h"
#include "rtp/RtpChannels.h"
#include "rtp/RtpPacket.h"

class IDebugLog;

namespace Network {

class RtpManager : public IRtpManager, public IRtpReceiver {
public:
    RtpManager(const ComponentInfo& info, INetManager& net);
    // Closes and releases the channels and ends the runs of losses in the log; does not Stop (no
    // statistics, no "Stopped" line).
    ~RtpManager() override;
    RtpManager(const RtpManager&) = delete;
    RtpManager& operator=(const RtpManager&) = delete;

    // IRtpManager
    void AddTarget(ISyncTarget* target) override;
    ErrInfo DelTarget(ISyncTarget* target) override;
    // Besides the settings' own errors, fails when an input of a receive channel could not open and
    // the sockets do not reopen themselves; the channels built are then released again.
    ErrInfo Init(const RtpManagerInfo& info) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() override { return started_; }
    uint32_t GetRecvChanCount() override { return static_cast<uint32_t>(recvChans_.size()); }
    uint32_t GetSendChanCount() override { return static_cast<uint32_t>(sendChans_.size()); }
    ErrInfo SetSendChanAddr(uint32_t chan, const SockAddr& dest, const SockAddr& local) override;
    ErrInfo SetSendChanAddr2(uint32_t chan, const SockAddr& dest, const SockAddr& local) override;
    ErrInfo SetPayloadType(uint32_t chan, uint8_t pt) override;
    void GetRecvPackets(std::vector<std::shared_ptr<Packet>>& out) override;
    void SendPackets(std::vector<std::shared_ptr<Packet>>& packets) override;
    void SetPacketHook(IRtpPacketHook* hook) override { packetHook_ = hook; }
    bool GetStreamState(uint32_t chan) override;
    void PollLogRuns() override;

    // IRtpReceiver: the receive handler, on the service thread that received the datagram.
    void OnRtpPacket(RtpRecvChan* chan, std::unique_ptr<Packet> packet, const SockAddr& from) override;

    // Audio channels of one RTP channel (the payload type's channel count; 2 for a receive channel
    // whose type is not set, 0 for an invalid send type or a channel index out of range) and their
    // sums over all channels.
    uint32_t GetRecvChanAudioChans(uint32_t chan);
    uint32_t GetSendChanAudioChans(uint32_t chan);
    uint32_t GetRecvAudioChansCount();
    // The payload type of a send channel's packets; 0 for a channel index out of range.
    uint8_t GetSendChanPayloadType(uint32_t chan);
    uint32_t GetSendAudioChansCount();
    // Ticks every target, in set order, with this manager as the source.
    void NotifyTargets(int64_t syncPos);

    const RtpManagerInfo& GetInfo() const { return info_; }
    const std::wstring& GetName() const { return name_.name; }
    // Received datagrams dropped as invalid (see RtpPacket::Check), and valid packets that arrived
    // outside the window and were not (or not yet) taken for a new position. Both count from
    // construction.
    uint64_t GetInvalidPacketCount();
    uint64_t GetStrayPacketCount();

    // How many blocks of one run outside the window (each following the last: the next number, or a
    // few numbers on with the timestamp advanced by as many blocks) must arrive before the sync
    // follows them; one stray packet alone never moves it.
    static constexpr uint32_t kProbationPackets = 2;
    // Packets up to this many sequence numbers behind the read position are late ones of the
    // current stream and dropped; packets further behind may start a new position.
    static constexpr int64_t kMaxMisorder = 100;
    // A receive channel, or null for an index out of range; for feeding packets in-process.
    std::shared_ptr<RtpRecvChan> GetRecvChan(uint32_t chan) {
        return chan < recvChans_.size() ? recvChans_[chan] : nullptr;
    }

private:
    // A valid packet outside the window, kept while its run is on probation.
    struct HeldPacket {
        RtpRecvChan* chan;
        std::shared_ptr<Packet> packet;
        uint16_t seq;
    };

    void ReleaseChannels();
    // The nearest 64-bit sequence number and timestamp whose low bits are those received, from the
    // newest ones seen. Under recvChansLock_.
    int64_t ExtendSeq(uint16_t s) const {
        return newest_.seq + static_cast<int16_t>(static_cast<uint16_t>(s - static_cast<uint16_t>(newest_.seq)));
    }
    int64_t ExtendTs(uint32_t t) const {
        return newest_.ts + static_cast<int32_t>(t - static_cast<uint32_t>(newest_.ts));
    }
    // Locks the sync on sequence number s and timestamp t, with the LOCK line when writeLine. Under
    // recvChansLock_.
    void LockOn(uint16_t s, uint32_t t, bool writeLine);
    std::wstring LockLine() const;
    // Declares the sync lost at the packet (s, t) whose extended number is seqExt, oldSeqNum being the
    // newest number before it, and locks on that packet; the LOST and LOCK lines go through the
    // throttle of sync losses. The rings are left as they are. Under recvChansLock_.
    void Relock(uint16_t s, uint32_t t, int64_t seqExt, int64_t oldSeqNum);
    // For a packet within the window whose number seqExt is later than the newest block's, with timestamp
    // tsExt: true when it moves the stream on to its block, with the stream's time there in time; false
    // when it moves nothing and only waits in its slot. Under recvChansLock_.
    bool TakesBlock(int64_t seqExt, int64_t tsExt, int64_t& time);
    // True for a step of step blocks in the numbering (either way, not 0) that the ring can take,
    // with the timestamp moved by exactly as many blocks (tsStep).
    bool StepFollows(int64_t step, int64_t tsStep) const;
    // True for a packet beyond the window that continues the current numbering: a few numbers after
    // the newest packet, with the timestamp advanced by as many blocks. Under recvChansLock_.
    bool ContinuesStream(int64_t seqExt, int64_t tsExt) const;
    // True when the probation run is the current stream itself after a gap shorter than the ring: its
    // first block and its newest follow the newest block, with the timestamp advanced by as many
    // blocks. Under recvChansLock_.
    bool RunContinuesStream() const;
    // Moves the newest block on to seqExt (timestamp tsExt) of the current numbering; the blocks due
    // to be read, one per block of the step but never past the delay behind the new newest block.
    // Under recvChansLock_.
    uint32_t AdvanceTo(int64_t seqExt, int64_t tsExt);
    // Files the packets whose slots are in the ring now and keeps those beyond it in packets; when last,
    // drops those and empties packets. Takes recvChansLock_.
    void FileWhatFits(std::vector<HeldPacket>& packets, bool last);
    // Handles a valid packet outside the window (ahead of it, or far behind): it joins or starts
    // the probation run; true when the run is long enough for the sync to follow it. Under
    // recvChansLock_.
    bool Probe(RtpRecvChan* chan, std::shared_ptr<Packet>& packet, uint16_t s, uint32_t t);
    // True for a packet within a ring and the misorder allowance on either side of the highest block
    // the sync saw of the stream it last moved away from, and nearer that block than the current
    // stream's newest, while that stream's late packets are expected. Under recvChansLock_.
    bool IsOfLeftStream(uint16_t s) const;
    // Files the probation run's packets into the rings after the sync followed it to its newest
    // block s, and marks where the new numbering's slots begin. Under recvChansLock_.
    void FileRun(uint16_t s);
    // Ends the probation run; its held packets count as strays. Under recvChansLock_.
    void EndProbation();
    void ReportInvalid(RtpRecvChan& chan, const Packet& packet, const RtpCheck& check);

    ComponentInfo name_;
    INetManager* net_;
    RtpManagerInfo info_;
    TracedMutex<std::mutex> recvChansLock_{L"RtpManager::RecvChansLock"};
    std::vector<std::shared_ptr<RtpRecvChan>> recvChans_;
    std::vector<std::shared_ptr<RtpSendChan>> sendChans_;
    IRtpPacketHook* packetHook_ = nullptr;
    std::set<ISyncTarget*> targets_;
    // The receive sync state, guarded by recvChansLock_.
    bool locked_ = false;
    int64_t seqNumPos_ = 0;  // extended sequence number of the next packet to be read
    // The stream's newest block: its extended sequence number and the stream's time that belongs to it.
    // The two change together, only in LockOn and AdvanceTo, so that every rule that measures a packet
    // against the newest block measures its number and its timestamp against one and the same block.
    struct StreamPoint {
        int64_t seq = 0;
        int64_t ts = 0;
    };
    StreamPoint newest_;
    // After the sync followed a new numbering, the rings still hold blocks of the stream it left below
    // this number, which play first: a packet of the new numbering below it is dropped, so that no
    // slot mixes the two streams. The lowest value while no such blocks wait.
    int64_t floorSeq_ = INT64_MIN;
    // The last packet whose timestamp was out of step with its number, and by how much (either way): the
    // stream's time stays where the numbering puts it unless a later block is out of step by as much.
    // Guarded by recvChansLock_.
    bool offsetValid_ = false;
    int64_t offsetSeq_ = 0;
    int64_t offsetBy_ = 0;
    // The probation run of packets outside the window, guarded by recvChansLock_: the sequence
    // number and timestamp of its newest block, how many consecutive blocks it holds, and its
    // packets (at most a few per channel), filed into the rings if the sync follows the run.
    bool probing_ = false;
    uint16_t probeSeq_ = 0;
    uint32_t probeTs_ = 0;
    uint32_t probeRun_ = 0;
    uint16_t probeFirstSeq_ = 0;  // the run's first block
    uint32_t probeFirstTs_ = 0;
    std::vector<HeldPacket> held_;
    // A reserved buffer for packets filed after the reads of the packet that brought them.
    std::vector<HeldPacket> spare_;
    size_t heldMax_ = 0;
    // The stream the sync last moved away from: the low bits of the highest sequence number the sync
    // saw of it, and the extended sequence number of the new stream up to which its late packets are
    // still expected (an input read after another one may still hold a backlog of them, older or,
    // when the first input lost the stream's last blocks, newer than that number). Such packets are
    // dropped as strays and never start a probation run that would move the sync back. Guarded by
    // recvChansLock_.
    bool leftValid_ = false;
    uint16_t leftSeq_ = 0;
    int64_t leftUntil_ = 0;
    uint64_t invalidPackets_ = 0;  // guarded by recvChansLock_
    uint64_t strayPackets_ = 0;    // guarded by recvChansLock_
    // The send counters; their low 16 and 32 bits go on the wire.
    uint64_t sendSeq_ = 0;
    uint64_t sendTs_ = 0;
    bool started_ = false;
    std::shared_ptr<IDebugLog> log_;
    IntervalStatistics sendStats_;
    IntervalStatistics recvStats_;  // guarded by recvChansLock_
    MinuteTimer statsTimer_{1};     // guarded by recvChansLock_
    // Sync losses and their relocks: the first of a run leaves its LOST and LOCK lines, the rest a
    // count a minute and the run's end, so that neither loss nor a device's numbering floods the log.
    ThrottledEventLog syncLosses_;
};

}  // namespace Network
