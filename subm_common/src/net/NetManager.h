// Network::NetManager, the single-thread socket service manager: a table of serviced sockets, one
// readiness poller with its wake event, and the service thread that runs every socket's event
// handler, gathers timing statistics and I/O counters and reports them once a minute.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Threads.h"
#include "log/Statistics.h"
#include "net/BaseSock.h"
#include "net/INet.h"
#include "platform/Poller.h"

class IDebugLog;

namespace Network {

class NetManager : public INetManagerImpl {
public:
    // How long the service thread waits for an event before it polls every socket anyway.
    static constexpr unsigned kDefaultWaitMs = 3000;

    NetManager(const wchar_t* name, bool autoStart);
    ~NetManager() override;
    NetManager(const NetManager&) = delete;
    NetManager& operator=(const NetManager&) = delete;

    // INetManager
    bool Start() override;
    void Stop() override;
    bool IsRunning() override { return running_.load(); }
    std::shared_ptr<IUdpSock> CreateUdpSock() override;
    std::shared_ptr<ITcpSock> CreateTcpSock() override;
    std::shared_ptr<ITcpSock> CreateTlsSock() override { return nullptr; }
    std::shared_ptr<ITcpListenSock> CreateTcpListenSock() override;
    bool IsLogEnabled() override { return logOn_; }
    size_t GetNumSockets() override;
    uint64_t GetLoad() override;

    // INetManagerImpl
    const std::wstring& GetName() override { return name_; }
    bool IsSockLogEnabled() override { return logOn_; }
    void AddSocketToService(std::shared_ptr<BaseSock> sock) override;
    bool PostOpenSetup(BaseSock* sock) override;
    void CloseSocketService(BaseSock* sock) override;
    void NotifyConnectCompleted(BaseSock* sock) override;
    void NotifyWritePending(BaseSock* sock) override;
    void NotifyWriteBlocked(BaseSock* sock) override { (void)sock; }
    void SetParent(INetManagerMulti* parent) override { parent_ = parent; }
    INetManagerMulti* GetParent() override { return parent_; }
    void Wake() override { poller_.Wake(); }
    void AddStat(NetStats index, uint64_t t0, uint64_t t1) override;
    void AddIoStat(IoStats index, uint64_t n) override;
    void NotifyOther(BaseSock* sock) override { (void)sock; }

    void RemoveSocketFromService(BaseSock* sock);
    std::shared_ptr<BaseSock> GetServicedSocket(size_t index);
    void GetAllServicedSockets(std::vector<std::shared_ptr<BaseSock>>& out);
    void CreateEvents();
    void CloseEvents();
    bool IsInitialized() const { return poller_.IsOpen(); }
    void Process();
    bool HandleSocketEvents(BaseSock* sock);
    bool IsServiceThread() const;
    void ClearAll();
    bool InstallSocketEventHandling(BaseSock* sock);
    void UninstallSocketEventHandling(BaseSock* sock);
    void ReportIoStat();

    // The longest wait of the service thread (kDefaultWaitMs unless set; tests use short ones).
    void SetWaitTimeout(unsigned ms) { waitMs_.store(ms); }
    // Sets the timer event, which ends a wait without a socket pass.
    void SignalTimer() { poller_.SignalTimer(); }
    // The table's size and free count, under the table mutex.
    void GetTableState(size_t& size, size_t& freeCount);

    // True on a service thread whose manager was destroyed from that thread (by a receiver): the
    // thread then touches neither the manager nor anything it owned, and ends. Socket handlers check
    // it after every call out to a receiver, before they use their manager again.
    static bool IsServiceThreadOrphaned();

protected:
    // Starts the service thread running body. Throws std::system_error when no thread can be made.
    virtual std::thread LaunchThread(std::function<void()> body);

private:
    void TraceWait(uint64_t waitTicks, uint64_t procTicks);

    std::shared_ptr<IDebugLog> log_;
    bool statsOn_ = true;
    bool logOn_ = false;
    std::thread thread_;
    std::mutex threadMutex_;  // guards thread_ against concurrent Start and Stop
    std::wstring name_;
    std::atomic<bool> running_{false};
    std::vector<std::unique_ptr<DurationStatistics>> stats_;
    std::vector<uint64_t> ioStats_;
    std::mutex statsMutex_;
    MinuteTimer reportTimer_{1};
    std::wstring statsPrefix_;
    plat::Poller poller_;  // the wake event, the timer event and the sockets' readiness
    std::atomic<uint32_t> serviceThreadId_{0};
    TracedMutex<std::recursive_mutex> tableMutex_{L"NetManager::ServicedSocketsMutex"};
    std::vector<std::shared_ptr<BaseSock>> table_;
    size_t lastIndex_ = 0;
    size_t freeCount_ = 0;
    INetManagerMulti* parent_ = nullptr;
    std::atomic<uint64_t> load_{0};
    std::atomic<unsigned> waitMs_{kDefaultWaitMs};
};

}  // namespace Network
