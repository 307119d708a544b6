// The common part of every socket: construction from its manager, the common close, error and close
// reports under the socket lock, and the trace lines shared by all socket classes.
#include "net/BaseSock.h"

#include "core/StrUtils.h"
#include "log/DebugLog.h"
#include "log/Environment.h"

namespace Network {
BaseSock::BaseSock(INetManagerImpl& mgr, const std::wstring& kind)
    : sockMutex_(kind + L"::_SockMutex"),
      log_(EnvironmentLog()),
      mgr_(&mgr),
      mgrName_(mgr.GetName()),
      logOn_(mgr.IsSockLogEnabled()),
      usage_("BaseSock") {}

BaseSock::~BaseSock() {
    if (logOn_)
        LogWrite(log_, 2,
                 Format(L"%ls: destroy basic socket object %d (%08X)", mgrName_.c_str(), HandleForLog(), GetTag()));
}

void BaseSock::ReportError(ErrInfo err) {
    SockLock lock(sockMutex_, L"ReportError", 5);
    OnError(err);
}

void BaseSock::ReportClose(ErrInfo err) {
    SockLock lock(sockMutex_, L"ReportClose", 5);
    OnClose(err);
}

bool BaseSock::SetBlockingMode(bool blocking) {
    const plat::SocketHandle h = GetHandle();
    if (h == plat::kInvalidSocket) return false;
    return plat::SocketSetBlocking(h, blocking) == 0;
}

void BaseSock::Log(const std::wstring& text) {
    if (logOn_)
        LogWrite(log_, 2,
                 Format(L"%ls: socket %d (%08X): %ls", mgrName_.c_str(), HandleForLog(), GetTag(), text.c_str()));
}

bool BaseSock::CloseSocketHandle() {
    SockLock lock(sockMutex_, L"Close", 5);
    if (!IsOpen()) return false;
    mgr_->CloseSocketService(this);
    if (logOn_)
        LogWrite(log_, 2,
                 Format(L"%ls: socket %d (%08X): close socket handle", mgrName_.c_str(), HandleForLog(), GetTag()));
    const uint32_t type = GetSockType();
    const plat::SocketHandle h = handle_.exchange(plat::kInvalidSocket);
    if (type == SockType::Tcp || type == SockType::TcpOther) plat::SocketShutdown(h);
    plat::SocketClose(h);
    return true;
}

void BaseSock::LogEvents(const wchar_t* kind, uint32_t events) {
    if (!logOn_ || !log_) return;
    static constexpr struct {
        uint32_t bit;
        const wchar_t* name;
    } kNames[] = {
        {SockEvent::Idle, L"IDLE "},      {SockEvent::Accept, L"FD_ACCEPT "},   {SockEvent::Read, L"FD_READ "},
        {SockEvent::Write, L"FD_WRITE "}, {SockEvent::Connect, L"FD_CONNECT "}, {SockEvent::Close, L"FD_CLOSE "},
        {SockEvent::Oob, L"FD_OOB "},     {SockEvent::SockErr, L"SOCK_ERR "},
    };
    std::wstring names;
    for (const auto& n : kNames)
        if (events & n.bit) names += n.name;
    log_->Write(Format(L"%ls: %ls socket %d (%08X): handle events = %ls", mgrName_.c_str(), kind, HandleForLog(),
                       GetTag(), names.c_str()));
}

}  // namespace Network
