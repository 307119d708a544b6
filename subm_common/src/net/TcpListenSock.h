// The TCP listening socket: its public face (ITcpListenSock, its settings TcpListenSockInfo and its
// receiver ITcpListenReceiver) and Network::TcpListenSock, which accepts incoming connections on a
// socket service manager and hands each one, as a connected TcpSock, to the receiver it chooses.
#pragma once

#include <memory>

#include "core/ErrInfo.h"
#include "net/BaseSock.h"
#include "net/INet.h"
#include "net/TcpSock.h"

namespace Network {

class ITcpListenReceiver;

// The settings of a listening socket. Its TcpSockInfo part gives the address to listen on and the
// listening socket's own weight, and is copied into every accepted connection as its settings.
struct TcpListenSockInfo : TcpSockInfo {
    ITcpListenReceiver* ListenReceiver = nullptr;  // not owned

    ITcpListenReceiver* GetReceiver() const { return ListenReceiver; }
    void ResetReceiver() { ListenReceiver = nullptr; }
};

class ITcpListenSock {
public:
    virtual ~ITcpListenSock() = default;
    virtual INetManager* GetNetManager() = 0;
    virtual ErrInfo Open(const TcpListenSockInfo& info) = 0;
    // Stops listening; connections accepted earlier stay open.
    virtual void Close() = 0;
};

// Receives a listening socket's events on its manager's service thread.
class ITcpListenReceiver {
public:
    virtual ~ITcpListenReceiver() = default;
    // A new connection, connected and in service: the receiver that serves it (not owned), or null
    // to refuse it, which closes it at once.
    virtual ITcpReceiver* OnAccept(ITcpListenSock* sock, const std::shared_ptr<ITcpSock>& conn) = 0;
    virtual void OnError(ITcpListenSock* sock, const ErrInfo& err) = 0;
};

class TcpListenSock : public ITcpListenSock, public BaseSock, public std::enable_shared_from_this<TcpListenSock> {
public:
    explicit TcpListenSock(INetManagerImpl& mgr);
    ~TcpListenSock() override;

    // ITcpListenSock
    INetManager* GetNetManager() override { return mgr_; }
    ErrInfo Open(const TcpListenSockInfo& info) override;
    void Close() override;

    // BaseSock
    std::shared_ptr<BaseSock> GetSharedPtr() override { return shared_from_this(); }
    uint32_t GetSockType() override { return SockType::TcpListen; }
    uint32_t GetEventMask() override { return SockEvent::Accept; }
    bool HandleSocketEvents(uint32_t events) override;
    bool HasPendingWrites() override { return false; }
    bool IsConnecting() override { return false; }
    uint32_t GetLoadWeight() override { return settings_.LoadWeight; }
    void OnError(ErrInfo err) override;
    void OnClose(ErrInfo err) override { err.SetChecked(); }

    const TcpListenSockInfo& GetSettings() const { return settings_; }

private:
    const wchar_t* Name() const { return mgrName_.c_str(); }

    TcpListenSockInfo settings_;
};

}  // namespace Network
