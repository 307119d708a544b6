// The operations of the RTP settings records: channel addressing, payload-type storage and the
// validity test of Network::RtpManagerInfo that the RTP manager runs before it builds channels.
#include "rtp/IRtp.h"
#include "rtp/RtpPacket.h"

namespace Network {

void RtpChanInfo::Set(const std::wstring& host, const std::wstring& iface, uint32_t port) {
    const uint16_t port16 = static_cast<uint16_t>(port & 0xFFFFu);
    Addr.Set(host, port16);
    if (iface.empty())
        Addr2.Clear();
    else
        Addr2.Set(iface, port16);
    ByName = false;
    Handle = 0;
}

void RtpChanInfo::Set(uint64_t handle, const std::wstring& name) {
    Addr.Clear();
    Addr2.Clear();
    ByName = true;
    Handle = handle;
    Name = name;
}

bool RtpChanInfo::IsSet() const {
    if (ByName) return Handle != 0 && !Name.empty();
    return Addr.IsValid() || Addr2.IsValid();
}

bool RtpChanInfo::operator==(const RtpChanInfo& other) const {
    return Addr == other.Addr && Addr2 == other.Addr2 && ReservedC == other.ReservedC && ReservedD == other.ReservedD &&
           ByName == other.ByName && Name == other.Name && Handle == other.Handle;
}

bool RtpRecvChanInfo::SetPayloadType(uint8_t pt) {
    if (pt != 0 && !RtpPacket::IsValidPayloadType(pt)) return false;
    PayloadType = pt;
    return true;
}

ErrInfo RtpManagerInfo::IsValid() const {
    ErrInfo err = ERRINFO("Network::RtpManagerInfo::IsValid");
    if (SampleFreq == 0) return err.SetErrStr(L"SampleFreq con not be 0");
    if (PacketSmplSize == 0) return err.SetErrStr(L"PacketSmplSize rate con not be 0");
    // A ring without slots cannot hold a packet, and a read position that stays RecvBufDelay behind
    // the newest packet must still lie inside the ring.
    if (RecvBufSize == 0) return err.SetErrStr(L"RecvBufSize can not be 0");
    if (RecvBufDelay >= RecvBufSize) return err.SetErrStr(L"RecvBufDelay must be smaller than RecvBufSize");
    return err.Ok();
}

}  // namespace Network
