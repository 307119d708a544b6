// Settings of an RTP exchange (Network::RtpManagerInfo with its receive and send channel records)
// and the factories of the RTP manager, the RTP audio manager and the sync manager. The device
// layer fills the settings before it starts audio; the RTP manager builds its channels from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ErrInfo.h"
#include "net/SockAddr.h"

struct ComponentInfo;

namespace Network {

class INetManager;
class IRtpReceiver;
class IRtpManager;
class IRtpAudioManager;
class ISyncManager;

// The addressing of one RTP channel: up to two redundant paths given by address, or a channel given
// by handle and name. For a receive channel the addresses are local (where to receive), for a send
// channel they are destinations.
struct RtpChanInfo {
    SockAddr Addr;             // first path
    SockAddr Addr2;            // second, redundant path; unset when the channel has one path
    uint8_t ReservedA = 1;     // carried and copied, not read
    uint32_t ReservedB = 100;  // carried and copied, not read
    bool ByName = false;       // given by Handle and Name instead of addresses
    uint64_t Handle = 0;       // handle of a channel given by name
    std::wstring Name;         // name of a channel given by name
    uint32_t ReservedC = 5;    // carried, copied and compared, not read
    uint32_t ReservedD = 9;    // carried, copied and compared, not read

    // Addr = host and port (cut to 16 bits; a host that does not resolve leaves it unset); Addr2 =
    // iface and the same port, or cleared when iface is empty. The channel is then given by address.
    void Set(const std::wstring& host, const std::wstring& iface, uint32_t port);
    // A channel given by handle and name; both addresses are cleared.
    void Set(uint64_t handle, const std::wstring& name);
    // By address: a path is valid. By name: a non-zero handle and a name.
    bool IsSet() const;
    // Addr, Addr2, ReservedC, ReservedD, ByName, Name and Handle; the other fields take no part.
    bool operator==(const RtpChanInfo& other) const;
    bool operator!=(const RtpChanInfo& other) const { return !(*this == other); }
};

// A receive channel: its addressing and the payload type of its stream (0: not set, which counts as
// a stereo stream).
struct RtpRecvChanInfo : RtpChanInfo {
    uint8_t PayloadType = 0;

    // Stores a valid payload type, or 0 to clear it; any other number is refused (false, unchanged).
    bool SetPayloadType(uint8_t pt);
    uint8_t GetPayloadType() const { return PayloadType; }
};

// A send channel: the payload type is the type of every packet sent on it.
struct RtpSendChanInfo : RtpRecvChanInfo {
    uint8_t ReservedE = 1;     // carried and copied, not read
    uint32_t ReservedF = 100;  // carried and copied, not read
    uint32_t ReservedG = 0;    // carried and copied, not read
};

// What a receive channel object is built from: the receive record, the receiver of its packets (not
// owned) and the number of slots of its reorder ring.
struct RtpRecvChanInfoEx : RtpRecvChanInfo {
    IRtpReceiver* Receiver = nullptr;
    uint32_t RecvBufSize = 9;
    SockAddr PeerAddr;  // when valid, datagrams from any other IP address are dropped (any port)
    // The stream's sample rate and frames per packet: a packet of another rate or size is not taken.
    uint32_t SampleFreq = 0;
    uint32_t PacketSmplSize = 0;

    RtpRecvChanInfoEx() = default;
    explicit RtpRecvChanInfoEx(const RtpRecvChanInfo& info) : RtpRecvChanInfo(info) {}
};

// The settings of one RTP exchange.
struct RtpManagerInfo {
    uint32_t SampleFreq = 0;      // Hz; the clock frequency handed to the sync targets
    uint32_t PacketSmplSize = 0;  // frames per packet; the send timestamp advances by this per block
    uint32_t RecvBufSize = 9;     // slots of each receive ring, and the width of the accepted window
    uint32_t RecvBufDelay = 5;    // how far the read position stays behind the newest packet
    std::vector<RtpRecvChanInfo> RecvChans;
    std::vector<RtpSendChanInfo> SendChans;
    bool AutoReopen = false;  // channel sockets reopen themselves after a failure
    // The device's address: when valid, the receive channels accept RTP only from its IP address
    // (any port); unset, they accept every sender.
    SockAddr PeerAddr;

    // Success, or a text error (type 3) naming the first field that cannot work: a zero sample
    // rate, a zero packet size, a receive ring without slots, or a delay that does not fit in the
    // ring (the read position would never reach a packet).
    ErrInfo IsValid() const;
};

// Factories; the caller owns the result and deletes it through the interface. An empty name in info
// gives the class's default name.
IRtpManager* CreateRtpManager(const ComponentInfo& info, INetManager& net);
IRtpAudioManager* CreateRtpAudioManager(const ComponentInfo& info, INetManager& net);
ISyncManager* CreateSyncManager(const ComponentInfo& info, bool statistics);

}  // namespace Network
