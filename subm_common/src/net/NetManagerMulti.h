// Network::NetManagerMulti, the multi-thread socket service manager: two or more single-thread
// managers (its slaves), each with its own service thread, behind one INetManager. Every new socket
// goes to the slave with the smallest load. Made by CreateNetManager for two or more threads; the
// listening socket asks it for the least-loaded slave of each accepted connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/INet.h"

class IDebugLog;

namespace Network {

// A manager made of several service managers.
class INetManagerMulti : public INetManager {
public:
    ~INetManagerMulti() override = default;
    // The slave with the smallest load, null without slaves; valid while the multi-manager lives.
    virtual INetManager* GetLeastLoadedManager() = 0;
    // count sockets of one kind, all on the slave that was least loaded when the first was made.
    virtual std::vector<std::shared_ptr<IUdpSock>> CreateUdpSocks(size_t count) = 0;
    virtual std::vector<std::shared_ptr<ITcpSock>> CreateTcpSocks(size_t count) = 0;
    virtual std::vector<std::shared_ptr<ITcpSock>> CreateTlsSocks(size_t count) = 0;
    virtual std::vector<std::shared_ptr<ITcpListenSock>> CreateTcpListenSocks(size_t count) = 0;
};

class NetManagerMulti : public INetManagerMulti {
public:
    // threads below 2 still give two slaves, named name + ":0", name + ":1", ...
    NetManagerMulti(const wchar_t* name, bool autoStart, unsigned threads);
    ~NetManagerMulti() override;
    NetManagerMulti(const NetManagerMulti&) = delete;
    NetManagerMulti& operator=(const NetManagerMulti&) = delete;

    // INetManager
    bool Start() override;
    void Stop() override;
    bool IsRunning() override { return running_; }
    std::shared_ptr<IUdpSock> CreateUdpSock() override;
    std::shared_ptr<ITcpSock> CreateTcpSock() override;
    std::shared_ptr<ITcpSock> CreateTlsSock() override { return nullptr; }
    std::shared_ptr<ITcpListenSock> CreateTcpListenSock() override;
    bool IsLogEnabled() override { return logging_; }
    size_t GetNumSockets() override;
    uint64_t GetLoad() override;

    // INetManagerMulti
    INetManager* GetLeastLoadedManager() override;
    std::vector<std::shared_ptr<IUdpSock>> CreateUdpSocks(size_t count) override;
    std::vector<std::shared_ptr<ITcpSock>> CreateTcpSocks(size_t count) override;
    std::vector<std::shared_ptr<ITcpSock>> CreateTlsSocks(size_t count) override;
    std::vector<std::shared_ptr<ITcpListenSock>> CreateTcpListenSocks(size_t count) override;

    const std::wstring& GetName() const { return name_; }
    // The slaves in order, for inspection.
    const std::vector<std::shared_ptr<INetManager>>& GetSlaves() const { return slaves_; }

private:
    // The first batch socket comes from the least-loaded slave, the others from the slave that made it.
    template <typename Sock>
    std::vector<std::shared_ptr<Sock>> CreateBatch(size_t count, std::shared_ptr<Sock> (INetManager::*create)());

    std::shared_ptr<IDebugLog> log_;
    bool logging_ = false;
    std::wstring name_;
    std::vector<std::shared_ptr<INetManager>> slaves_;
    bool running_ = false;
};

// A new multi-thread manager; the caller owns it.
INetManager* CreateNetManagerMulti(const wchar_t* name, bool autoStart, unsigned threads);

}  // namespace Network
