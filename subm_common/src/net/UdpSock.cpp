// The UDP socket: open with its options, the synchronous send with its would-block retry, the send
// queue and its drain on the service thread, the receive pass that hands every waiting datagram to the
// receiver, and the throttled send error state.
#include "net/UdpSock.h"

#include <cstring>
#include <optional>

#include "core/OsUtils.h"
#include "core/StrUtils.h"
#include "core/TimeUtils.h"
#include "log/DebugLog.h"
#include "net/NetManager.h"
#include "platform/SysError.h"

namespace Network {
namespace {

// 127.0.0.1 as the four stored address bytes, read as one number (the form SockAddr::GetAddr gives).
uint32_t LoopbackAddr() {
    const uint8_t bytes[4] = {127, 0, 0, 1};
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

std::wstring AddrOrEmpty(const SockAddr& addr) {
    return addr.IsValid() ? addr.ToString() : std::wstring(L"empty");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// UdpSendRing

void UdpSendRing::Init(size_t capacity) {
    slots_.clear();
    slots_.resize(capacity + 1);
    read_.store(0, std::memory_order_release);
    write_.store(0, std::memory_order_release);
}

bool UdpSendRing::Push(UdpDatagram&& item) {
    const size_t write = write_.load(std::memory_order_relaxed);
    const size_t next = Next(write);
    if (next == read_.load(std::memory_order_acquire)) return false;
    slots_[write] = std::move(item);
    write_.store(next, std::memory_order_release);
    return true;
}

UdpDatagram UdpSendRing::Pop() {
    const size_t read = read_.load(std::memory_order_relaxed);
    if (read == write_.load(std::memory_order_acquire)) return UdpDatagram();
    UdpDatagram item = std::move(slots_[read]);
    slots_[read].Clear();
    read_.store(Next(read), std::memory_order_release);
    return item;
}

// ---------------------------------------------------------------------------------------------------
// UdpSock

std::shared_ptr<UdpSock> UdpSock::Create(INetManagerImpl& mgr) {
    return std::make_shared<UdpSock>(mgr, Token());
}

UdpSock::UdpSock(INetManagerImpl& mgr, Token)
    : BaseSock(mgr, L"UdpSock"), sendErrState_(std::make_unique<ErrorState>(L"UdpSock::Send")) {
    if (logOn_) LogWrite(log_, 0, Format(L"%ls: UDP socket created (%08X)", mgrName_.c_str(), GetTag()));
}

UdpSock::~UdpSock() {
    Close();
    if (logOn_) LogWrite(log_, 0, Format(L"%ls: UDP socket destroyed (%08X)", mgrName_.c_str(), GetTag()));
}

void UdpSock::LeaveService() {
    if (GetServiceIndex() != -1) mgr_->CloseSocketService(this);
}

ErrInfo UdpSock::Open(const UdpSockInfo& info) {
    ErrInfo err(ERRINFO("Network::UdpSock::Open"));
    SockLock lock(sockMutex_, L"Open", 5);
    // A second handle would leave the first one open and serviced with nobody to close it.
    if (IsOpen()) return err.SetErrStr(L"UDP socket: Open called on a socket that is already open");
    {
        std::lock_guard<std::mutex> guard(settingsMutex_);
        settings_ = info;
    }
    current_.Clear();
    {
        std::lock_guard<std::mutex> guard(pushMutex_);
        queue_.Init(info.SyncSend ? 0 : info.AsyncQueueSize);
    }
    writable_ = true;
    // A socket closed earlier left its manager's service; opening it again brings it back.
    if (GetServiceIndex() == -1) mgr_->AddSocketToService(GetSharedPtr());

    plat::SocketHandle h = plat::kInvalidSocket;
    if (unsigned rc = plat::UdpSocketCreate(h)) {
        LeaveService();
        return err.SetSysErr(rc, "UDP socket: create failed");
    }
    SetHandle(h);

    if (info.Broadcast) {
        if (unsigned rc = plat::SocketSetBroadcast(h, true)) {
            Close();
            return err.SetSysErr(rc, "UDP socket: setsockopt SO_BROADCAST failed");
        }
    }
    if (info.Multicast) {
        if (unsigned rc = plat::SocketSetReuseAddr(h, true)) {
            Close();
            return err.SetSysErr(rc, "UDP socket: setsockopt SO_MULTICAST failed");
        }
    }
    // A larger room for waiting datagrams is asked for before the bind, so that it holds from the
    // first datagram on. A system that refuses it leaves its own: the socket works, with less room.
    if (info.SysRecvBufBytes != 0) {
        if (unsigned rc = plat::SocketSetRecvBufferSize(h, info.SysRecvBufBytes))
            LogWrite(
                log_, 0,
                Format(L"%ls: UDP socket %d (%08X): the system refused a receive buffer of %u bytes and keeps "
                       L"its own; Error: %ls",
                       mgrName_.c_str(), HandleForLog(), GetTag(), info.SysRecvBufBytes, os::GetErrorText(rc).c_str()));
    }
    const uint32_t iface = info.MulticastIface.IsValid() ? info.MulticastIface.GetAddr() : LoopbackAddr();
    if (info.LocalAddr.IsValid()) {
        SockAddr bindAddr = info.LocalAddr;
        if (info.Multicast) bindAddr.Set(L"0.0.0.0", info.LocalAddr.GetPort());
        if (unsigned rc = plat::SocketBind(h, bindAddr.GetSockaddr())) {
            std::wstring text =
                Format(L"%ls: UDP socket %d (%08X) bind() has failed to \"%ls\"; Error: %ls", mgrName_.c_str(),
                       HandleForLog(), GetTag(), info.LocalAddr.ToString().c_str(), os::GetErrorText(rc).c_str());
            Close();
            return err.SetSysErr(rc, text);
        }
        // A bind to port 0 lets the system choose the port; the settings then show the real one, and
        // the socket reads like any bound socket.
        if (info.LocalAddr.GetPort() == 0) {
            SockAddr bound;
            if (plat::SocketLocalAddr(h, bound.GetSockaddr()) == 0) {
                std::lock_guard<std::mutex> guard(settingsMutex_);
                settings_.LocalAddr.SetPort(bound.GetPort());
            }
        }
        if (info.Multicast) {
            if (unsigned rc = plat::SocketJoinGroup(h, info.LocalAddr.GetAddr(), iface)) {
                Close();
                return err.SetSysErr(rc, "UDP socket: setsockopt SO_MULTICAST failed");
            }
            plat::SocketJoinGroup(h, info.LocalAddr.GetAddr(), LoopbackAddr());
        }
        if (logOn_)
            LogWrite(log_, 0,
                     Format(L"%ls: UDP socket %d (%08X) has been opened and bound to \"%ls\"", mgrName_.c_str(),
                            HandleForLog(), GetTag(), settings_.LocalAddr.ToString().c_str()));
    } else {
        if (info.Multicast) {
            if (unsigned rc = plat::SocketSetMulticastIface(h, iface)) {
                Close();
                return err.SetSysErr(rc, "UDP socket: setsockopt SO_MULTICAST failed");
            }
        }
        if (logOn_)
            LogWrite(log_, 0,
                     Format(L"%ls: UDP socket %d (%08X) has been opened (unbound)", mgrName_.c_str(), HandleForLog(),
                            GetTag()));
    }
    if (!mgr_->PostOpenSetup(this)) {
        const unsigned rc = static_cast<unsigned>(GetLastSockError());
        Close();
        return err.SetSysErr(rc, "UDP socket: post-open in netmanager failed");
    }
    AllowHandleUse();  // synchronous sends from now on
    return err;
}

void UdpSock::Close() {
    if (logOn_)
        LogWrite(log_, 0, Format(L"%ls: close UDP socket %d (%08X)", mgrName_.c_str(), HandleForLog(), GetTag()));
    SockLock lock(sockMutex_, L"CloseUDP", 5);
    settings_.ResetReceiver();
    CloseSocketHandle();
}

ErrInfo UdpSock::SetSendAddr(const SockAddr& addr) {
    ErrInfo err(ERRINFO("Network::UdpSock::SetSendAddr"));
    SockLock lock(sockMutex_, L"UDP socket: SetSendAddr", 5);
    if (!IsOpen()) return err.SetErrStr(L"UDP socket: Invalid socket");
    std::lock_guard<std::mutex> guard(settingsMutex_);
    settings_.SendAddr = addr;
    return err;
}

SockAddr UdpSock::Destination(const SockAddr& dest, bool& sync) {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    sync = settings_.SyncSend;
    return dest.IsValid() ? dest : settings_.SendAddr;
}

ErrInfo UdpSock::Send(std::unique_ptr<Packet> packet, const SockAddr& dest) {
    if (!packet) packet = Packet::Create(0);  // nothing to send is an empty datagram
    bool sync = true;
    const SockAddr to = Destination(dest, sync);
    if (sync) return SendSync(packet->Data(), packet->Size(), to);
    return SendAsync(UdpDatagram(std::move(packet), to));
}

ErrInfo UdpSock::Send(std::shared_ptr<Packet> packet, const SockAddr& dest) {
    if (!packet) packet = Packet::Create(0);
    bool sync = true;
    const SockAddr to = Destination(dest, sync);
    if (sync) return SendSync(packet->Data(), packet->Size(), to);
    return SendAsync(UdpDatagram(std::move(packet), to));
}

ErrInfo UdpSock::Send(const void* data, size_t len, const SockAddr& dest) {
    if (data == nullptr) len = 0;  // no buffer is an empty datagram, never a read through null
    bool sync = true;
    const SockAddr to = Destination(dest, sync);
    if (sync) return SendSync(data, len, to);
    std::unique_ptr<Packet> packet = Packet::Create(len);
    packet->Resize(len);
    if (len != 0) std::memcpy(packet->Data(), data, len);
    return SendAsync(UdpDatagram(std::move(packet), to));
}

ErrInfo UdpSock::SendSync(const void* data, size_t len, const SockAddr& dest) {
    ErrInfo result(ERRINFO("Network::UdpSock::SendSync"));
    // The send takes no socket lock, only a use of the handle, which a close waits for: a sending
    // thread that is preempted as its datagram wakes a busier thread (a higher-priority service thread
    // on the same CPU) then holds up nobody who needs the socket, such as the service thread that reads
    // this socket's answer. Sends on one socket may overlap; each datagram goes out whole.
    std::optional<HandleUse> use(std::in_place, *this);
    if (use->Handle() == plat::kInvalidSocket) {
        // Not open, or being opened or closed right now: the socket lock waits for that to end, so
        // that a send racing an open goes out on the opened socket rather than fail.
        { SockLock lock(sockMutex_, L"UDP socket: SendDirect", 5); }
        use.emplace(*this);
    }
    if (use->Handle() == plat::kInvalidSocket) {
        result.SetErrStr(L"Invalid socket");
        return UpdateSendErrorState(result, dest);
    }
    if (!dest.IsValid()) {
        result.SetErrStr(L"UDP socket: send address undefined");
        return UpdateSendErrorState(result, dest);
    }
    const uint64_t start = os::GetPerfCounter();
    for (;;) {
        const unsigned rc = plat::SocketSendTo(use->Handle(), data, len, dest.GetSockaddr());
        if (rc == 0) {
            mgr_->AddIoStat(IoStats::UdpSentSyncBytes, len);
            UpdateSendErrorState(result, dest);
            break;
        }
        if (!os::IsWouldBlock(rc)) {
            result.SetSysErr(rc, "UDP socket: sendto() failed");
            UpdateSendErrorState(result, dest);
            mgr_->AddIoStat(IoStats::UdpSendSyncDrops, 1);
            break;
        }
        mgr_->AddIoStat(IoStats::UdpSendSyncBlocks, 1);
        if (!RetryOnWouldBlock()) {
            mgr_->AddIoStat(IoStats::UdpSendSyncDrops, 1);
            break;
        }
        // A close waits for this send: it ends the retries rather than wait for buffer space.
        if (!use->StillOpen()) {
            mgr_->AddIoStat(IoStats::UdpSendSyncDrops, 1);
            result.SetErrStr(L"Invalid socket");
            UpdateSendErrorState(result, dest);
            break;
        }
        const uint64_t sleepStart = os::GetPerfCounter();
        os::SleepUs(10);
        mgr_->AddStat(NetStats::UdpSendSleep, sleepStart, os::GetPerfCounter());
    }
    mgr_->AddStat(NetStats::UdpSendSync, start, os::GetPerfCounter());
    return result;
}

bool UdpSock::RetryOnWouldBlock() {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    return settings_.RetryOnWouldBlock;
}

ErrInfo UdpSock::SendAsync(UdpDatagram&& item) {
    ErrInfo result(ERRINFO("Network::UdpSock::SendAsync"));
    const SockAddr dest = item.GetDest();
    if (!IsOpen()) {
        result.SetErrStr(L"Invalid socket");
        return UpdateSendErrorState(result, dest);
    }
    if (!dest.IsValid()) {
        result.SetErrStr(L"UDP socket: send address undefined");
        return UpdateSendErrorState(result, dest);
    }
    bool taken = false;
    {
        // Any number of threads may send; they take turns at the ring's single producer end.
        std::lock_guard<std::mutex> guard(pushMutex_);
        taken = queue_.Push(std::move(item));
    }
    if (taken) {
        mgr_->NotifyWritePending(this);
        return UpdateSendErrorState(result, dest);
    }
    mgr_->AddIoStat(IoStats::UdpSendAsyncDrops, 1);
    result.SetErrStr(L"UDP socket: Send buffer overflow");
    return UpdateSendErrorState(result, dest);
}

bool UdpSock::OnWriteEvent() {
    bool result = false;
    while (writable_) {
        if (current_.IsEmpty()) current_ = queue_.Pop();
        Packet* packet = current_.GetPacket();
        if (packet == nullptr) return result;  // the queue is drained
        const size_t size = packet->Size();
        if (size == 0 || !current_.GetDest().IsValid()) {
            current_.Clear();
            continue;
        }
        const uint64_t t0 = os::GetPerfCounter();
        const unsigned rc = plat::SocketSendTo(GetHandle(), packet->Data(), size, current_.GetDest().GetSockaddr());
        mgr_->AddStat(NetStats::UdpSendAsync, t0, os::GetPerfCounter());
        if (rc == 0) {
            current_.Clear();
            mgr_->AddIoStat(IoStats::UdpSentAsyncBytes, size);
            if (logOn_)
                LogWrite(log_, 4,
                         Format(L"%ls: UDP socket %d (%08X): send %d bytes", mgrName_.c_str(), HandleForLog(), GetTag(),
                                static_cast<int>(size)));
            continue;
        }
        if (os::IsWouldBlock(rc)) {
            // The would-block re-armed the write event; the drain goes on when it comes.
            writable_ = false;
            if (settings_.RetryOnWouldBlock) {
                mgr_->AddIoStat(IoStats::UdpSendAsyncBlocks, 1);
            } else {
                mgr_->AddIoStat(IoStats::UdpSendAsyncDrops, 1);
                current_.Clear();
            }
            return true;
        }
        current_.Clear();
        ErrInfo err(ERRINFO("Network::UdpSock::OnWriteEvent"));
        err.SetSysErr(rc, "Can't send UDP data");
        ReportError(err);
        if (NetManager::IsServiceThreadOrphaned()) return false;
        Close();
        return false;
    }
    return result;
}

ErrInfo& UdpSock::UpdateSendErrorState(ErrInfo& err, const SockAddr& dest) {
    sendErrState_->SetState(err);
    if (!err.IsOk() && !err.IsChecked()) {
        SockAddr local;
        {
            std::lock_guard<std::mutex> guard(settingsMutex_);
            local = settings_.LocalAddr;
        }
        err.AddErrStr(Format(L"%ls: UDP socket %d (%08X); self = '%ls', dest = '%ls'", mgrName_.c_str(), HandleForLog(),
                             GetTag(), AddrOrEmpty(local).c_str(), AddrOrEmpty(dest).c_str()));
    }
    return err;
}

uint32_t UdpSock::GetEventMask() {
    SockLock lock(sockMutex_, L"GetEventMask", 5);
    return settings_.SyncSend ? SockEvent::Read : (SockEvent::Read | SockEvent::Write);
}

bool UdpSock::HasPendingWrites() {
    SockLock lock(sockMutex_, L"HasPendingWrites", 5);
    if (settings_.SyncSend) return false;
    return !queue_.IsEmpty() || !current_.IsEmpty();
}

void UdpSock::OnError(ErrInfo err) {
    if (IUdpReceiver* receiver = settings_.GetReceiver()) receiver->OnError(this, err);
}

void UdpSock::OnClose(ErrInfo err) {
    if (IUdpReceiver* receiver = settings_.GetReceiver()) receiver->OnClose(this, err);
}

bool UdpSock::HandleSocketEvents(uint32_t events) {
    LogEvents(L"UDP", events);
    if (events == 0) return false;
    if (events & SockEvent::Close) {
        if (logOn_)
            LogWrite(log_, 0,
                     Format(L"%ls: UDP socket %d (%08X): event = CLOSE", mgrName_.c_str(), HandleForLog(), GetTag()));
        ErrInfo err(ERRINFO("Network::UdpSock::HandleSocketEvents"));
        err.SetErrStr(L"UDP socket closed");
        err.SetChecked();
        ReportClose(err);
        if (NetManager::IsServiceThreadOrphaned()) return false;
        Close();
        return false;
    }
    bool result = false;
    {
        SockLock lock(sockMutex_, L"UDP socket: HandleSocketEvents(write)", 5);
        if (!settings_.SyncSend) {
            if (!IsOpen()) return false;
            if (events & SockEvent::Write) {
                writable_ = true;
                if (logOn_)
                    LogWrite(log_, 4,
                             Format(L"%ls: UDP socket %d (%08X): event = WRITE", mgrName_.c_str(), HandleForLog(),
                                    GetTag()));
            }
            if (writable_) result = OnWriteEvent();
            if (NetManager::IsServiceThreadOrphaned()) return false;
        } else if (!(events & SockEvent::Read)) {
            if (logOn_)
                LogWrite(log_, 5,
                         Format(L"%ls: UDP socket %d (%08X): event = %08X", mgrName_.c_str(), HandleForLog(), GetTag(),
                                events));
            return result;
        }
    }
    if (events & SockEvent::Read) {
        SockLock lock(sockMutex_, L"UDP socket: HandleSocketEvents(read)", 5);
        if (!IsOpen()) return false;
        if (!settings_.LocalAddr.IsValidWithPort()) return result;
        ReadDatagrams(result);
    }
    return result;
}

void UdpSock::ReadDatagrams(bool& result) {
    const uint32_t capacity = settings_.RecvBufSize;
    // The read stops at the socket's share of the pass; what is left is reported again by the next
    // wait of the service thread (a receive that leaves datagrams behind records read again), or,
    // where that record may be lost, the socket marks itself for the next pass.
    const uint32_t share = GetReadShare();
    uint32_t taken = 0;
    bool any = false;
    bool delivered = false;
    while (IsOpen() && (share == 0 || taken < share)) {
        std::unique_ptr<Packet> packet = Packet::Create(capacity);
        packet->Resize(packet->Capacity());
        SockAddr from;
        size_t got = 0;
        const uint64_t t0 = os::GetPerfCounter();
        const unsigned rc = plat::SocketRecvFrom(GetHandle(), packet->Data(), packet->Size(), got, from.GetSockaddr());
        mgr_->AddStat(NetStats::UdpRecv, t0, os::GetPerfCounter());
        if (rc != 0) {
            if (os::IsWouldBlock(rc)) break;
            ErrInfo err(ERRINFO("Network::UdpSock::HandleSocketEvents"));
            err.SetSysErr(rc, "UDP socket: recv failed");
            const bool tooLong = os::IsErrorMessageTooLong(rc);
            if (!tooLong) {
                ReportError(err);
            } else if (IUdpReceiver* receiver = settings_.GetReceiver()) {
                // Its sender is known, so the receiver may screen it before anything is reported.
                receiver->OnDatagramTooLong(this, err, from);
            }
            if (NetManager::IsServiceThreadOrphaned()) return;
            // An oversized datagram has been consumed; the ones behind it are read on.
            if (tooLong) {
                ++taken;
                continue;
            }
            break;
        }
        ++taken;
        any = true;
        mgr_->AddIoStat(IoStats::UdpRecvBytes, got);
        if (logOn_)
            LogWrite(
                log_, 5,
                Format(L"%ls: UDP socket %d (%08X): event = READ; incoming datagram %d bytes from %ls",
                       mgrName_.c_str(), HandleForLog(), GetTag(), static_cast<int>(got), from.ToString().c_str()));
        packet->Resize(got);
        if (got == 0) continue;
        if (IUdpReceiver* receiver = settings_.GetReceiver()) {
            const uint64_t t1 = os::GetPerfCounter();
            delivered = true;
            receiver->OnDatagramReceived(this, std::move(packet), from);
            if (NetManager::IsServiceThreadOrphaned()) return;
            mgr_->AddStat(NetStats::UdpRecvCallback, t1, os::GetPerfCounter());
        }
    }
    if (any) result = true;
    // Marked only when a datagram really waits: a socket that took its last one costs the next pass
    // nothing.
    SetReadLeft(share != 0 && taken >= share && IsOpen() && !plat::Poller::RecordsWaitingData() &&
                plat::SocketDatagramWaiting(GetHandle()));
    if (delivered) {
        if (IUdpReceiver* receiver = settings_.GetReceiver()) receiver->OnDatagramsEnd(this);
    }
}

}  // namespace Network
