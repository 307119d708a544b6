// The multi-thread socket service manager: creation of its slaves, start and stop of all of them,
// the choice of the least-loaded slave for every new socket, batch creation on one slave, and the
// factory CreateNetManagerMulti.
#include "net/NetManagerMulti.h"

#include <limits>

#include "core/StrUtils.h"
#include "log/DebugLog.h"
#include "log/Environment.h"
#include "net/TcpListenSock.h"
#include "net/TcpSock.h"
#include "net/UdpSock.h"

namespace Network {
// Spreads sockets over several single-thread managers, so that the load is shared between their
// service threads. The constructor builds the slaves and links each one that accepts a parent back
// to this object; after that the slave list stays fixed until destruction. Single creations go to
// the slave with the smallest load at that moment, while a batch stays together on one slave.
// Start and Stop pass through to the slaves and are gated by one shared running flag.
INetManager* CreateNetManagerMulti(const wchar_t* name, bool autoStart, unsigned threads) {
    return new NetManagerMulti(name, autoStart, threads);
}

NetManagerMulti::NetManagerMulti(const wchar_t* name, bool autoStart, unsigned threads)
    : log_(EnvironmentLog()), name_(name != nullptr ? name : L"") {
    if (log_) logging_ = static_cast<int>(log_->GetLoggingLevel()) >= 4 && log_->IsLogEnabled(L"NetManager");
    LogWrite(log_, 0,
             Format(L"NetManagerMulti \"%ls\" created; logging is %ls", name_.c_str(), logging_ ? L"ON" : L"OFF"));
    const unsigned n = threads < 2 ? 2 : threads;
    slaves_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        const std::wstring slaveName = name_ + L":" + std::to_wstring(i);
        // Slaves are made with autostart off, so SetParent runs before Start is called on any of
        // them.
        std::shared_ptr<INetManager> slave(CreateNetManager(slaveName.c_str(), false, 0));
        if (auto* impl = dynamic_cast<INetManagerImpl*>(slave.get())) impl->SetParent(this);
        slaves_.push_back(std::move(slave));
    }
    if (autoStart) Start();
}

NetManagerMulti::~NetManagerMulti() {
    // Stop runs while the whole list still exists, because a socket on one slave may ask this
    // object for the least-loaded slave, which can be any other.
    Stop();
    // Each slave's destructor stops its own thread and closes the sockets it still services.
    slaves_.clear();
    LogWrite(log_, 0, Format(L"NetManagerMulti \"%ls\" destroyed", name_.c_str()));
}

bool NetManagerMulti::Start() {
    // A repeated Start returns here without touching the slaves; Stop has the matching early
    // return.
    if (running_) return true;
    for (const auto& slave : slaves_)
        if (slave) slave->Start();
    running_ = true;
    return true;
}

void NetManagerMulti::Stop() {
    if (!running_) return;
    for (const auto& slave : slaves_)
        if (slave) slave->Stop();
    running_ = false;
}

// Scans the slaves in order and keeps the smallest load seen. Loads of 7, 3 and 3 pick the second
// slave. The pointer is borrowed: slaves_ keeps the ownership.
INetManager* NetManagerMulti::GetLeastLoadedManager() {
    INetManager* best = nullptr;
    uint64_t min = std::numeric_limits<uint64_t>::max();
    for (const auto& slave : slaves_) {
        if (!slave) continue;
        const uint64_t load = slave->GetLoad();
        // Strictly less: on equal loads the earlier slave wins.
        if (load < min) {
            min = load;
            best = slave.get();
        }
    }
    return best;
}

std::shared_ptr<IUdpSock> NetManagerMulti::CreateUdpSock() {
    INetManager* slave = GetLeastLoadedManager();
    return slave != nullptr ? slave->CreateUdpSock() : nullptr;
}

std::shared_ptr<ITcpSock> NetManagerMulti::CreateTcpSock() {
    INetManager* slave = GetLeastLoadedManager();
    return slave != nullptr ? slave->CreateTcpSock() : nullptr;
}

std::shared_ptr<ITcpListenSock> NetManagerMulti::CreateTcpListenSock() {
    INetManager* slave = GetLeastLoadedManager();
    return slave != nullptr ? slave->CreateTcpListenSock() : nullptr;
}

size_t NetManagerMulti::GetNumSockets() {
    size_t n = 0;
    for (const auto& slave : slaves_)
        if (slave) n += slave->GetNumSockets();
    return n;
}

uint64_t NetManagerMulti::GetLoad() {
    uint64_t load = 0;
    for (const auto& slave : slaves_)
        if (slave) load += slave->GetLoad();
    return load;
}

template <typename Sock>
std::vector<std::shared_ptr<Sock>> NetManagerMulti::CreateBatch(size_t count,
                                                                std::shared_ptr<Sock> (INetManager::*create)()) {
    std::vector<std::shared_ptr<Sock>> out;
    if (count == 0) return out;
    out.reserve(count);
    // The call through this is virtual, so it lands in this class's own creator, which picks the
    // slave.
    out.push_back((this->*create)());
    // A failed first socket ends the batch: a count of 3 then gives a vector holding one null, not
    // an empty one.
    if (!out.front()) return out;
    INetManager* maker = out.front()->GetNetManager();
    // Going to the maker directly skips a new load comparison. A null from a later call stays in
    // the vector as an entry.
    for (size_t i = 1; i < count; ++i) out.push_back((maker->*create)());
    return out;
}

std::vector<std::shared_ptr<IUdpSock>> NetManagerMulti::CreateUdpSocks(size_t count) {
    return CreateBatch(count, &INetManager::CreateUdpSock);
}

std::vector<std::shared_ptr<ITcpSock>> NetManagerMulti::CreateTcpSocks(size_t count) {
    return CreateBatch(count, &INetManager::CreateTcpSock);
}

std::vector<std::shared_ptr<ITcpSock>> NetManagerMulti::CreateTlsSocks(size_t count) {
    return CreateBatch(count, &INetManager::CreateTlsSock);
}

std::vector<std::shared_ptr<ITcpListenSock>> NetManagerMulti::CreateTcpListenSocks(size_t count) {
    return CreateBatch(count, &INetManager::CreateTcpListenSock);
}

}  // namespace Network
