// The RTP manager: building and releasing the channels, the receive handler with its sequence and
// timestamp extension, sync loss and relock, the once-per-block ticks of the clock targets, the
// per-block read of every receive ring, and the stamping of sent packets.
#include "rtp/RtpManager.h"

#include <algorithm>
#include <cstdlib>

#include "core/StrUtils.h"
#include "core/TimeUtils.h"
#include "log/DebugLog.h"
#include "log/Environment.h"
#include "rtp/RtpPacket.h"

namespace Network {
namespace {

using RecvLock = TracedLock<std::mutex>;

}  // namespace

RtpManager::RtpManager(const ComponentInfo& info, INetManager& net)
    : name_(info, L"RtpManager"),
      net_(&net),
      log_(EnvironmentLog()),
      sendStats_(name_.name + L".Send"),
      recvStats_(name_.name + L".Recv"),
      syncLosses_(name_.name + L": RTP sync lost") {
    const int64_t freq = static_cast<int64_t>(os::GetPerfFrequency());
    sendStats_.Init(0, 1, freq, 1000, 0, 50);
    recvStats_.Init(0, 1, freq, 1000, 0, 50);
    LogWrite(log_, 1, Format(L"RtpManager \"%ls\": Created", name_.name.c_str()));
}

RtpManager::~RtpManager() {
    LogWrite(log_, 1, Format(L"RtpManager \"%ls\": Destroyed", name_.name.c_str()));
    ReleaseChannels();
}

void RtpManager::ReleaseChannels() {
    // Closing the inputs first waits for a delivery in progress and ends all further ones, so no
    // service thread is inside a channel or this manager's lists when they are released. The lock is
    // not held while closing: a delivery in progress may be waiting for it.
    for (auto& chan : recvChans_) chan->Close();
    std::vector<std::shared_ptr<RtpRecvChan>> oldRecv;
    {
        RecvLock lock(recvChansLock_, L"", 5, "Network::RtpManager::ReleaseChannels", __FILE__, __LINE__);
        oldRecv.swap(recvChans_);
        EndProbation();  // the held packets name channels that are going
    }
    oldRecv.clear();
    sendChans_.clear();
    // Nothing is received any more: a run of sync losses ends here with its count.
    syncLosses_.End();
}

void RtpManager::AddTarget(ISyncTarget* target) {
    targets_.insert(target);
}

ErrInfo RtpManager::DelTarget(ISyncTarget* target) {
    ErrInfo err(ERRINFO("Network::RtpManager::DelTarget"));
    if (targets_.erase(target) == 0) return err.SetErrStr(L"Sync target not found");
    return err;
}

ErrInfo RtpManager::Init(const RtpManagerInfo& info) {
    ErrInfo err = info.IsValid();
    if (!err.IsOk()) return err;

    ReleaseChannels();
    {
        RecvLock lock(recvChansLock_, L"", 5, "Network::RtpManager::Init", __FILE__, __LINE__);
        info_ = info;
    }
    LogWrite(log_, 1,
             Format(L"RtpManager \"%ls\": Init: FS = %u Packet samples = %u", name_.name.c_str(), info.SampleFreq,
                    info.PacketSmplSize));

    std::vector<std::shared_ptr<RtpRecvChan>> recv;
    ErrInfo failed(ERRINFO("Network::RtpManager::Init"));
    for (size_t i = 0; i < info.RecvChans.size(); ++i) {
        RtpRecvChanInfoEx chanInfo(info.RecvChans[i]);
        chanInfo.Receiver = this;
        chanInfo.RecvBufSize = info.RecvBufSize;
        chanInfo.PeerAddr = info.PeerAddr;
        chanInfo.SampleFreq = info.SampleFreq;
        chanInfo.PacketSmplSize = info.PacketSmplSize;
        auto chan = RtpRecvChan::Create(ComponentInfo(Format(L"%ls.Recv[%d]", name_.name.c_str(), static_cast<int>(i))),
                                        *net_, chanInfo, info.AutoReopen);
        ErrInfo openErr = chan->Open();
        recv.push_back(std::move(chan));
        // A self-reopening input keeps trying in the background; a plain one that failed leaves the
        // device silent, which the caller must learn of.
        if (!openErr.IsOk() && !info.AutoReopen && failed.IsOk()) {
            failed.SetErrStr(Format(L"RtpManager \"%ls\": Init: RTP input of channel %d could not be opened",
                                    name_.name.c_str(), static_cast<int>(i)));
            failed.Append(openErr);
        }
    }
    if (!failed.IsOk()) {
        for (auto& chan : recv) chan->Close();
        return failed;
    }
    {
        RecvLock lock(recvChansLock_, L"", 5, "Network::RtpManager::Init", __FILE__, __LINE__);
        recvChans_.swap(recv);
        // A run holds each block of every channel, from both inputs; reserved here so that the
        // receive path does not allocate for it.
        heldMax_ = 2 * static_cast<size_t>(kProbationPackets) * recvChans_.size();
        held_.reserve(heldMax_);
        spare_.reserve(heldMax_);
    }

    for (size_t i = 0; i < info.SendChans.size(); ++i) {
        const RtpRecvChanInfo local = i < info.RecvChans.size() ? info.RecvChans[i] : RtpRecvChanInfo();
        sendChans_.push_back(std::make_shared<RtpSendChan>(
            ComponentInfo(Format(L"%ls.Send[%d]", name_.name.c_str(), static_cast<int>(i))), *net_, info.SendChans[i],
            local, info.AutoReopen));
    }
    return err;
}

ErrInfo RtpManager::Start() {
    started_ = true;
    LogWrite(log_, 1, Format(L"RtpManager \"%ls\": Started", name_.name.c_str()));
    return ErrInfo(ERRINFO("Network::RtpManager::Start"));
}

void RtpManager::Stop() {
    started_ = false;
    ReleaseChannels();
    LogWrite(log_, 1, Format(L"RtpManager \"%ls\": Stopped", name_.name.c_str()));
    sendStats_.PrintAndReset();
    RecvLock lock(recvChansLock_, L"", 5, "Network::RtpManager::Stop", __FILE__, __LINE__);
    recvStats_.PrintAndReset();
    if (invalidPackets_ != 0 || strayPackets_ != 0)
        LogWrite(log_, 1,
                 Format(L"RtpManager \"%ls\": Dropped %I64u invalid and %I64u stray RTP packets", name_.name.c_str(),
                        invalidPackets_, strayPackets_));
}

uint64_t RtpManager::GetInvalidPacketCount() {
    RecvLock lock(recvChansLock_, L"", 5, "Network::RtpManager::GetInvalidPacketCount", __FILE__, __LINE__);
    return invalidPackets_;
}

uint64_t RtpManager::GetStrayPacketCount() {
    RecvLock lock(recvChansLock_, L"", 5, "Network::RtpManager::GetStrayPacketCount", __FILE__, __LINE__);
    return strayPackets_;
}

ErrInfo RtpManager::SetSendChanAddr(uint32_t chan, const SockAddr& dest, const SockAddr& local) {
    ErrInfo err(ERRINFO("Network::RtpManager::SetSendChanAddr"));
    if (chan >= sendChans_.size()) return err.SetErrStr(L"Incorrect channel index");
    return sendChans_[chan]->SetSendAddr(0, dest, local);
}

ErrInfo RtpManager::SetSendChanAddr2(uint32_t chan, const SockAddr& dest, const SockAddr& local) {
    ErrInfo err(ERRINFO("Network::RtpManager::SetSendChanAddr2"));
    if (chan >= sendChans_.size()) return err.SetErrStr(L"Incorrect channel index");
    return sendChans_[chan]->SetSendAddr(1, dest, local);
}

ErrInfo RtpManager::SetPayloadType(uint32_t chan, uint8_t pt) {
    ErrInfo err(ERRINFO("Network::RtpManager::SetPayloadType"));
    if (chan >= sendChans_.size()) return err.SetErrStr(L"Incorrect channel index");
    sendChans_[chan]->GetInfo().PayloadType = pt;
    return err;
}

bool RtpManager::GetStreamState(uint32_t chan) {
    RecvLock lock(recvChansLock_, L"", 5, "Network::RtpManager::GetStreamState", __FILE__, __LINE__);
    return chan < recvChans_.size() && recvChans_[chan]->GetStreamState();
}

uint32_t RtpManager::GetRecvChanAudioChans(uint32_t chan) {
    if (chan >= recvChans_.size()) return 0;
    const uint8_t pt = recvChans_[chan]->GetInfo().PayloadType;
    return pt == 0 ? 2 : RtpPacket::GetPayloadTypeChannels(pt);
}

uint32_t RtpManager::GetSendChanAudioChans(uint32_t chan) {
    if (chan >= sendChans_.size()) return 0;
    return RtpPacket::GetPayloadTypeChannels(sendChans_[chan]->GetInfo().PayloadType);
}

uint8_t RtpManager::GetSendChanPayloadType(uint32_t chan) {
    return chan < sendChans_.size() ? sendChans_[chan]->GetInfo().PayloadType : 0;
}

uint32_t RtpManager::GetRecvAudioChansCount() {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < recvChans_.size(); ++i) sum += GetRecvChanAudioChans(i);
    return sum;
}

uint32_t RtpManager::GetSendAudioChansCount() {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < sendChans_.size(); ++i) sum += GetSendChanAudioChans(i);
    return sum;
}

void RtpManager::NotifyTargets(int64_t syncPos) {
    for (ISyncTarget* target : targets_) target->OnSync(static_cast<ISyncSource*>(this), syncPos, info_.SampleFreq);
}

void RtpManager::ReportInvalid(RtpRecvChan& chan, const Packet& packet, const RtpCheck& check) {
    const RtpStreamFormat& want = chan.GetFormat();
    const uint32_t version = packet.Size() > 0 ? packet.Data()[0] >> 6 : 0;
    const std::wstring wantType = want.payloadType != 0 ? Format(L"payload type %u", want.payloadType)
                                                        : Format(L"a %u Hz payload type", want.sampleFreq);
    LogWrite(log_, 0,
             Format(L"%ls: RTP packets dropped, %ls: got %zu bytes, version %u, payload type %u, %zu payload bytes; "
                    L"expected version 2, %ls, %u channels, %u frames",
                    chan.GetName().c_str(), RtpFaultText(check.fault), packet.Size(), version,
                    static_cast<uint32_t>(check.payloadType), check.span.size, wantType.c_str(), want.channels,
                    want.frames));
}

void RtpManager::LockOn(uint16_t s, uint32_t t, bool writeLine) {
    newest_ = StreamPoint{s, t};
    seqNumPos_ = static_cast<int64_t>(s) - static_cast<int64_t>(info_.RecvBufDelay);
    floorSeq_ = INT64_MIN;
    offsetValid_ = false;
    locked_ = true;
    if (writeLine) LogWrite(log_, 0, LockLine());
}

std::wstring RtpManager::LockLine() const {
    return Format(L"%ls: RTP sync LOCK: SeqNumPos=%I64d, SeqNum=%I64d, PosInBuf=%I64d", name_.name.c_str(), seqNumPos_,
                  newest_.seq, newest_.seq - seqNumPos_);
}

void RtpManager::Relock(uint16_t s, uint32_t t, int64_t seqExt, int64_t oldSeqNum) {
    const int64_t lostPos = seqNumPos_;
    // The newest number seen, the packet's included.
    const int64_t lostSeqNum = std::max(newest_.seq, seqExt);
    LockOn(s, t, false);
    const auto lostLine = [&] {
        return Format(
            L"%ls: RTP sync LOST: SeqNumPos=%I64d, SeqNum=%I64d, seq_num=%I64d, old_seq_num=%I64d, "
            L"PosInBuf=%I64d",
            name_.name.c_str(), lostPos, lostSeqNum, seqExt, oldSeqNum, seqExt - lostPos);
    };
    // The first loss of a run leaves both lines; the rest of the run is counted, with a line a minute.
    syncLosses_.AddAfterOwnFirst(
        [&] {
            LogWrite(log_, 0, lostLine());
            LogWrite(log_, 0, LockLine());
        },
        lostLine);
}

bool RtpManager::TakesBlock(int64_t seqExt, int64_t tsExt, int64_t& time) {
    const int64_t step = seqExt - newest_.seq;
    const int64_t byNumber = newest_.ts + step * int64_t{info_.PacketSmplSize};
    const int64_t offset = tsExt - byNumber;
    if (offset == 0) {
        // In step with the newest block: the stream's next block, or the first after lost ones.
        offsetValid_ = false;
        time = tsExt;
        return true;
    }
    // A device whose timestamp moved for good (it left out blocks of its time, or restarted its
    // numbering while its time went on) shows the same offset in every later block: a later block out of
    // step by as much, that is in step with the last one, confirms it.
    if (offsetValid_ && seqExt > offsetSeq_ && offset == offsetBy_) {
        offsetValid_ = false;
        time = tsExt;
        return true;
    }
    if (!offsetValid_ || seqExt != offsetSeq_) {
        offsetValid_ = true;
        offsetSeq_ = seqExt;
        offsetBy_ = offset;
    }
    // The very next number is the block the stream is due to give, whatever its timestamp says: the
    // stream moves on by that one block, at the time its number gives, and the reads keep their pace.
    if (step == 1) {
        time = byNumber;
        return true;
    }
    // Further on and out of step: a stray from the device's address, or a wrongly stamped packet. It
    // waits in its slot and moves nothing; the stream goes on with the next packet in step. Taking its
    // number would stop the reads until the stream caught up with it, or read blocks still on their way.
    return false;
}

bool RtpManager::StepFollows(int64_t step, int64_t tsStep) const {
    // A step that the ring takes while the read position keeps pace with the stream (from its size
    // less the delay), and at least one lost packet's, with the timestamp moved by as many blocks.
    // Anything further away may be a stray, a jump or a restart, which only a run of packets confirms.
    const int64_t maxStep =
        std::max<int64_t>(2, static_cast<int64_t>(info_.RecvBufSize) - static_cast<int64_t>(info_.RecvBufDelay));
    return step != 0 && std::abs(step) <= maxStep && tsStep == step * static_cast<int64_t>(info_.PacketSmplSize);
}

bool RtpManager::ContinuesStream(int64_t seqExt, int64_t tsExt) const {
    return seqExt > newest_.seq && StepFollows(seqExt - newest_.seq, tsExt - newest_.ts);
}

bool RtpManager::RunContinuesStream() const {
    // The run's first block must follow the newest block after a gap shorter than the ring, and its
    // newest block must lie as many blocks on as its number says: then the run is the stream itself,
    // coming back after lost packets, and not a jump, a restart or a packet with a wrong timestamp.
    const int64_t frames = info_.PacketSmplSize;
    const auto inStep = [&](uint16_t s, uint32_t t, int64_t maxStep) {
        const int64_t step = ExtendSeq(s) - newest_.seq;
        return step > 0 && step <= maxStep && ExtendTs(t) - newest_.ts == step * frames;
    };
    const int64_t bufSize = info_.RecvBufSize;
    return inStep(probeFirstSeq_, probeFirstTs_, bufSize) && inStep(probeSeq_, probeTs_, 2 * bufSize);
}

uint32_t RtpManager::AdvanceTo(int64_t seqExt, int64_t tsExt) {
    const int64_t step = seqExt - newest_.seq;
    newest_ = StreamPoint{seqExt, tsExt};
    if (leftValid_ && newest_.seq > leftUntil_) leftValid_ = false;
    recvStats_.AddTimestamp(static_cast<int64_t>(os::GetPerfCounter()));
    // One read per block of the step, but never past the delay behind the newest block.
    const int64_t due = newest_.seq + 1 - static_cast<int64_t>(info_.RecvBufDelay) - seqNumPos_;
    return static_cast<uint32_t>(std::clamp<int64_t>(std::min(step, due), 0, 2 * int64_t{info_.RecvBufSize}));
}

void RtpManager::FileWhatFits(std::vector<HeldPacket>& packets, bool last) {
    RecvLock lock(recvChansLock_, L"", 5, "Network::RtpManager::FileWhatFits", __FILE__, __LINE__);
    const int64_t bufSize = info_.RecvBufSize;
    size_t kept = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        HeldPacket& h = packets[i];
        const int64_t ext = ExtendSeq(h.seq);
        if (ext >= seqNumPos_ && ext < seqNumPos_ + bufSize && ext >= floorSeq_) {
            h.chan->Store(std::move(h.packet), static_cast<uint32_t>(ext - seqNumPos_));
        } else if (!last && ext >= seqNumPos_ + bufSize) {
            // Its slot comes into the ring with a later read.
            if (kept != i) packets[kept] = std::move(h);
            ++kept;
        }
    }
    packets.resize(kept);
    // The buffer goes back for the next time, so that the receive path does not allocate.
    if (packets.empty() && spare_.capacity() < packets.capacity()) spare_.swap(packets);
}

void RtpManager::EndProbation() {
    strayPackets_ += held_.size();
    held_.clear();
    probing_ = false;
    probeRun_ = 0;
}

bool RtpManager::IsOfLeftStream(uint16_t s) const {
    if (!leftValid_) return false;
    // An input that lost the left stream's last blocks saw a lower number than another input still
    // delivers, so its packets may lie on either side of the number the sync last saw.
    const int32_t fromLeft = std::abs(static_cast<int32_t>(static_cast<int16_t>(static_cast<uint16_t>(s - leftSeq_))));
    if (fromLeft > static_cast<int32_t>(info_.RecvBufSize) + kMaxMisorder) return false;
    // When the two numberings lie close together, a packet nearer the current one belongs to it.
    const int32_t fromCurrent = std::abs(
        static_cast<int32_t>(static_cast<int16_t>(static_cast<uint16_t>(s - static_cast<uint16_t>(newest_.seq)))));
    return fromLeft < fromCurrent;
}

bool RtpManager::Probe(RtpRecvChan* chan, std::shared_ptr<Packet>& packet, uint16_t s, uint32_t t) {
    // Blocks of a run lie a few numbers apart when packets of it are lost or reordered.
    const int64_t step = static_cast<int16_t>(static_cast<uint16_t>(s - probeSeq_));
    const int64_t tsStep = static_cast<int32_t>(t - probeTs_);
    const bool followsRun = StepFollows(step, tsStep);
    if (probing_ && step == 0) {
        // The run's newest block again: another channel's packet, or a duplicate.
    } else if (probing_ && ((step == 1 && tsStep > 0) || (step > 1 && followsRun))) {
        // A later block of the run: the next one with a later timestamp, or one after lost blocks.
        probeSeq_ = s;
        probeTs_ = t;
        ++probeRun_;
    } else if (probing_ && step < 0 && followsRun) {
        // An earlier block of the run that came late: it is kept with the run, which it does not
        // lengthen.
    } else {
        EndProbation();
        probing_ = true;
        probeSeq_ = probeFirstSeq_ = s;
        probeTs_ = probeFirstTs_ = t;
        probeRun_ = 1;
    }
    if (held_.size() < heldMax_)
        held_.push_back({chan, std::move(packet), s});
    else
        ++strayPackets_;
    return probeRun_ >= kProbationPackets;
}

void RtpManager::OnRtpPacket(RtpRecvChan* chan, std::unique_ptr<Packet> packet, const SockAddr& from) {
    (void)from;
    if (!packet || chan == nullptr) return;
    // Only a well-formed packet of the channel's stream may be stored or move the sync: anything
    // else is dropped and counted, and reported once per run of such packets.
    const RtpCheck check = RtpPacket::Check(*packet, chan->GetFormat());
    if (check.fault != RtpFault::None) {
        bool report = false;
        {
            RecvLock lock(recvChansLock_, L"", 5, "Network::RtpManager::OnRtpPacket", __FILE__, __LINE__);
            ++invalidPackets_;
            report = chan->NoteFault(check);
        }
        if (report) ReportInvalid(*chan, *packet, check);
        return;
    }
    const RtpHeader header(packet->Data());
    const uint16_t s = header.GetSeqNum();
    const uint32_t t = header.GetTimestamp();

    uint32_t reads = 1;  // blocks to read, one tick each
    bool lockedAnew = false;
    int64_t tick = 0;
    // Packets that lie beyond the ring until the reads of this packet make room for them.
    std::vector<HeldPacket> fileAfter;
    {
        RecvLock lock(recvChansLock_, L"", 5, "Network::RtpManager::OnRtpPacket", __FILE__, __LINE__);
        chan->NoteFault(check);
        const int64_t bufSize = info_.RecvBufSize;
        if (!locked_) {
            // The first packet sets the position at once.
            lockedAnew = true;
            LockOn(s, t, true);
            chan->Store(std::shared_ptr<Packet>(std::move(packet)), static_cast<uint32_t>(newest_.seq - seqNumPos_));
        } else {
            const int64_t seqExt = ExtendSeq(s);
            const int64_t tsExt = ExtendTs(t);
            if (seqExt >= seqNumPos_ && seqExt < seqNumPos_ + bufSize && seqExt >= floorSeq_) {
                // A packet that moves the stream on reads one block for every block its number advanced
                // the newest (never past the delay behind it), so that a lost or a reordered packet
                // leaves its place in the timeline (silence, or its audio when it comes before its
                // block is read) rather than holding the read position back.
                int64_t time = 0;
                reads = 0;
                if (seqExt > newest_.seq && TakesBlock(seqExt, tsExt, time)) {
                    reads = AdvanceTo(seqExt, time);
                    if (statsTimer_.Check())
                        LogWrite(log_, 3,
                                 Format(L"STATISTICS: %ls: SeqNumPos=%I64d, SeqNum=%I64d, PosInBuf=%I64d",
                                        name_.name.c_str(), seqNumPos_, newest_.seq, seqExt - seqNumPos_));
                    // The stream goes on where it was: a run outside the window was made of strays.
                    if (probing_) EndProbation();
                }
                chan->Store(std::shared_ptr<Packet>(std::move(packet)), static_cast<uint32_t>(seqExt - seqNumPos_));
            } else if (seqExt >= seqNumPos_ && seqExt < floorSeq_) {
                // A block of the new numbering from before the first one the sync followed: its slot
                // belongs to a block of the stream left, which plays first.
                reads = 0;
            } else if (seqExt < seqNumPos_ && seqNumPos_ - seqExt <= kMaxMisorder && newest_.seq >= seqNumPos_) {
                // A late packet of the current stream: its block was read already.
                reads = 0;
            } else if (IsOfLeftStream(s)) {
                // A backlog packet of the stream the sync just left (another input was read first):
                // its block is gone, and it must not lead the sync back, whether it is older or newer
                // than the last one the sync saw of that stream.
                ++strayPackets_;
                reads = 0;
            } else if (ContinuesStream(seqExt, tsExt)) {
                // The stream goes on after lost packets and this packet lies just beyond the ring (one
                // with little room ahead of the read position). It is the stream's own next block: the
                // blocks before it are read first, those waiting in their places and the lost ones as
                // silence, and the packet is filed once the reads made room for it.
                if (probing_) EndProbation();
                reads = AdvanceTo(seqExt, tsExt);
                fileAfter.swap(spare_);
                fileAfter.push_back({chan, std::shared_ptr<Packet>(std::move(packet)), s});
            } else {
                // Ahead of the window or far behind it. The sync follows only a run of consecutive
                // packets there (a jump or restart of the device's stream, or a gap longer than the
                // ring); a single stray packet is held and dropped when the stream goes on.
                std::shared_ptr<Packet> shared(std::move(packet));
                reads = 0;
                if (Probe(chan, shared, s, t)) {
                    if (RunContinuesStream()) {
                        // The stream came back after a gap shorter than the ring: the blocks up to the
                        // run's newest are read in their places, and the run is filed after them.
                        const int64_t newest = ExtendSeq(probeSeq_);
                        const int64_t newestTs = ExtendTs(probeTs_);
                        reads = AdvanceTo(newest, newestTs);
                        fileAfter.swap(held_);
                        held_.swap(spare_);
                        probing_ = false;
                        probeRun_ = 0;
                    } else {
                        const int64_t oldSeqNum = newest_.seq;
                        lockedAnew = true;
                        reads = 1;
                        leftValid_ = true;
                        leftSeq_ = static_cast<uint16_t>(oldSeqNum);
                        Relock(s, t, seqExt, oldSeqNum);
                        leftUntil_ = newest_.seq + bufSize + kMaxMisorder;
                        FileRun(s);
                    }
                }
            }
        }
        tick = newest_.ts;
    }
    // The targets are called without the lock: a target reads the rings (GetRecvPackets) from here.
    if (lockedAnew) NotifyTargets(-1);
    const int64_t frames = info_.PacketSmplSize;
    for (uint32_t i = reads; i > 0; --i) {
        // A packet waiting beyond the ring is filed as soon as a read made room for its slot, before
        // the reads reach it.
        if (!fileAfter.empty()) FileWhatFits(fileAfter, false);
        NotifyTargets(tick - static_cast<int64_t>(i - 1) * frames);
    }
    if (!fileAfter.empty()) FileWhatFits(fileAfter, true);
}

void RtpManager::FileRun(uint16_t s) {
    // The run's packets go into the rings at the positions the new numbering gives them (the newest
    // block at the delay, the earlier ones before it). What the rings hold of the stream left plays
    // first, in its order, up to the run's first block; from there on the slots are the new stream's.
    const int64_t bufSize = info_.RecvBufSize;
    const auto extOf = [&](const HeldPacket& h) {
        return newest_.seq + static_cast<int16_t>(static_cast<uint16_t>(h.seq - s));
    };
    int64_t first = seqNumPos_ + bufSize;
    for (const HeldPacket& h : held_) {
        const int64_t ext = extOf(h);
        if (ext >= seqNumPos_ && ext < first) first = ext;
    }
    for (auto& c : recvChans_) c->DropFrom(static_cast<uint32_t>(first - seqNumPos_));
    floorSeq_ = first;
    for (HeldPacket& h : held_) {
        const int64_t ext = extOf(h);
        if (ext >= seqNumPos_ && ext < seqNumPos_ + bufSize)
            h.chan->Store(std::move(h.packet), static_cast<uint32_t>(ext - seqNumPos_));
    }
    held_.clear();
    probing_ = false;
    probeRun_ = 0;
}

void RtpManager::PollLogRuns() {
    RecvLock lock(recvChansLock_, L"", 5, "Network::RtpManager::PollLogRuns", __FILE__, __LINE__);
    syncLosses_.Poll();
    for (auto& chan : recvChans_) chan->PollLogRuns();
}

void RtpManager::GetRecvPackets(std::vector<std::shared_ptr<Packet>>& out) {
    RecvLock lock(recvChansLock_, L"", 5, "Network::RtpManager::GetRecvPackets", __FILE__, __LINE__);
    if (out.size() != recvChans_.size()) out.resize(recvChans_.size());
    for (size_t i = 0; i < recvChans_.size(); ++i) out[i] = recvChans_[i]->Pop();
    ++seqNumPos_;
    // The block tick is the receive side's periodic call: a run of sync losses that went quiet ends
    // here, not only at the next loss.
    syncLosses_.Poll();
}

void RtpManager::SendPackets(std::vector<std::shared_ptr<Packet>>& packets) {
    sendStats_.AddTimestamp(static_cast<int64_t>(os::GetPerfCounter()));
    const uint16_t seq = static_cast<uint16_t>(sendSeq_);
    const uint32_t ts = static_cast<uint32_t>(sendTs_);
    for (size_t i = 0; i < sendChans_.size() && i < packets.size(); ++i) {
        // An entry without a packet (or without a whole header) has nothing to stamp or send.
        if (!packets[i]) continue;
        RtpPacket p{std::shared_ptr<Packet>(packets[i])};
        uint8_t* hdr = p.GetHeader();
        if (hdr == nullptr) continue;
        RtpHeader header(hdr);
        header.SetSeqNum(seq);
        header.SetTimestamp(ts);
        RtpSendChan& chan = *sendChans_[i];
        if (packetHook_ != nullptr) {
            std::vector<RtpPacket> packetsToSend;
            if (!packetHook_->OnSendPacket(p, packetsToSend)) {
                for (const RtpPacket& q : packetsToSend)
                    if (!q.IsEmpty()) chan.Send(q.GetPacket());
                continue;
            }
        }
        const RtpSendChanInfo& chanInfo = chan.GetInfo();
        if (chanInfo.Addr.IsValid() || chanInfo.Addr2.IsValid()) chan.Send(p.GetPacket());
    }
    ++sendSeq_;
    sendTs_ += info_.PacketSmplSize;
}

}  // namespace Network
