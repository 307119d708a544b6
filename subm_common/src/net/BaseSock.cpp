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
    const plat::SocketHandle h = TakeHandle();
    if (type == SockType::Tcp || type == SockType::TcpOther) plat::SocketShutdown(h);
    plat::SocketClose(h);
    return true;
}

plat::SocketHandle BaseSock::DetachHandle() {
    return TakeHandle();
}

plat::SocketHandle BaseSock::TakeHandle() {
    // Taking the handle away from the uses first keeps new ones off it; those that got it before are
    // waited for. Sequentially consistent on both sides: a use that read the handle counted itself
    // before this exchange, so the count read after it includes that use.
    usable_.exchange(plat::kInvalidSocket, std::memory_order_seq_cst);
    const plat::SocketHandle h = handle_.exchange(plat::kInvalidSocket);
    if (handleUsers_.load(std::memory_order_seq_cst) != 0) {
        std::unique_lock<std::mutex> lock(usersMutex_);
        closeWaiting_.store(true, std::memory_order_seq_cst);
        usersDone_.wait(lock, [this] { return handleUsers_.load(std::memory_order_seq_cst) == 0; });
        closeWaiting_.store(false, std::memory_order_seq_cst);
    }
    return h;
}

void BaseSock::EndHandleUse() {
    // The last use to end wakes a waiting close. A use that reads closeWaiting_ false ended before
    // the close looked at the count, so the close does not wait for it.
    if (handleUsers_.fetch_sub(1, std::memory_order_seq_cst) == 1 && closeWaiting_.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lock(usersMutex_);
        usersDone_.notify_all();
    }
}

HandleUse::HandleUse(BaseSock& sock) : sock_(sock) {
    sock_.handleUsers_.fetch_add(1, std::memory_order_seq_cst);
    handle_ = sock_.usable_.load(std::memory_order_seq_cst);
    if (handle_ == plat::kInvalidSocket) sock_.EndHandleUse();  // nothing to keep open
}

bool HandleUse::StillOpen() const {
    return handle_ != plat::kInvalidSocket && sock_.usable_.load(std::memory_order_acquire) == handle_;
}

HandleUse::~HandleUse() {
    if (handle_ != plat::kInvalidSocket) sock_.EndHandleUse();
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
