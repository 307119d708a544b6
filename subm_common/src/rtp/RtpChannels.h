// The RTP channels of one exchange: Network::RtpSendChan sends every packet on up to two redundant
// outputs, Network::RtpRecvChan receives on up to two inputs and keeps the packets in its reorder
// ring. The RTP manager creates them and is their only user.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/ComponentInfo.h"
#include "core/ErrInfo.h"
#include "log/ErrorState.h"
#include "net/INet.h"
#include "rtp/IRtp.h"
#include "rtp/RtpPacket.h"

class IDebugLog;

namespace Network {

class RtpRecvChan;

// Gets every datagram a receive channel accepts, on the socket service thread that received it.
// The RTP manager implements it; nothing deletes a receiver through this interface.
class IRtpReceiver {
public:
    virtual void OnRtpPacket(RtpRecvChan* chan, std::unique_ptr<Packet> packet, const SockAddr& from) = 0;

protected:
    ~IRtpReceiver() = default;
};

// One outgoing RTP stream on up to two paths; output i sends to Addr (0) or Addr2 (1) of the
// settings. Open from construction: each output with a valid destination has an open, unbound
// socket. Driven by one thread (the one that drives the RTP manager).
class RtpSendChan {
public:
    // Opens the outputs; their errors are not returned (an unchecked error record logs itself).
    RtpSendChan(const ComponentInfo& info, INetManager& net, const RtpSendChanInfo& settings,
                const RtpRecvChanInfo& localAddrs, bool autoReopen);
    // Closes and releases both outputs.
    virtual ~RtpSendChan();
    RtpSendChan(const RtpSendChan&) = delete;
    RtpSendChan& operator=(const RtpSendChan&) = delete;

    // Opens (valid dest, no socket yet), redirects (valid dest, open socket) or closes (unset dest)
    // output index. local is accepted and not used: the system chooses the local port.
    ErrInfo SetSendAddr(uint32_t index, const SockAddr& dest, const SockAddr& local);
    // Sends the packet's bytes on every output that has a socket; the sends' results are dropped.
    ErrInfo Send(std::shared_ptr<Packet> packet);
    RtpSendChanInfo& GetInfo() { return info_; }

private:
    ComponentInfo name_;
    std::shared_ptr<IUdpSock> outputs_[2];
    INetManager* net_;
    std::shared_ptr<IDebugLog> log_;
    RtpSendChanInfo info_;
    bool autoReopen_;
};

// The room each RTP input asks the system to keep for datagrams not yet read: about 450 blocks of a
// stereo 24-bit 48 kHz stream (1.8 s), so that a host or a machine that stalls the audio service
// thread for a while, or a network that lets a backlog go at once, loses nothing that the stream can
// still play. The system's default keeps well under half a second of it (64 KB on Windows).
constexpr uint32_t kRtpInputSysBufBytes = 512 * 1024;

// One incoming RTP stream on up to two inputs (local addresses Addr and Addr2). Every accepted
// datagram goes straight to the settings' Receiver; the receiver files packets into the ring with
// Store and takes one per block with Pop, always under its own lock (the channel has none).
class RtpRecvChan : public IUdpReceiver {
    struct Token {
        explicit Token() = default;
    };  // keeps the constructor to Create

public:
    // The channel in one shared allocation. It opens nothing.
    static std::shared_ptr<RtpRecvChan> Create(const ComponentInfo& info, INetManager& net,
                                               const RtpRecvChanInfoEx& settings, bool autoReopen);
    RtpRecvChan(const ComponentInfo& info, INetManager& net, const RtpRecvChanInfoEx& settings, bool autoReopen, Token);
    // Close, then the ring and the packets in it are released.
    ~RtpRecvChan() override;
    RtpRecvChan(const RtpRecvChan&) = delete;
    RtpRecvChan& operator=(const RtpRecvChan&) = delete;

    // Opens input 0 (Addr) and input 1 (Addr2), each when its address is valid; input 1 goes to the
    // manager that took input 0. Returns the first open failure (OK when every input with an address
    // opened); a second failure is dropped, and so logged.
    ErrInfo Open();
    // Closes and releases the inputs. When it returns, no input delivers to this channel any more; a
    // run of gaps in the stream ends in the log.
    void Close();
    // Puts the packet into the slot posInBuf positions after the read position, replacing what the
    // slot held; a position beyond the ring drops the packet.
    void Store(std::shared_ptr<Packet> packet, uint32_t posInBuf);
    // Empties the slots from posInBuf positions after the read position to the ring's end.
    void DropFrom(uint32_t posInBuf);
    // Takes the packet of the read position (empty when none arrived), empties the slot and moves
    // the read position on by one. Writes "Stream OK" / "Stream ERROR" when the state changes.
    std::shared_ptr<Packet> Pop();
    RtpRecvChanInfoEx& GetInfo() { return info_; }
    const std::wstring& GetName() const { return name_.name; }
    // Ends a run of gaps that has been quiet for its time: for a periodic caller, while no block is
    // read. Under the receiver's lock, like Pop.
    void PollLogRuns() {
        if (logStreams_) gaps_.Poll();
    }
    // Whether the last popped slot held a packet.
    bool GetStreamState() const { return lastOk_; }
    // What the channel takes: its payload type (or, unset, any stereo type of the stream's rate) and
    // the stream's frames per packet. Fixed at construction.
    const RtpStreamFormat& GetFormat() const { return format_; }
    // Remembers the verdict on a received datagram; true when it is a fault to report: one that
    // differs from the last fault reported since the channel's last valid packet, and at most one a
    // second. So a bad stream is logged once, not once per packet. Called under the receiver's
    // lock, like Store and Pop.
    bool NoteFault(const RtpCheck& check) {
        if (check.fault != RtpFault::None) return NoteNewFault(check);
        if (reportedFault_ != RtpFault::None) reportedFault_ = RtpFault::None;
        return false;
    }

    // IUdpReceiver: datagrams go to the receiver at once (from the device's IP address only, when
    // the settings name one); receive errors are dropped.
    void OnDatagramReceived(IUdpSock* sock, std::unique_ptr<Packet> packet, const SockAddr& from) override;
    void OnError(IUdpSock* sock, ErrInfo err) override;

private:
    bool NoteNewFault(const RtpCheck& check);
    // The stream lines of a change of the stream state: the start, and gaps through gaps_.
    void NoteStreamChange(bool ok);

    ComponentInfo name_;
    RtpRecvChanInfoEx info_;
    std::shared_ptr<IUdpSock> inputs_[2];
    INetManager* net_;
    std::vector<std::shared_ptr<Packet>> ring_;
    uint64_t readIndex_ = 0;
    std::shared_ptr<IDebugLog> log_;
    bool logStreams_ = true;
    bool lastOk_ = false;
    bool autoReopen_;
    RtpStreamFormat format_;
    RtpFault reportedFault_ = RtpFault::None;
    uint8_t reportedType_ = 0;
    uint64_t reportedAt_ = 0;  // performance-counter reading of the last report
    bool reportedOnce_ = false;
    // Gaps in the stream (a block read without a packet): the first of a run writes "Stream ERROR" and
    // then "Stream OK" when the stream is back; later gaps of the run are counted, with a line a minute
    // and the run's end, so that a lossy network cannot flood the log.
    ThrottledEventLog gaps_;
    bool okLinePending_ = true;  // the next "Stream OK" is written: the stream's start, or a written gap's end
};

}  // namespace Network
