// The TCP listening socket: open (bind and listen on the local address), close, and the accept of
// one waiting connection per Accept event, which makes a connected TcpSock on the least-loaded
// manager and asks the listening receiver which receiver serves it.
#include "net/TcpListenSock.h"

#include "core/OsUtils.h"
#include "core/StrUtils.h"
#include "log/DebugLog.h"
#include "net/NetManager.h"
#include "net/NetManagerMulti.h"
#include "platform/SysError.h"
#include "platform/TcpSocket.h"

namespace Network {

TcpListenSock::TcpListenSock(INetManagerImpl& mgr) : BaseSock(mgr, L"TcpListenSock") {
    if (logOn_) LogWrite(log_, 0, Format(L"%ls: TCP server socket created (%08X)", Name(), GetTag()));
}

TcpListenSock::~TcpListenSock() {
    Close();
    if (logOn_) LogWrite(log_, 0, Format(L"%ls: TCP server socket destroyed (%08X)", Name(), GetTag()));
}

ErrInfo TcpListenSock::Open(const TcpListenSockInfo& info) {
    ErrInfo err(ERRINFO("Network::TcpListenSock::Open"));
    SockLock lock(sockMutex_, L"Open", 5);
    // A second handle would leave the first one listening with nobody to close it.
    if (IsOpen()) return err.SetErrStr(L"server socket: Open called on a socket that is already open");
    settings_ = info;
    if (!settings_.LocalAddr.IsValid()) return err.SetErrStr(L"server socket: undefined local address for listening");
    // A socket closed earlier left its manager's service; opening it again brings it back.
    const bool added = GetServiceIndex() == -1;
    if (added) mgr_->AddSocketToService(GetSharedPtr());

    plat::SocketHandle h = plat::kInvalidSocket;
    if (unsigned rc = plat::TcpSocketCreate(h)) {
        if (added && GetServiceIndex() != -1) mgr_->CloseSocketService(this);
        return err.SetSysErr(rc, "server socket: create failed");
    }
    SetHandle(h);
    if (plat::SocketSetReuseAddr(h, true) != 0) {
        const unsigned code = static_cast<unsigned>(GetLastSockError());  // before Close makes calls of its own
        Close();
        return err.SetSysErr(code, "server socket: setsockopt SO_REUSEADDR failed");
    }
    const std::wstring host = settings_.LocalAddr.ToString();
    if (unsigned rc = plat::SocketBind(h, settings_.LocalAddr.GetSockaddr())) {
        Close();
        return err.SetSysErr(
            rc, Format(L"%ls: TCP server socket %d (%08X) bind() has failed; host = \"%ls\"; Error: %ls", Name(),
                       HandleForLog(), GetTag(), host.c_str(), os::GetErrorText(rc).c_str()));
    }
    if (logOn_)
        LogWrite(log_, 0,
                 Format(L"%ls: open TCP server socket %d (%08X): host = %ls", Name(), HandleForLog(), GetTag(),
                        host.c_str()));
    if (unsigned rc = plat::SocketListen(h, plat::kListenBacklogMax)) {
        Close();
        return err.SetSysErr(
            rc, Format(L"%ls: TCP server socket %d (%08X) listen() has failed; host = \"%ls\"; Error: %ls", Name(),
                       HandleForLog(), GetTag(), host.c_str(), os::GetErrorText(rc).c_str()));
    }
    if (!mgr_->PostOpenSetup(this)) {
        const unsigned code = static_cast<unsigned>(GetLastSockError());
        Close();
        return err.SetSysErr(code, "server socket: post-open in netmanager failed");
    }
    return err;
}

void TcpListenSock::Close() {
    if (logOn_) LogWrite(log_, 0, Format(L"%ls: close TCP server socket %d (%08X)", Name(), HandleForLog(), GetTag()));
    SockLock lock(sockMutex_, L"CloseListeningTCP", 5);
    settings_.ResetReceiver();
    CloseSocketHandle();
}

void TcpListenSock::OnError(ErrInfo err) {
    if (ITcpListenReceiver* receiver = settings_.GetReceiver()) receiver->OnError(this, err);
}

bool TcpListenSock::HandleSocketEvents(uint32_t events) {
    LogEvents(L"TCP listening", events);
    if (events == 0) return false;
    if ((events & SockEvent::Close) && logOn_)
        LogWrite(log_, 0, Format(L"%ls: TCP server socket %d (%08X): event = CLOSE", Name(), HandleForLog(), GetTag()));
    if (!(events & SockEvent::Accept)) {
        if (logOn_)
            LogWrite(
                log_, 0,
                Format(L"%ls: TCP server socket %d (%08X): event = %08X", Name(), HandleForLog(), GetTag(), events));
        return false;
    }
    if (logOn_)
        LogWrite(log_, 0,
                 Format(L"%ls: TCP server socket %d (%08X): event = ACCEPT", Name(), HandleForLog(), GetTag()));

    // The lock is held from the checks through the accept, so that a Close on another thread cannot
    // close the handle (and the system reuse its number) between them.
    SockLock lock(sockMutex_, L"server socket: HandleSocketEvents", 5);
    if (!IsOpen() || !settings_.LocalAddr.IsValid() || settings_.GetReceiver() == nullptr) return false;
    const TcpSockInfo connInfo = settings_;
    SockAddr peer;
    plat::SocketHandle accepted = plat::kInvalidSocket;
    if (unsigned rc = plat::SocketAccept(GetHandle(), accepted, peer.GetSockaddr())) {
        // Dropped unchecked on purpose: the record writes itself to the debug log.
        ErrInfo err(ERRINFO("Network::TcpListenSock::HandleSocketEvents"));
        err.SetSysErr(rc, "server socket: accept failed");
        return false;
    }
    if (logOn_)
        LogWrite(log_, 0,
                 Format(L"%ls: TCP server socket %d (%08X): incoming connection from %ls", Name(), HandleForLog(),
                        GetTag(), peer.ToString().c_str()));

    // Under a multi-thread manager each connection goes to the least-loaded slave.
    INetManagerImpl* target = mgr_;
    if (INetManagerMulti* parent = mgr_->GetParent()) {
        if (auto* slave = dynamic_cast<INetManagerImpl*>(parent->GetLeastLoadedManager())) target = slave;
    }
    auto conn = std::make_shared<TcpSock>(*target, accepted, connInfo);

    // The connection's lock is held until its receiver is set: another slave's thread may service
    // the connection as soon as it is set up, and must not find it without its receiver.
    SockLock connLock(conn->GetMutex(), L"", 5);
    target->AddSocketToService(conn);
    if (!target->PostOpenSetup(conn.get())) {
        const unsigned code = static_cast<unsigned>(GetLastSockError());
        if (log_)
            log_->Write(
                Format(L"%ls: Incoming TCP connection socket %d (%08X): NetManager failed post-open setup: "
                       L"error %d (%ls)",
                       Name(), static_cast<int>(conn->GetHandle()), conn->GetTag(), static_cast<int>(code),
                       os::GetErrorText(code).c_str()));
        conn->Close();
        return true;
    }
    ITcpListenReceiver* listenReceiver = settings_.GetReceiver();
    ITcpReceiver* rcv = listenReceiver != nullptr ? listenReceiver->OnAccept(this, conn) : nullptr;
    if (NetManager::IsServiceThreadOrphaned()) return true;
    if (rcv == nullptr) {
        conn->Close();
        return true;
    }
    conn->SetReceiver(rcv);
    if (logOn_)
        LogWrite(log_, 2,
                 Format(L"%ls: Incoming TCP connection socket %d (%08X) added OK", Name(),
                        static_cast<int>(conn->GetHandle()), conn->GetTag()));
    return true;
}

}  // namespace Network
