// The TCP socket: the non-blocking outgoing connect, the send queue drained by the service thread
// with partial sends kept at its head, the receive loop that hands each chunk to the receiver, and
// the close paths that tell the receiver why the connection ended.
#include "net/TcpSock.h"

#include <chrono>
#include <cstring>

#include "core/OsUtils.h"
#include "core/StrUtils.h"
#include "core/TimeUtils.h"
#include "log/DebugLog.h"
#include "net/NetManager.h"
#include "platform/SysError.h"
#include "platform/TcpSocket.h"

namespace Network {
namespace {

// The two masks differ only in Connect, which is watched just while a connect is under way.
// GetEventMask picks between them from state_.
constexpr uint32_t kMaskConnecting =
    SockEvent::Read | SockEvent::Write | SockEvent::Oob | SockEvent::Close | SockEvent::Connect;             // 94
constexpr uint32_t kMaskConnected = SockEvent::Read | SockEvent::Write | SockEvent::Oob | SockEvent::Close;  // 30

// A text error already marked looked at: the caller has logged what there is to log.
ErrInfo CheckedText(ErrInfo err, const wchar_t* text) {
    err.SetErrStr(text);
    err.SetChecked();
    return err;
}

}  // namespace

TcpSock::TcpSock(INetManagerImpl& mgr) : BaseSock(mgr, L"TcpSock") {
    if (logOn_) LogWrite(log_, 2, Format(L"%ls: TCP socket created (%08X) (outgoing)", Name(), GetTag()));
}

// An accepted handle is connected already, so the state is set here and no Connect event is waited
// for. writable_ and readable_ start true, so the first pass of HandleSocketEvents that gets that
// far tries both a send and a read, whichever event brought it.
TcpSock::TcpSock(INetManagerImpl& mgr, plat::SocketHandle s, const TcpSockInfo& info)
    : BaseSock(mgr, L"TcpSock"), settings_(info) {
    SetHandle(s);
    state_ = TcpState::Connected;
    sendChunkSize_ = info.SendChunkSize;
    if (logOn_)
        LogWrite(log_, 2,
                 Format(L"%ls: TCP socket created %d (%08X) (incoming); state = Connected", Name(), HandleForLog(),
                        GetTag()));
}

// During destruction the virtual call runs TcpSock::Close, never an override, so a derived class
// must release what is its own in its own destructor.
TcpSock::~TcpSock() {
    Close();
    if (logOn_) LogWrite(log_, 2, Format(L"%ls: TCP socket destroyed (%08X)", Name(), GetTag()));
}

// The handle is asked first: without an open one the answer is Disconnected, whatever state_ still
// holds.
uint32_t TcpSock::GetState() {
    return BaseSock::IsOpen() ? state_.load() : TcpState::Disconnected;
}

// Follows state_ alone, so the Connect bit leaves the mask as soon as HandleSocketEvents stores
// Connected.
uint32_t TcpSock::GetEventMask() {
    return state_.load() == TcpState::Connecting ? kMaskConnecting : kMaskConnected;
}

void TcpSock::SetReceiver(ITcpReceiver* receiver) {
    SockLock lock(sockMutex_, L"SetReceiver", 5);
    settings_.Receiver = receiver;
}

ErrInfo TcpSock::Open(const TcpSockInfo& info) {
    ErrInfo err(ERRINFO("Network::TcpSock::Open"));
    SockLock lock(sockMutex_, L"outgoing TCP connection: Open", 5);
    // Refused before anything changes: the live connection keeps its settings, receiver and queue.
    if (BaseSock::IsOpen()) return err.SetErrStr(L"outgoing TCP connection: can not open socket");
    settings_ = info;
    // Kept as an atomic copy because Send reads it on the caller's thread without the socket lock.
    sendChunkSize_ = info.SendChunkSize;
    // Send tests the state without the lock, so a packet can slip in after Close has emptied the
    // queue. Clearing again here keeps it from going to the new peer.
    queue_.Clear();
    // An earlier connection may have ended with either flag false after a call that would have
    // blocked. Left so, the new connection would not send or read until a matching event arrived.
    writable_ = true;
    readable_ = true;
    if (!settings_.PeerAddr.IsValid())
        return err.SetSysErr(static_cast<unsigned>(GetLastSockError()), "outgoing TCP connection: undefined address");
    // A socket closed earlier left its manager's service; opening it again brings it back.
    const bool added = GetServiceIndex() == -1;
    // GetSharedPtr uses shared_from_this, so the socket must already be owned by a shared_ptr when
    // Open is called.
    if (added) mgr_->AddSocketToService(GetSharedPtr());

    plat::SocketHandle h = plat::kInvalidSocket;
    if (unsigned rc = plat::TcpSocketCreate(h)) {
        state_ = TcpState::Disconnected;
        // Undoes only the registration made by this call; a socket that was in service before Open
        // stays there.
        if (added && GetServiceIndex() != -1) mgr_->CloseSocketService(this);
        return err.SetSysErr(rc, "outgoing TCP connection: create socket failed (INVALID_SOCKET)");
    }
    SetHandle(h);
    openTime_ = connectTime_ = std::chrono::steady_clock::now();
    // Set before the connect and before PostOpenSetup, so that from here on GetEventMask includes
    // Connect.
    state_ = TcpState::Connecting;
    if (logOn_)
        LogWrite(log_, 2,
                 Format(L"%ls: TCP socket %d (%08X) : non-blocking connect; state = Connecting", Name(), HandleForLog(),
                        GetTag()));

    if (settings_.LocalAddr.IsValid()) {
        if (unsigned rc = plat::SocketBind(h, settings_.LocalAddr.GetSockaddr())) {
            // The text is built before Close, while the handle and the address it names are still
            // in place.
            std::wstring text =
                Format(L"%ls: TCP socket %d (%08X) bind() has failed : host = \"%ls\"; Error: %ls", Name(),
                       HandleForLog(), GetTag(), settings_.LocalAddr.ToString().c_str(), os::GetErrorText(rc).c_str());
            Close();
            return err.SetSysErr(rc, text);
        }
        if (logOn_)
            LogWrite(log_, 2,
                     Format(L"%ls: TCP socket %d (%08X) has been bound : host = \"%ls\"", Name(), HandleForLog(),
                            GetTag(), settings_.LocalAddr.ToString().c_str()));
    }
    const std::wstring peer = settings_.PeerAddr.ToString();
    if (logOn_)
        LogWrite(log_, 4,
                 Format(L"%ls: TCP socket %d (%08X) : host = \"%ls\" : Invoke CONNECT", Name(), HandleForLog(),
                        GetTag(), peer.c_str()));
    const unsigned rc = plat::SocketConnect(h, settings_.PeerAddr.GetSockaddr());
    // Even an immediate success leaves the state at Connecting. The manager is told, and the
    // Connect event it brings later moves the state to Connected, so OnConnect is not called from
    // inside Open. Until then Send refuses data, even though Open has returned without error.
    if (rc == 0) {
        mgr_->NotifyConnectCompleted(this);
        if (logOn_)
            LogWrite(log_, 4,
                     Format(L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() returned OK; state = Connecting. "
                            L"OnConnect will come from NetManager thread later",
                            Name(), HandleForLog(), GetTag(), peer.c_str()));
    } else if (os::IsWouldBlock(rc)) {
        if (logOn_)
            LogWrite(log_, 4,
                     Format(L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() not completed; errno = "
                            L"EINPROGRESS; state = Connecting",
                            Name(), HandleForLog(), GetTag(), peer.c_str()));
    } else {
        state_ = TcpState::Disconnected;
        const std::wstring sysText = os::GetErrorText(rc);
        if (logOn_)
            LogWrite(log_, 4,
                     Format(L"%ls: TCP socket %d (%08X) : host = \"%ls\" : connect() returned = %d ; errno = %d (%ls); "
                            L"state = Disconnected",
                            Name(), HandleForLog(), GetTag(), peer.c_str(), -1, static_cast<int>(rc), sysText.c_str()));
        std::wstring text = Format(L"%ls: TCP socket %d (%08X) connect() has failed : host = \"%ls\"; Error: %ls",
                                   Name(), HandleForLog(), GetTag(), peer.c_str(), sysText.c_str());
        Close();
        return err.SetSysErr(rc, text);
    }
    // The events are selected once the connect is under way: a stream socket that has not started
    // connecting reads as hung up, which would pass for a failed connect.
    if (!mgr_->PostOpenSetup(this)) {
        // Read before Close, whose own system calls could replace the last error.
        const unsigned code = static_cast<unsigned>(GetLastSockError());
        Close();
        return err.SetSysErr(code, "outgoing TCP connection: socket netmanager handling failed");
    }
    if (logOn_)
        LogWrite(log_, 2,
                 Format(L"%ls: TCP socket %d (%08X) %ls: peer = \"%ls\"", Name(), HandleForLog(), GetTag(),
                        IsConnecting() ? L"connection in progress" : L"has been connected", peer.c_str()));
    return err;
}

// Also called by Open and the event handlers while they hold the socket lock, so the same thread
// must be able to take that lock twice. Whoever wants the receiver told must report first, because
// the receiver is forgotten here.
void TcpSock::Close() {
    if (logOn_)
        LogWrite(log_, 2,
                 Format(L"%ls: TCP socket %d (%08X): Close() invoked; state = Disconnected", Name(), HandleForLog(),
                        GetTag()));
    SockLock lock(sockMutex_, L"CloseTCP", 5);
    // The state changes first, so that a Send on another thread, which does not take the lock, is
    // refused as early as possible, before the queue is emptied and the handle closed.
    state_ = TcpState::Disconnected;
    queue_.Clear();
    settings_.ResetReceiver();
    CloseSocketHandle();
}

ErrInfo TcpSock::Send(std::shared_ptr<Packet> packet) {
    return Send(&packet, 1);
}

// Success means queued, not sent: the packets leave later in OnWriteEvent, and a failure there
// reaches the receiver, not this caller. Refusals for a closed or unconnected socket come back
// already marked as checked; the one for a missing packet does not.
ErrInfo TcpSock::Send(const std::shared_ptr<Packet>* packets, size_t count) {
    if (!BaseSock::IsOpen()) {
        if (logOn_)
            LogWrite(log_, 0,
                     Format(L"%ls: TCP socket: %d (%08X) : send failure; socket is not open", Name(), HandleForLog(),
                            GetTag()));
        return CheckedText(ERRINFO("Network::TcpSock::Send"), L"TCP send failure : Socket is not open");
    }
    if (GetState() != TcpState::Connected) {
        if (logOn_)
            LogWrite(log_, 0,
                     Format(L"%ls: TCP socket: %d (%08X) : send failure; socket is not connected yet", Name(),
                            HandleForLog(), GetTag()));
        return CheckedText(ERRINFO("Network::TcpSock::Send"), L"TCP send failure : Socket is not connected yet");
    }
    // A missing packet would read as the end of the queue and stall the packets behind it.
    bool valid = count == 0 || packets != nullptr;
    // The whole batch is checked before anything is queued: of three packets with the second one
    // null, none is sent, not even the first.
    for (size_t i = 0; valid && i < count; ++i) valid = packets[i] != nullptr;
    if (!valid) {
        ErrInfo err(ERRINFO("Network::TcpSock::Send"));
        return err.SetErrStr(L"TCP send failure : no packet to send");
    }
    // An empty batch succeeds without waking the manager, but only after the open and connected
    // tests above have passed.
    if (count == 0) return ErrInfo(ERRINFO("Network::TcpSock::Send"));
    // Queued before the manager is notified, so that the service thread finds the packets when it
    // reacts.
    queue_.PushRange(packets, count);
    mgr_->NotifyWritePending(this);
    return ErrInfo(ERRINFO("Network::TcpSock::Send"));
}

// Copies the bytes, so the caller may reuse its buffer at once. With a chunk size of 8192, 20000
// bytes become packets of 8192, 8192 and 3616. The chunks are queued one by one: packets from
// another thread may land between them, and if a later chunk is refused the earlier ones are not
// taken back. A length of 0 succeeds without looking at the connection.
ErrInfo TcpSock::Send(const void* data, size_t len) {
    if (data == nullptr && len != 0) {
        ErrInfo err(ERRINFO("Network::TcpSock::Send"));
        return err.SetErrStr(L"TCP send failure : no data to send");
    }
    const size_t chunk = sendChunkSize_.load() != 0 ? sendChunkSize_.load() : 1;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (len > 0) {
        const size_t n = len < chunk ? len : chunk;
        std::shared_ptr<Packet> packet = Packet::Create(n);
        packet->Resize(n);
        std::memcpy(packet->Data(), bytes, n);
        bytes += n;
        len -= n;
        ErrInfo err = Send(std::move(packet));
        if (!err.IsOk()) return err;
        err.SetChecked();
    }
    return ErrInfo(ERRINFO("Network::TcpSock::Send"));
}

// This version reports success even without a receiver. An override that returns an error makes
// OnConnectEvent close the socket.
ErrInfo TcpSock::OnTcpConnectCompleted() {
    connectTime_ = std::chrono::steady_clock::now();
    if (ITcpReceiver* receiver = settings_.GetReceiver()) receiver->OnConnect(this);
    return ErrInfo(ERRINFO("Network::TcpSock::OnTcpConnectCompleted"));
}

// Both OnReadEvent and DrainBeforeClose hand their chunks on through here, so an override sees the
// last data before a close as well. Without a receiver the chunk is dropped and an error returned.
ErrInfo TcpSock::ProcessInboundData(std::shared_ptr<Packet> packet) {
    ErrInfo err(ERRINFO("Network::TcpSock::ProcessInboundData"));
    if (ITcpReceiver* receiver = settings_.GetReceiver()) {
        if (logOn_)
            LogWrite(log_, 4,
                     Format(L"%ls: TCP socket %d (%08X): callback OnDataReceived()", Name(), HandleForLog(), GetTag()));
        const uint64_t t0 = os::GetPerfCounter();
        receiver->OnDataReceived(this, std::move(packet));
        // The test comes straight after the callback, before mgr_ is used again. The callers
        // repeat it and also return without touching the socket.
        if (NetManager::IsServiceThreadOrphaned()) return err;
        mgr_->AddStat(NetStats::TcpRecvCallback, t0, os::GetPerfCounter());
        return err;
    }
    if (logOn_)
        LogWrite(log_, 4,
                 Format(L"%ls: TCP socket %d (%08X): SockManager is not initialized; can't call OnDataReceived()",
                        Name(), HandleForLog(), GetTag()));
    return err.SetErrStr(L"SockManager is not initialized; can't call OnDataReceived()");
}

// Nothing to prepare for a plain stream. HandleSocketEvents calls this just before the queue is
// drained, so packets an override queues here can go out in the same pass.
ErrInfo TcpSock::PreprocessOutboundData() {
    return ErrInfo(ERRINFO("Network::TcpSock::PreprocessOutboundData"));
}

// Close is looked at first and SockErr second, and either one ends the pass; data that came along
// with a Close is still read, by OnCloseEvent. Otherwise the order is connect, write, read, and
// the result is that of the last step that ran.
bool TcpSock::HandleSocketEvents(uint32_t events) {
    LogEvents(L"TCP", events);
    if (events == 0 || !BaseSock::IsOpen()) return false;
    if (events & SockEvent::Close) {
        if (logOn_)
            LogWrite(log_, 2, Format(L"%ls: TCP socket %d (%08X): event = CLOSE", Name(), HandleForLog(), GetTag()));
        return OnCloseEvent();
    }
    if (events & SockEvent::SockErr) {
        if (logOn_)
            LogWrite(log_, 0, Format(L"%ls: TCP socket %d (%08X): event = SOCK_ERR", Name(), HandleForLog(), GetTag()));
        // Reported before Close, which drops the receiver.
        ReportError(CheckedText(ERRINFO("Network::TcpSock::HandleSocketEvents"), L"TCP connection broken"));
        if (NetManager::IsServiceThreadOrphaned()) return false;
        Close();
        return false;
    }
    SockLock lock(sockMutex_, L"OnConnect", 5);
    bool result = false;
    // Asked again under the lock, because another thread may have closed the socket while this one
    // waited for it.
    if (!BaseSock::IsOpen()) return false;
    if (events & SockEvent::Connect) {
        // Set before the callback, so that the receiver may call Send from OnConnect. As Open left
        // writable_ true, such packets can go out further down in this same pass.
        state_ = TcpState::Connected;
        result = OnConnectEvent();
        if (NetManager::IsServiceThreadOrphaned()) return false;
    }
    if (!BaseSock::IsOpen()) return false;
    if (IsConnecting()) result = true;
    // Turns sending back on after OnWriteEvent met a full send buffer and cleared writable_.
    if ((events & SockEvent::Write) && GetState() == TcpState::Connected) {
        writable_ = true;
        if (logOn_)
            LogWrite(log_, 4, Format(L"%ls: TCP socket %d (%08X): event = WRITE", Name(), HandleForLog(), GetTag()));
    }
    ErrInfo pre = PreprocessOutboundData();
    // A failed hook is only logged; the pass goes on and still sends what is queued.
    if (!pre.IsOk()) {
        if (logOn_)
            LogWrite(log_, 0,
                     Format(L"%ls: TCP socket %d (%08X): event = READ; error of preprocessing application data [%ls]",
                            Name(), HandleForLog(), GetTag(), pre.ToString().c_str()));
        pre.SetChecked();
    }
    // Tests the flag and not the Write event, so an event of another kind also drains the queue as
    // long as the last send did not block.
    if (writable_) result = OnWriteEvent();
    if (NetManager::IsServiceThreadOrphaned() || !BaseSock::IsOpen()) return false;
    if (events & SockEvent::Read) {
        readable_ = true;
        if (logOn_)
            LogWrite(log_, 4, Format(L"%ls: TCP socket %d (%08X): event = READ", Name(), HandleForLog(), GetTag()));
    }
    // As with writing, the flag decides: reading is tried until a read has reported that it would
    // block, and then waits for the next Read event.
    if (readable_) result = OnReadEvent();
    return result;
}

bool TcpSock::OnConnectEvent() {
    if (logOn_)
        LogWrite(
            log_, 4,
            Format(L"%ls: TCP socket %d (%08X): CONNECT event; state = Connected", Name(), HandleForLog(), GetTag()));
    ErrInfo err = OnTcpConnectCompleted();
    if (NetManager::IsServiceThreadOrphaned()) {
        err.SetChecked();
        return false;
    }
    // The base hook does not fail, so the lines below serve overrides that return an error.
    if (err.IsOk()) return true;
    if (logOn_)
        LogWrite(
            log_, 0,
            Format(L"%ls: TCP socket %d (%08X): Error %ls", Name(), HandleForLog(), GetTag(), err.ToString().c_str()));
    err.SetChecked();
    Close();
    return false;
}

// Reads until the call would block, the peer shuts down, an error occurs or the socket is closed.
// With 20000 bytes waiting and room for 8192 in a packet, the receiver can get 8192, 8192 and
// 3616, and the fourth read would block. The result is that of the last chunk; a chunk that fails
// does not stop the loop.
bool TcpSock::OnReadEvent() {
    if (!readable_) return true;
    bool ok = false;
    bool readError = false;
    const uint64_t t0 = os::GetPerfCounter();
    // A receiver may close the socket during its call; the loop then ends without another read on
    // a handle that is no longer this socket's.
    while (BaseSock::IsOpen()) {
        // A chunk size of 0 is raised to 1: a read into no space returns 0 bytes, which would pass
        // for the peer's shutdown below.
        std::shared_ptr<Packet> packet = Packet::Create(settings_.RecvChunkSize != 0 ? settings_.RecvChunkSize : 1);
        // The packet's size is the room offered to the read, so it is stretched to the full
        // capacity here and cut to the n bytes received before the packet is handed on.
        packet->Resize(packet->Capacity());
        size_t n = 0;
        const unsigned code = plat::SocketRecv(GetHandle(), packet->Data(), packet->Size(), n);
        if (code != 0) {
            if (os::IsWouldBlock(code)) {
                readable_ = false;
                if (logOn_)
                    LogWrite(log_, 4,
                             Format(L"%ls: TCP socket %d (%08X): receive nothing; errno == EWOULDBLOCK", Name(),
                                    HandleForLog(), GetTag()));
                break;
            }
            LogWrite(log_, 0,
                     Format(L"%ls: TCP socket %d (%08X): receive error : errno == %d (%ls)", Name(), HandleForLog(),
                            GetTag(), static_cast<int>(code), os::GetErrorText(code).c_str()));
            if (logOn_)
                LogWrite(log_, 4,
                         Format(L"%ls: TCP socket %d (%08X): read error; errno == %d", Name(), HandleForLog(), GetTag(),
                                static_cast<int>(code)));
            readError = true;
            break;
        }
        if (logOn_)
            LogWrite(log_, 4,
                     Format(L"%ls: TCP socket %d (%08X): receive %d bytes", Name(), HandleForLog(), GetTag(),
                            static_cast<int>(n)));
        // On a TCP stream a successful read of 0 bytes means that the peer has finished sending.
        // It is treated as the end of the connection, so packets still queued for sending are
        // dropped by Close.
        if (n == 0) {
            ReportClose(CheckedText(ERRINFO("Network::TcpSock::OnReadEvent"),
                                    L"TCP socket disconnected; read shutdown detected"));
            if (NetManager::IsServiceThreadOrphaned()) return false;
            Close();
            ok = true;
            break;
        }
        packet->Resize(n);
        ErrInfo e = ProcessInboundData(std::move(packet));
        if (NetManager::IsServiceThreadOrphaned()) {
            e.SetChecked();
            return false;
        }
        ok = e.IsOk();
        mgr_->AddIoStat(IoStats::TcpRecvBytes, n);
    }
    if (readError) {
        // A failed read goes to the receiver as a close, not as an error, unlike a failed send in
        // OnWriteEvent.
        ReportClose(
            CheckedText(ERRINFO("Network::TcpSock::OnReadEvent"), L"TCP socket disconnected; read error detected"));
        if (NetManager::IsServiceThreadOrphaned()) return false;
        Close();
    }
    mgr_->AddStat(NetStats::TcpRecv, t0, os::GetPerfCounter());
    // Covers a close by this method as well as one by the receiver during its callback; either way
    // the result is false, whatever the last chunk returned.
    if (!BaseSock::IsOpen()) return false;
    return ok;
}

// Takes packets from the head of the queue until it is empty, a send would block or a send fails.
// The socket lock keeps a second thread from draining at the same time, so what is put back at the
// head is still next in line.
bool TcpSock::OnWriteEvent() {
    if (!writable_) return false;
    bool result = false;
    unsigned code = 0;
    for (;;) {
        std::shared_ptr<Packet> packet = queue_.Pop();
        if (!packet) break;
        const size_t size = packet->Size();
        size_t sent = 0;
        const uint64_t t0 = os::GetPerfCounter();
        const unsigned rc = plat::SocketSend(GetHandle(), packet->Data(), size, sent);
        mgr_->AddStat(NetStats::TcpSend, t0, os::GetPerfCounter());
        if (rc != 0) {
            if (os::IsWouldBlock(rc)) {
                // Nothing of this packet was sent, so it returns whole to the head. The manager is
                // told, and with writable_ false no further send is tried until a Write event.
                queue_.PushFront(std::move(packet));
                mgr_->NotifyWriteBlocked(this);
                writable_ = false;
                result = true;
            } else {
                code = rc;
            }
            break;
        }
        // If 5000 of 8192 bytes were taken, a new packet with the other 3192 goes to the head and
        // the next turn of the loop sends it. Put anywhere else, it would break the byte order of
        // the stream.
        if (sent < size) {
            // The rest goes back to the head of the queue as a packet of its own: the caller's packet
            // may be queued on other sockets too and is never changed.
            std::shared_ptr<Packet> rest = Packet::Create(size - sent);
            rest->Resize(size - sent);
            std::memcpy(rest->Data(), packet->Data() + sent, size - sent);
            queue_.PushFront(std::move(rest));
        }
        mgr_->AddIoStat(IoStats::TcpSendBytes, sent);
        result = true;
        if (logOn_)
            LogWrite(log_, 4,
                     Format(L"%ls: TCP socket %d (%08X): send %d bytes", Name(), HandleForLog(), GetTag(),
                            static_cast<int>(sent)));
    }
    // Only a real send error gets past this point. The packet that failed is not put back, since
    // the connection is closed and its queue emptied.
    if (code == 0) return result;
    ErrInfo err(ERRINFO("Network::TcpSock::OnWriteEvent"));
    err.SetSysErr(code, "Can't send TCP data");
    ReportError(err);
    if (NetManager::IsServiceThreadOrphaned()) return false;
    Close();
    return false;
}

// Runs only while connected, as a connect that failed has nothing to read. The loop also ends when
// the receiver closes the socket from its callback.
void TcpSock::DrainBeforeClose() {
    SockLock lock(sockMutex_, L"DrainBeforeClose", 5);
    while (BaseSock::IsOpen() && state_.load() == TcpState::Connected) {
        std::shared_ptr<Packet> packet = Packet::Create(settings_.RecvChunkSize != 0 ? settings_.RecvChunkSize : 1);
        packet->Resize(packet->Capacity());
        size_t n = 0;
        // Would-block, an error and the peer's shutdown all just end the drain; OnCloseEvent then
        // reports one close for any of them.
        if (plat::SocketRecv(GetHandle(), packet->Data(), packet->Size(), n) != 0 || n == 0) return;
        packet->Resize(n);
        ErrInfo e = ProcessInboundData(std::move(packet));
        if (NetManager::IsServiceThreadOrphaned()) {
            e.SetChecked();
            return;
        }
        mgr_->AddIoStat(IoStats::TcpRecvBytes, n);
    }
}

bool TcpSock::OnCloseEvent() {
    // The close is often reported together with the last data the peer sent; that data is handed
    // on first, so a peer that sends and then closes loses nothing.
    DrainBeforeClose();
    if (NetManager::IsServiceThreadOrphaned()) return false;
    ReportClose(CheckedText(ERRINFO("Network::TcpSock::OnCloseEvent"), L"TCP socket disconnected"));
    if (NetManager::IsServiceThreadOrphaned()) return false;
    Close();
    return false;
}

void TcpSock::OnError(ErrInfo err) {
    if (ITcpReceiver* receiver = settings_.GetReceiver()) receiver->OnError(this, err);
}

// Close clears the receiver, so if the receiver closed the socket itself while the last data was
// being drained, it is not called again here.
void TcpSock::OnClose(ErrInfo err) {
    if (ITcpReceiver* receiver = settings_.GetReceiver()) receiver->OnClose(this, err);
}

}  // namespace Network
