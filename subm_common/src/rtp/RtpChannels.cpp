// The RTP send and receive channels: opening, redirecting and closing their sockets, the sending of
// one packet on every output, the delivery of received datagrams to the receiver, and the reorder
// ring with its stream state lines.
#include "rtp/RtpChannels.h"

#include "core/StrUtils.h"
#include "core/TimeUtils.h"
#include "log/DebugLog.h"
#include "log/Environment.h"
#include "net/UdpSockAuto.h"

namespace Network {
namespace {

std::shared_ptr<IUdpSock> NewSocket(INetManager& net, bool autoReopen) {
    return autoReopen ? UdpSockAuto::Create(net) : net.CreateUdpSock();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// RtpSendChan

RtpSendChan::RtpSendChan(const ComponentInfo& info, INetManager& net, const RtpSendChanInfo& settings,
                         const RtpRecvChanInfo& localAddrs, bool autoReopen)
    : name_(info, L"RtpSendChan"), net_(&net), log_(EnvironmentLog()), info_(settings), autoReopen_(autoReopen) {
    // Unchecked on purpose: a failed output logs its error record as it is dropped.
    SetSendAddr(0, settings.Addr, localAddrs.Addr);
    SetSendAddr(1, settings.Addr2, localAddrs.Addr2);
}

RtpSendChan::~RtpSendChan() {
    SetSendAddr(0, SockAddr(), SockAddr());
    SetSendAddr(1, SockAddr(), SockAddr());
}

ErrInfo RtpSendChan::SetSendAddr(uint32_t index, const SockAddr& dest, const SockAddr& local) {
    (void)local;
    ErrInfo err(ERRINFO("Network::RtpSendChan::SetSendAddr"));
    if (index >= 2) return err.SetErrStr(L"Invalid socket index");
    (index == 0 ? info_.Addr : info_.Addr2) = dest;
    std::shared_ptr<IUdpSock>& output = outputs_[index];
    if (dest.IsValid()) {
        LogWrite(log_, 2,
                 Format(L"RtpSendChan \"%ls\": Init: RTP output #%u to %ls", name_.name.c_str(), index,
                        dest.ToString().c_str()));
        if (output) return output->SetSendAddr(dest);
        output = NewSocket(*net_, autoReopen_);
        if (!output) return err.SetErrStr(L"No socket from the service manager");
        UdpSockInfo sockInfo;
        sockInfo.SendAddr = dest;
        return output->Open(sockInfo);
    }
    if (output) {
        output->Close();
        output.reset();
    }
    return err;
}

ErrInfo RtpSendChan::Send(std::shared_ptr<Packet> packet) {
    ErrInfo err(ERRINFO("Network::RtpSendChan::Send"));
    if (!packet) return err.SetErrStr(L"Can not send empty packet");
    for (auto& output : outputs_) {
        // A failing output does not stop the other one; its socket's error state throttles the
        // lines that the dropped records write.
        if (output) output->Send(packet->Data(), packet->Size(), SockAddr());
    }
    return err;
}

// ---------------------------------------------------------------------------------------------------
// RtpRecvChan

std::shared_ptr<RtpRecvChan> RtpRecvChan::Create(const ComponentInfo& info, INetManager& net,
                                                 const RtpRecvChanInfoEx& settings, bool autoReopen) {
    return std::make_shared<RtpRecvChan>(info, net, settings, autoReopen, Token());
}

RtpRecvChan::RtpRecvChan(const ComponentInfo& info, INetManager& net, const RtpRecvChanInfoEx& settings,
                         bool autoReopen, Token)
    : name_(info, L"RtpRecvChan"),
      info_(settings),
      net_(&net),
      ring_(settings.RecvBufSize),
      log_(EnvironmentLog()),
      autoReopen_(autoReopen),
      gaps_(name_.name + L": stream gaps") {
    if (log_) logStreams_ = log_->GetLogStreamState(L"RtpStreams") != IDebugLog::Off;
    format_.payloadType = settings.PayloadType;
    format_.sampleFreq = settings.SampleFreq;
    // A channel whose type is not set is a stereo channel, as the audio manager counts it.
    format_.channels = settings.PayloadType == 0 ? 2 : RtpPacket::GetPayloadTypeChannels(settings.PayloadType);
    format_.frames = settings.PacketSmplSize;
}

bool RtpRecvChan::NoteNewFault(const RtpCheck& check) {
    if (check.fault == reportedFault_ && check.payloadType == reportedType_) return false;
    const uint64_t now = os::GetPerfCounter();
    if (reportedOnce_ && now - reportedAt_ < os::GetPerfFrequency()) return false;
    reportedOnce_ = true;
    reportedAt_ = now;
    reportedFault_ = check.fault;
    reportedType_ = check.payloadType;
    return true;
}

RtpRecvChan::~RtpRecvChan() {
    Close();
}

ErrInfo RtpRecvChan::Open() {
    ErrInfo result(ERRINFO("Network::RtpRecvChan::Open"));
    INetManager* m = net_;
    for (uint32_t i = 0; i < 2; ++i) {
        const SockAddr& a = i == 0 ? info_.Addr : info_.Addr2;
        if (!a.IsValid()) continue;
        LogWrite(
            log_, 2,
            Format(L"RtpRecvChan \"%ls\": Init: RTP input #%u at %ls", name_.name.c_str(), i, a.ToString().c_str()));
        std::shared_ptr<IUdpSock> sock = NewSocket(*m, autoReopen_);
        if (!sock) {
            ErrInfo err(ERRINFO("Network::RtpRecvChan::Open"));
            err.SetErrStr(L"No socket from the service manager");
            result.Append(err);
            continue;
        }
        inputs_[i] = sock;
        UdpSockInfo sockInfo;
        sockInfo.LocalAddr = a;
        sockInfo.Receiver = this;
        sockInfo.SysRecvBufBytes = kRtpInputSysBufBytes;
        ErrInfo err = sock->Open(sockInfo);
        if (!err.IsOk() && result.IsOk()) result = err;
        // Input 1 goes to the manager that took input 0, so that both inputs share one thread.
        if (INetManager* own = sock->GetNetManager()) m = own;
    }
    return result;
}

void RtpRecvChan::Close() {
    for (uint32_t i = 0; i < 2; ++i) {
        std::shared_ptr<IUdpSock>& input = inputs_[i];
        if (!input) continue;
        LogWrite(log_, 2,
                 Format(L"RtpRecvChan \"%ls\": Stop: RTP input #%u at %ls", name_.name.c_str(), i,
                        input->GetSettings().LocalAddr.ToString().c_str()));
        input->Close();
        input.reset();
    }
    // No block is read any more: a run of gaps ends here with its count.
    gaps_.End();
}

void RtpRecvChan::Store(std::shared_ptr<Packet> packet, uint32_t posInBuf) {
    const uint64_t n = ring_.size();
    if (posInBuf >= n) return;
    uint64_t slot = readIndex_ + posInBuf;
    if (slot >= n) slot -= n;
    ring_[slot] = std::move(packet);
}

void RtpRecvChan::DropFrom(uint32_t posInBuf) {
    const uint64_t n = ring_.size();
    for (uint64_t pos = posInBuf; pos < n; ++pos) {
        uint64_t slot = readIndex_ + pos;
        if (slot >= n) slot -= n;
        ring_[slot].reset();
    }
}

std::shared_ptr<Packet> RtpRecvChan::Pop() {
    const uint64_t n = ring_.size();
    std::shared_ptr<Packet> packet;
    if (n != 0) {
        packet = std::move(ring_[readIndex_]);
        ring_[readIndex_].reset();
        if (++readIndex_ >= n) readIndex_ = 0;
    }
    const bool ok = packet != nullptr;
    if (ok != lastOk_) {
        lastOk_ = ok;
        if (logStreams_) NoteStreamChange(ok);
    }
    // Pop runs once per block: a run of gaps that went quiet ends here, not only at the next gap.
    if (logStreams_) gaps_.Poll();
    return packet;
}

void RtpRecvChan::NoteStreamChange(bool ok) {
    // Below the stream lines' level nothing is written, and nothing is counted either.
    if (!log_ || static_cast<int>(log_->GetLoggingLevel()) < 2) return;
    if (ok) {
        // The stream's start, and the end of a gap whose beginning was written.
        if (okLinePending_) LogWrite(log_, 2, Format(L"%ls: Stream OK", name_.name.c_str()));
        okLinePending_ = false;
        return;
    }
    // A gap: the first of a run is written as it stands (its end too), the rest of the run is counted
    // with a line a minute and the run's end.
    const auto line = [&] { return Format(L"%ls: Stream ERROR", name_.name.c_str()); };
    bool written = false;
    gaps_.AddAfterOwnFirst(
        [&] {
            LogWrite(log_, 2, line());
            written = true;
        },
        line);
    okLinePending_ = written;
}

void RtpRecvChan::OnDatagramReceived(IUdpSock* sock, std::unique_ptr<Packet> packet, const SockAddr& from) {
    (void)sock;
    // With the device's address known, RTP from anyone else is not ours to play.
    if (info_.PeerAddr.IsValid() && from.GetAddr() != info_.PeerAddr.GetAddr()) return;
    if (info_.Receiver != nullptr) info_.Receiver->OnRtpPacket(this, std::move(packet), from);
}

void RtpRecvChan::OnError(IUdpSock* sock, ErrInfo err) {
    (void)sock;
    err.SetChecked();
}

}  // namespace Network
