// The single-thread socket service manager: the slot table of serviced sockets, event selection on
// the manager's poller, the service thread's loop, the statistics report, and the factory
// CreateNetManager.
#include "net/NetManager.h"

#include <functional>
#include <system_error>

#include "core/StrUtils.h"
#include "core/TimeUtils.h"
#include "log/DebugLog.h"
#include "log/Environment.h"
#include "net/NetManagerMulti.h"
#include "net/TcpListenSock.h"
#include "net/TcpSock.h"
#include "net/UdpSock.h"

namespace Network {
namespace {

// Growth happens when fewer free slots than this remain; shrinking stops at one below it.
constexpr size_t kMinFree = 44;
constexpr size_t kGrowStep = 128;
constexpr size_t kProbeStep = 3;

// The datagrams a socket may read in one pass while the manager services other sockets too.
constexpr uint32_t kSharedReadShare = 1;

constexpr const wchar_t* kStatNames[NetStatCount] = {
    L"Total (mks)",           L"Wait (mks)",        L"UdpRecv (mks)",      L"UdpRecvCallback (mks)",
    L"UdpSendSleep (mks)",    L"UdpSendSync (mks)", L"UdpSendAsync (mks)", L"TcpRecv (mks)",
    L"TcpRecvCallback (mks)", L"TcpSend (mks)",     L"TlsHandshake (mks)",
};

constexpr const wchar_t* kIoStatNames[IoStatCount] = {
    L"UdpRecvBytes",      L"UdpSentSyncBytes",   L"UdpSentAsyncBytes", L"UdpSendSyncDrops", L"UdpSendAsyncDrops",
    L"UdpSendSyncBlocks", L"UdpSendAsyncBlocks", L"TcpRecvBytes",      L"TcpSendBytes",
};

// Set on a service thread whose manager was destroyed from inside one of its handlers.
thread_local bool t_orphaned = false;

// SockEvent bits of a socket's event mask as poller event bits.
uint32_t ToNetEvents(uint32_t mask) {
    uint32_t bits = 0;
    if (mask & SockEvent::Read) bits |= plat::kNetRead;
    if (mask & SockEvent::Write) bits |= plat::kNetWrite;
    if (mask & SockEvent::Oob) bits |= plat::kNetOob;
    if (mask & SockEvent::Accept) bits |= plat::kNetAccept;
    if (mask & SockEvent::Connect) bits |= plat::kNetConnect;
    if (mask & SockEvent::Close) bits |= plat::kNetClose;
    return bits;
}

const wchar_t* OnOff(bool on) {
    return on ? L"ON" : L"OFF";
}

}  // namespace

INetManager* CreateNetManager(const wchar_t* name, bool autoStart, unsigned threads) {
    if (threads >= 2) return CreateNetManagerMulti(name, autoStart, threads);
    return new NetManager(name, autoStart);
}

NetManager::NetManager(const wchar_t* name, bool autoStart)
    : log_(EnvironmentLog()), name_(name != nullptr ? name : L"") {
    if (log_) {
        statsOn_ = log_->GetLogStreamState(L"NetManager-Stat") != IDebugLog::Off &&
                   log_->GetLogStreamState(L"NetManager-" + name_ + L"-Stat") != IDebugLog::Off;
        logOn_ = static_cast<int>(log_->GetLoggingLevel()) >= 4 &&
                 (log_->IsLogEnabled(L"NetManager") || log_->IsLogEnabled(L"NetManager-" + name_));
    }
    statsPrefix_ = L"STATISTICS: " + name_ + L": ";
    LogWrite(log_, 0,
             Format(L"NetManager \"%ls\" created; statistic is %ls; logging is %ls; watcher %ls", name_.c_str(),
                    OnOff(statsOn_), OnOff(logOn_), L"WinSock2"));
    const uint64_t freq = os::GetPerfFrequency();
    const double scale = freq != 0 ? 1000000.0 / static_cast<double>(freq) : 0.0;
    stats_.reserve(NetStatCount);
    for (const wchar_t* statName : kStatNames) {
        stats_.push_back(std::make_unique<DurationStatistics>(statName));
        stats_.back()->Init(1, scale);
    }
    ioStats_.assign(IoStatCount, 0);
    CreateEvents();
    if (autoStart) Start();
}

NetManager::~NetManager() {
    if (IsServiceThread()) {
        // Destroyed by a handler running on the service thread: that thread cannot wait for itself.
        // It is let go and ends as soon as control returns to it, without touching this object.
        if (log_)
            log_->Write(
                Format(L"%ls: Error: NetManager destroyed on its own service thread; the thread is not "
                       L"joined and ends after the current socket",
                       name_.c_str()));
        running_ = false;
        t_orphaned = true;
        serviceThreadId_ = 0;
        if (thread_.joinable()) thread_.detach();
    } else {
        Stop();
    }
    // A manager whose thread never ran (or was let go above) still closes what it services, so that
    // no socket keeps a pointer to it.
    size_t size = 0, freeCount = 0;
    GetTableState(size, freeCount);
    if (size != freeCount) ClearAll();
    CloseEvents();
    LogWrite(log_, 0, Format(L"NetManager \"%ls\" destroyed", name_.c_str()));
}

bool NetManager::Start() {
    if (running_) return true;
    if (!IsInitialized()) return false;
    if (IsServiceThread()) {
        // Started again from its own thread before the loop noticed the stop: the loop goes on.
        running_ = true;
        return true;
    }
    std::lock_guard<std::mutex> guard(threadMutex_);
    if (running_) return true;
    if (thread_.joinable()) thread_.join();  // a thread that stopped itself earlier
    running_ = true;
    try {
        thread_ = LaunchThread([this] { Process(); });
    } catch (const std::exception& e) {
        running_ = false;
        ErrInfo err(ERRINFO("Network::NetManager::Start"));
        err.SetErrStr(Format(L"NetManager \"%ls\": can not start the service thread: %hs", name_.c_str(), e.what()));
        return false;
    }
    return running_;
}

std::thread NetManager::LaunchThread(std::function<void()> body) {
    return std::thread([body = std::move(body)] {
        os::MarkLibraryThread();
        body();
    });
}

void NetManager::Stop() {
    if (IsServiceThread()) {
        // A handler on the service thread asked for the stop: the thread cannot wait for itself, so
        // it finishes its pass, closes its sockets and ends; a later Stop or the destructor joins it.
        if (!running_.exchange(false)) return;
        Wake();
        if (log_)
            log_->Write(
                Format(L"%ls: Stop called on the service thread itself; the thread ends after this pass and "
                       L"is not joined here",
                       name_.c_str()));
        return;
    }
    std::lock_guard<std::mutex> guard(threadMutex_);
    if (running_.exchange(false)) Wake();
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<IUdpSock> NetManager::CreateUdpSock() {
    std::shared_ptr<UdpSock> sock = UdpSock::Create(*this);
    SockLock lock(sock->GetMutex(), L"CreateUdpSock", 5, "Network::NetManager::CreateUdpSock", __FILE__, __LINE__);
    if (logOn_) LogWrite(log_, 2, Format(L"%ls: Create UDP socket (%08X)", name_.c_str(), sock->GetTag()));
    AddSocketToService(sock);
    return sock;
}

std::shared_ptr<ITcpSock> NetManager::CreateTcpSock() {
    auto sock = std::make_shared<TcpSock>(*this);
    SockLock lock(sock->GetMutex(), L"CreateTcpSock", 5, "Network::NetManager::CreateTcpSock", __FILE__, __LINE__);
    if (logOn_) LogWrite(log_, 2, Format(L"%ls: Create TCP socket (%08X)", name_.c_str(), sock->GetTag()));
    AddSocketToService(sock);
    return sock;
}

std::shared_ptr<ITcpListenSock> NetManager::CreateTcpListenSock() {
    auto sock = std::make_shared<TcpListenSock>(*this);
    SockLock lock(sock->GetMutex(), L"CreateTcpListenSock", 5, "Network::NetManager::CreateTcpListenSock", __FILE__,
                  __LINE__);
    if (logOn_) LogWrite(log_, 2, Format(L"%ls: Create server socket (%08X)", name_.c_str(), sock->GetTag()));
    AddSocketToService(sock);
    return sock;
}

size_t NetManager::GetNumSockets() {
    TracedLock<std::recursive_mutex> lock(tableMutex_, L"GetNumSockets", 5, "Network::NetManager::GetNumSockets",
                                          __FILE__, __LINE__);
    return table_.size() > freeCount_ ? table_.size() - freeCount_ : 0;
}

uint64_t NetManager::GetLoad() {
    return load_.load();
}

void NetManager::GetTableState(size_t& size, size_t& freeCount) {
    TracedLock<std::recursive_mutex> lock(tableMutex_, L"GetTableState", 5);
    size = table_.size();
    freeCount = freeCount_;
}

void NetManager::AddSocketToService(std::shared_ptr<BaseSock> sock) {
    if (!sock) {
        if (log_) log_->Write(Format(L"%ls: Error: Attempt to add <null> socket to service", name_.c_str()));
        return;
    }
    const int handle = static_cast<int>(sock->GetHandle());
    if (sock->GetServiceIndex() != -1) {
        if (log_)
            log_->Write(Format(L"%ls: Error: Socket %3d (%08X) alredy added to service as %zu", name_.c_str(), handle,
                               sock->GetTag(), static_cast<size_t>(sock->GetServiceIndex())));
        return;
    }
    TracedLock<std::recursive_mutex> lock(tableMutex_, L"AddSocketToService", 5,
                                          "Network::NetManager::AddSocketToService", __FILE__, __LINE__);
    if (freeCount_ < kMinFree) {
        const size_t used = table_.size() > freeCount_ ? table_.size() - freeCount_ : 0;
        const size_t newSize = (table_.size() + kGrowStep) / kGrowStep * kGrowStep;
        table_.resize(newSize);
        freeCount_ = newSize - used;
        if (logOn_)
            LogWrite(log_, 2,
                     Format(L"%ls: Socket %d (%08X) : Socket collection expanded: size = %zu; free = %zu",
                            name_.c_str(), handle, sock->GetTag(), newSize, freeCount_));
    }
    const size_t size = table_.size();
    size_t index = (lastIndex_ + kProbeStep) % size;
    while (table_[index] && index != lastIndex_) index = (index + 1) % size;
    if (table_[index]) {
        // Cannot happen while at least one slot is free; kept so a broken count never overwrites a slot.
        if (log_) log_->Write(Format(L"%ls: Error: Socket collection has no free slot", name_.c_str()));
        return;
    }
    const uint32_t weight = sock->GetLoadWeight();
    sock->SetServiceIndex(static_cast<int32_t>(index));
    sock->SetServiceWeight(weight);
    table_[index] = sock;
    lastIndex_ = index;
    --freeCount_;
    load_ += weight;
    if (logOn_)
        LogWrite(log_, 2,
                 Format(L"%ls: Socket %d (%08X) : Added to socket collection: index = #%zu; size = %zu; free = %zu",
                        name_.c_str(), handle, sock->GetTag(), index, size, freeCount_));
}

void NetManager::RemoveSocketFromService(BaseSock* sock) {
    std::shared_ptr<BaseSock> keep;  // released after the unlock: the table may have been the last owner
    {
        TracedLock<std::recursive_mutex> lock(tableMutex_, L"RemoveSocketFromService", 5,
                                              "Network::NetManager::RemoveSocketFromService", __FILE__, __LINE__);
        const int handle = static_cast<int>(sock->GetHandle());
        const size_t index = static_cast<uint32_t>(sock->GetServiceIndex());
        if (index >= table_.size()) {
            if (!table_.empty() && log_)
                log_->Write(
                    Format(L"%ls: Error: Socket %3d (%08X) is not under service: indx = %zu (attempt to remove)",
                           name_.c_str(), handle, sock->GetTag(), index));
            return;
        }
        if (table_[index].get() != sock) {
            if (log_)
                log_->Write(Format(L"%ls: Error: Socket %3d (%08X) contains invalid indx = %zu (attempt to remove)",
                                   name_.c_str(), handle, sock->GetTag(), index));
            return;
        }
        keep = std::move(table_[index]);
        table_[index].reset();
        sock->SetServiceIndex(-1);
        ++freeCount_;
        load_ -= sock->GetServiceWeight();
        if (logOn_)
            LogWrite(log_, 2,
                     Format(L"%ls: Socket %d (%08X) : Removed from socket collection: index = #%zu; size = %zu",
                            name_.c_str(), handle, sock->GetTag(), index, table_.size()));
        bool shrunk = false;
        while (!table_.empty() && !table_.back() && freeCount_ >= kMinFree) {
            table_.pop_back();
            --freeCount_;
            shrunk = true;
        }
        if (shrunk && logOn_)
            LogWrite(log_, 2,
                     Format(L"%ls: Socket %d (%08X) : Socket collection shrinked: size = %zu; free = %zu",
                            name_.c_str(), handle, sock->GetTag(), table_.size(), freeCount_));
    }
    keep.reset();
}

std::shared_ptr<BaseSock> NetManager::GetServicedSocket(size_t index) {
    TracedLock<std::recursive_mutex> lock(tableMutex_, L"GetServicedSocket", 5);
    return index < table_.size() ? table_[index] : nullptr;
}

void NetManager::GetAllServicedSockets(std::vector<std::shared_ptr<BaseSock>>& out) {
    out.clear();
    TracedLock<std::recursive_mutex> lock(tableMutex_, L"GetAllServicedSockets", 5,
                                          "Network::NetManager::GetAllServicedSockets", __FILE__, __LINE__);
    for (const auto& slot : table_)
        if (slot) out.push_back(slot);
}

bool NetManager::PostOpenSetup(BaseSock* sock) {
    const bool ok = InstallSocketEventHandling(sock);
    Wake();
    return ok;
}

void NetManager::CloseSocketService(BaseSock* sock) {
    UninstallSocketEventHandling(sock);
    RemoveSocketFromService(sock);
    Wake();
}

void NetManager::NotifyConnectCompleted(BaseSock* sock) {
    sock->SetConnectCompleted(true);
    Wake();
}

void NetManager::NotifyWritePending(BaseSock* sock) {
    (void)sock;
    Wake();
}

void NetManager::AddStat(NetStats index, uint64_t t0, uint64_t t1) {
    if (!statsOn_) return;
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_[static_cast<size_t>(index)]->Add(t0, t1);
}

void NetManager::AddIoStat(IoStats index, uint64_t n) {
    if (!statsOn_) return;
    std::lock_guard<std::mutex> lock(statsMutex_);
    ioStats_[static_cast<size_t>(index)] += n;
}

void NetManager::CreateEvents() {
    // The poller holds the wake event, the timer event and the sockets' readiness. Sockets need no
    // start-up of their own on this platform.
    poller_.Open();
}

void NetManager::CloseEvents() {
    poller_.Close();
}

bool NetManager::IsServiceThread() const {
    const uint32_t id = serviceThreadId_.load();
    return id != 0 && id == os::GetCurrentThreadId();
}

bool NetManager::IsServiceThreadOrphaned() {
    return t_orphaned;
}

void NetManager::TraceWait(uint64_t waitTicks, uint64_t procTicks) {
    LogWrite(log_, 3,
             Format(L"%ls: Wait for socket events: active = %u sockets; just.wait = %llu mcs; prev.proc = %llu mcs",
                    name_.c_str(), static_cast<unsigned>(GetNumSockets()),
                    static_cast<unsigned long long>(os::PerfTicksToUs(waitTicks)),
                    static_cast<unsigned long long>(os::PerfTicksToUs(procTicks))));
}

void NetManager::Process() {
    const unsigned id = os::GetCurrentThreadId();
    serviceThreadId_ = id;
    LogWrite(log_, 1, L"NetManager \"" + name_ + L"\" started; service thread ID=" + std::to_wstring(id));
    if (unsigned rc = os::SetCurrentThreadPriority(2, 0)) {
        // Dropped unchecked on purpose: the record writes itself to the log; service goes on.
        ErrInfo err(ERRINFO("Network::NetManager::Process"));
        err.SetSysErr(rc, "Can not set realtime priority");
    }
    uint64_t waitEnd = os::GetPerfCounter();
    std::vector<std::shared_ptr<BaseSock>> snapshot;
    bool readLeft = false;  // a socket stopped at its share with datagrams perhaps unreported
    while (running_) {
        uint64_t waitStart = waitEnd;
        if (statsOn_) {
            waitStart = os::GetPerfCounter();
            AddStat(NetStats::Total, waitEnd, waitStart);
            ReportIoStat();
        }
        unsigned err = 0;
        // Datagrams left behind are read in the next pass at once; the wait only takes the events
        // recorded meanwhile.
        const plat::Poller::WaitResult result = poller_.Wait(readLeft ? 0u : waitMs_.load(), err);
        if (!running_) break;
        if (statsOn_) {
            const uint64_t now = os::GetPerfCounter();
            AddStat(NetStats::Wait, waitStart, now);
            if (logOn_) TraceWait(now - waitStart, waitStart - waitEnd);
            waitEnd = now;
        }
        if (result == plat::Poller::WaitResult::Timer && !readLeft) continue;
        GetAllServicedSockets(snapshot);
        // A socket of its own reads all that waits. Sockets that share the thread take one datagram
        // each per pass, in turn: what a peer sends to several of them at once (the channels of one
        // audio stream after a stall) is handed on in about the order it was sent, and no socket's
        // backlog is read far ahead of the others'. A socket left with datagrams is read again in the
        // next pass, which no new datagram needs to begin: the poller reports it again, or, where its
        // report may be lost, the socket says so itself.
        const uint32_t share = snapshot.size() > 1 ? kSharedReadShare : 0;
        readLeft = false;
        for (const auto& sock : snapshot) {
            sock->SetReadShare(share);
            HandleSocketEvents(sock.get());
            if (t_orphaned) return;  // the manager is gone; nothing of it may be touched
            readLeft = readLeft || sock->IsReadLeft();
        }
        snapshot.clear();
    }
    ClearAll();
    LogWrite(log_, 1, L"NetManager \"" + name_ + L"\" main thread ended");
    serviceThreadId_ = 0;
}

bool NetManager::HandleSocketEvents(BaseSock* sock) {
    // The last pass stopped reading it at its share: what waits is read whether reported or not. Taken
    // first, so that a socket that reads nothing more (closed meanwhile) never keeps the thread from
    // its wait.
    uint32_t bits = sock->TakeReadLeft() ? SockEvent::Read : 0u;
    {
        SockLock lock(sock->GetMutex(), L"HandleSocketEvents", 5, "Network::NetManager::HandleSocketEvents", __FILE__,
                      __LINE__);
        if (!sock->IsOpen()) return false;
        plat::NetEvents events;
        if (unsigned rc = poller_.TakeEvents(sock->GetHandle(), events)) {
            ErrInfo err(ERRINFO("Network::NetManager::HandleSocketEvents"));
            err.SetSysErr(rc, "WSAEnumNetworkEvents failed");
            sock->ReportError(err);
            return false;
        }
        if (events.bits & plat::kNetConnect) {
            if (events.connectError != 0) {
                sock->SetConnectCompleted(false);
                sock->HandleSocketEvents(SockEvent::Close);
                return true;
            }
            if (sock->IsConnecting()) sock->HandleSocketEvents(SockEvent::Connect);
            sock->SetConnectCompleted(false);
        } else if (sock->IsConnectCompleted()) {
            if (sock->IsConnecting()) sock->HandleSocketEvents(SockEvent::Connect);
            sock->SetConnectCompleted(false);
        }
        if (t_orphaned) return false;
        if (events.bits & plat::kNetClose) bits |= SockEvent::Close;
        if (events.bits & plat::kNetRead) bits |= SockEvent::Read;
        if (events.bits & plat::kNetWrite) bits |= SockEvent::Write;
        if (events.bits & plat::kNetOob) bits |= SockEvent::Oob;
        if (events.bits & plat::kNetAccept) bits |= SockEvent::Accept;
    }
    if (sock->HasPendingWrites()) bits |= SockEvent::Idle;
    return sock->HandleSocketEvents(bits);
}

void NetManager::ClearAll() {
    LogWrite(log_, 1, L"NetManager \"" + name_ + L"\" proceed to stop and cleanup");
    std::vector<std::shared_ptr<BaseSock>> sockets;
    {
        TracedLock<std::recursive_mutex> lock(tableMutex_, L"ClearAll", 5, "Network::NetManager::ClearAll", __FILE__,
                                              __LINE__);
        for (auto& slot : table_) {
            if (!slot) continue;
            slot->SetServiceIndex(-1);  // keeps "not serviced" meaning -1, so the socket may come back
            sockets.push_back(std::move(slot));
        }
        table_.clear();
        freeCount_ = 0;
        lastIndex_ = 0;
        load_ = 0;
    }
    for (const auto& sock : sockets) sock->Close();
}

bool NetManager::InstallSocketEventHandling(BaseSock* sock) {
    if (logOn_)
        LogWrite(log_, 2,
                 Format(L"%ls: Socket %d (%08X) : Install event handling (WSA)", name_.c_str(),
                        static_cast<int>(sock->GetHandle()), sock->GetTag()));
    SockLock lock(sock->GetMutex(), L"InstallSocketEventHandling", 5, "Network::NetManager::InstallSocketEventHandling",
                  __FILE__, __LINE__);
    if (!sock->IsOpen()) return false;
    const plat::SocketHandle h = sock->GetHandle();
    // Every serviced socket is non-blocking, whatever made its handle.
    if (plat::SocketSetBlocking(h, false) != 0) return false;
    return poller_.Select(h, ToNetEvents(sock->GetEventMask())) == 0;
}

void NetManager::UninstallSocketEventHandling(BaseSock* sock) {
    SockLock lock(sock->GetMutex(), L"UninstallSocketEventHandling", 5,
                  "Network::NetManager::UninstallSocketEventHandling", __FILE__, __LINE__);
    if (sock->IsOpen()) poller_.Deselect(sock->GetHandle());
}

void NetManager::ReportIoStat() {
    if (!statsOn_ || !reportTimer_.Check()) return;
    std::wstring text;
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        text = statsPrefix_ + L"IoStat: Sockets=" + std::to_wstring(GetNumSockets());
        for (size_t i = 0; i < IoStatCount; ++i)
            if (ioStats_[i] != 0) text += L" " + std::wstring(kIoStatNames[i]) + L"=" + std::to_wstring(ioStats_[i]);
        const std::wstring newLine = log_ ? log_->GetNewLine() : std::wstring(L"\r\n");
        for (auto& stat : stats_)
            if (!stat->IsEmpty()) text += newLine + statsPrefix_ + stat->ToString();
        ioStats_.assign(IoStatCount, 0);
    }
    if (log_) log_->Write(text);
}

}  // namespace Network
