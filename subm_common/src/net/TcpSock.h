// The TCP socket of the socket layer: its public face (ITcpSock, its settings TcpSockInfo and its
// receiver ITcpReceiver) and Network::TcpSock, which carries one connection as a plain byte stream
// on a socket service manager. Made by a manager's CreateTcpSock (outgoing) or by the listening
// socket for an accepted connection (incoming).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/ErrInfo.h"
#include "core/Threads.h"
#include "net/BaseSock.h"
#include "net/INet.h"
#include "net/SockAddr.h"

namespace Network {

class ITcpReceiver;

// The states of a TCP socket; the names are the words of its log lines.
struct TcpState {
    static constexpr uint32_t Disconnected = 0;
    static constexpr uint32_t Connecting = 1;
    static constexpr uint32_t Connected = 2;
};

// The settings of one connection: copied into the socket by Open (outgoing) or by the constructor
// (incoming).
struct TcpSockInfo {
    SockAddr LocalAddr;             // unset: no bind. For a listening socket the address it listens on
    SockAddr PeerAddr;              // the peer to connect to
    uint32_t SendChunkSize = 8192;  // largest packet Send(data, len) makes; at least 1
    uint32_t RecvChunkSize = 8192;  // largest chunk handed to the receiver; at least 1
    uint32_t LoadWeight = 1000;
    ITcpReceiver* Receiver = nullptr;  // not owned

    ITcpReceiver* GetReceiver() const { return Receiver; }
    void ResetReceiver() { Receiver = nullptr; }
};

// One TCP connection on a manager.
class ITcpSock {
public:
    virtual ~ITcpSock() = default;
    virtual INetManager* GetNetManager() = 0;
    // Starts a non-blocking connect to the settings' PeerAddr; the outcome comes to the receiver.
    virtual ErrInfo Open(const TcpSockInfo& info) = 0;
    // Closes the connection; no receiver call follows.
    virtual void Close() = 0;
    // Queue data for sending (any thread); refused unless connected. Packets are shared, not
    // copied: the caller must not change a packet after handing it over.
    virtual ErrInfo Send(std::shared_ptr<Packet> packet) = 0;
    virtual ErrInfo Send(const std::shared_ptr<Packet>* packets, size_t count) = 0;
    virtual ErrInfo Send(const void* data, size_t len) = 0;
    virtual const TcpSockInfo& GetSettings() = 0;
    virtual uint32_t GetState() = 0;
    virtual void Log(const std::wstring& text) = 0;
    virtual size_t GetQueueSize() = 0;
    virtual bool IsOpen() = 0;
};

// Receives a connection's events, on its manager's service thread under the socket's lock, so it
// may call the socket back (Send, Close).
class ITcpReceiver {
public:
    virtual ~ITcpReceiver() = default;
    virtual void OnConnect(ITcpSock* sock) = 0;
    // One received chunk, exactly as the network delivered it; the receiver may keep the packet.
    virtual void OnDataReceived(ITcpSock* sock, std::shared_ptr<Packet> packet) = 0;
    virtual void OnError(ITcpSock* sock, const ErrInfo& err) = 0;
    virtual void OnClose(ITcpSock* sock, const ErrInfo& err) = 0;
};

class TcpSock : public ITcpSock, public BaseSock, public std::enable_shared_from_this<TcpSock> {
public:
    // Outgoing: closed, state Disconnected.
    explicit TcpSock(INetManagerImpl& mgr);
    // Incoming: an accepted, connected handle with its settings; state Connected.
    TcpSock(INetManagerImpl& mgr, plat::SocketHandle s, const TcpSockInfo& info);
    ~TcpSock() override;

    // ITcpSock
    INetManager* GetNetManager() override { return mgr_; }
    ErrInfo Open(const TcpSockInfo& info) override;
    void Close() override;
    ErrInfo Send(std::shared_ptr<Packet> packet) override;
    ErrInfo Send(const std::shared_ptr<Packet>* packets, size_t count) override;
    ErrInfo Send(const void* data, size_t len) override;
    const TcpSockInfo& GetSettings() override { return settings_; }
    uint32_t GetState() override;
    void Log(const std::wstring& text) override { BaseSock::Log(text); }
    size_t GetQueueSize() override { return queue_.Size(); }
    bool IsOpen() override { return BaseSock::IsOpen(); }

    // Hooks of a derived stream socket.
    virtual ErrInfo OnTcpConnectCompleted();
    virtual ErrInfo ProcessInboundData(std::shared_ptr<Packet> packet);
    virtual ErrInfo PreprocessOutboundData();
    virtual bool IsReady() { return true; }
    // Event handlers called by HandleSocketEvents, under the socket lock.
    virtual bool OnConnectEvent();
    virtual bool OnReadEvent();
    virtual bool OnWriteEvent();
    virtual bool OnCloseEvent();

    // BaseSock
    std::shared_ptr<BaseSock> GetSharedPtr() override { return shared_from_this(); }
    uint32_t GetSockType() override { return SockType::Tcp; }
    uint32_t GetEventMask() override;
    bool HandleSocketEvents(uint32_t events) override;
    bool HasPendingWrites() override { return !queue_.Empty(); }
    bool IsConnecting() override { return state_.load() == TcpState::Connecting; }
    uint32_t GetLoadWeight() override { return settings_.LoadWeight; }
    void OnError(ErrInfo err) override;
    void OnClose(ErrInfo err) override;

    // Replaces the receiver under the socket lock; the listening socket hands an accepted connection
    // to the receiver its own receiver chose.
    void SetReceiver(ITcpReceiver* receiver);

private:
    const wchar_t* Name() const { return mgrName_.c_str(); }
    // Reads what the peer sent before it closed and hands it to the receiver; the close itself is
    // reported by the caller.
    void DrainBeforeClose();

    TcpSockInfo settings_;
    ConcurrentQueue<std::shared_ptr<Packet>> queue_;
    bool writable_ = true;  // guarded by the socket lock
    bool readable_ = true;  // guarded by the socket lock
    std::atomic<uint32_t> state_{TcpState::Disconnected};
    std::atomic<uint32_t> sendChunkSize_{8192};  // read by Send without the socket lock
};

}  // namespace Network
