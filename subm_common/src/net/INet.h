// The interfaces of the socket layer: socket event bits, the socket service manager (INetManager
// and its socket-side face INetManagerImpl, made by CreateNetManager), and the UDP socket with its
// settings and receiver. Used by the messaging, RTP and device layers and by the sockets themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/ErrInfo.h"
#include "net/SockAddr.h"

namespace Network {

class BaseSock;
class INetManagerMulti;
class ITcpSock;
class ITcpListenSock;
class IUdpSock;

// The system's own socket event bits, passed between a manager and its sockets (a uint32_t set).
struct SockEvent {
    static constexpr uint32_t Idle = 0x1;      // no network event; the socket has writes pending
    static constexpr uint32_t Read = 0x2;      // data can be read
    static constexpr uint32_t Write = 0x4;     // the socket can send again
    static constexpr uint32_t Oob = 0x8;       // out-of-band data
    static constexpr uint32_t Close = 0x10;    // the connection was closed, or a connect failed
    static constexpr uint32_t Accept = 0x20;   // a connection waits to be accepted
    static constexpr uint32_t Connect = 0x40;  // a connect completed
    static constexpr uint32_t SockErr = 0x8000;
};

// The value of BaseSock::GetSockType. 4 is closed like TCP but no socket class returns it.
struct SockType {
    static constexpr uint32_t Base = 0;
    static constexpr uint32_t Udp = 1;
    static constexpr uint32_t Tcp = 3;
    static constexpr uint32_t TcpOther = 4;
    static constexpr uint32_t TcpListen = 5;
};

// Indexes of a manager's timing statistics (durations in microseconds).
enum class NetStats : uint32_t {
    Total = 0,
    Wait,
    UdpRecv,
    UdpRecvCallback,
    UdpSendSleep,
    UdpSendSync,
    UdpSendAsync,
    TcpRecv,
    TcpRecvCallback,
    TcpSend,
    TlsHandshake,
};
inline constexpr size_t NetStatCount = 11;

// Indexes of a manager's I/O counters.
enum class IoStats : uint32_t {
    UdpRecvBytes = 0,
    UdpSentSyncBytes,
    UdpSentAsyncBytes,
    UdpSendSyncDrops,
    UdpSendAsyncDrops,
    UdpSendSyncBlocks,
    UdpSendAsyncBlocks,
    TcpRecvBytes,
    TcpSendBytes,
};
inline constexpr size_t IoStatCount = 9;

// A socket service manager: a set of non-blocking sockets and the thread that services them.
class INetManager {
public:
    virtual ~INetManager() = default;
    // Starts the service thread; true when it runs (at once when it already did).
    virtual bool Start() = 0;
    // Stops the service thread, which closes every socket still serviced.
    virtual void Stop() = 0;
    virtual bool IsRunning() = 0;
    // New sockets on this manager, already in service but not open.
    virtual std::shared_ptr<IUdpSock> CreateUdpSock() = 0;
    virtual std::shared_ptr<ITcpSock> CreateTcpSock() = 0;
    virtual std::shared_ptr<ITcpSock> CreateTlsSock() = 0;
    virtual std::shared_ptr<ITcpListenSock> CreateTcpListenSock() = 0;
    virtual bool IsLogEnabled() = 0;
    virtual size_t GetNumSockets() = 0;
    // Sum of the load weights of the serviced sockets.
    virtual uint64_t GetLoad() = 0;
};

// The face of a manager that its sockets use.
class INetManagerImpl : public INetManager {
public:
    virtual const std::wstring& GetName() = 0;
    virtual bool IsSockLogEnabled() = 0;
    virtual void AddSocketToService(std::shared_ptr<BaseSock> sock) = 0;
    // Selects the socket's events and wakes the service thread; every socket calls it right after
    // it got its handle.
    virtual bool PostOpenSetup(BaseSock* sock) = 0;
    // Stops the socket's events, takes it out of service and wakes the service thread.
    virtual void CloseSocketService(BaseSock* sock) = 0;
    virtual void NotifyConnectCompleted(BaseSock* sock) = 0;
    virtual void NotifyWritePending(BaseSock* sock) = 0;
    virtual void NotifyWriteBlocked(BaseSock* sock) = 0;
    virtual void SetParent(INetManagerMulti* parent) = 0;
    virtual INetManagerMulti* GetParent() = 0;
    virtual void Wake() = 0;
    // t0 and t1 are performance-counter ticks.
    virtual void AddStat(NetStats index, uint64_t t0, uint64_t t1) = 0;
    virtual void AddIoStat(IoStats index, uint64_t n) = 0;
    virtual void NotifyOther(BaseSock* sock) = 0;
};

// A new manager named `name`, started when autoStart is set. The caller owns it.
INetManager* CreateNetManager(const wchar_t* name, bool autoStart, unsigned threads);

class IUdpReceiver;

// The settings of one UDP socket, copied into the socket by Open.
struct UdpSockInfo {
    SockAddr LocalAddr;       // unset: no bind
    SockAddr SendAddr;        // default destination
    bool Broadcast = false;   // allow sending to broadcast addresses
    bool Multicast = false;   // join the group given by LocalAddr
    SockAddr MulticastIface;  // unset: 127.0.0.1
    uint32_t RecvBufSize = 1472;
    uint32_t LoadWeight = 1000;
    IUdpReceiver* Receiver = nullptr;  // not owned
    bool SyncSend = true;              // false: queue, and send from the service thread
    uint32_t AsyncQueueSize = 100;
    bool RetryOnWouldBlock = true;  // a full send buffer: wait and retry, or drop
    // Room the system keeps for received datagrams not yet read, in bytes; 0: the system's default.
    uint32_t SysRecvBufBytes = 0;

    IUdpReceiver* GetReceiver() const { return Receiver; }
    void ResetReceiver() { Receiver = nullptr; }
};

// A UDP socket on a manager.
class IUdpSock {
public:
    // A new socket on the manager: in service, not open.
    static std::shared_ptr<IUdpSock> Create(INetManager& mgr) { return mgr.CreateUdpSock(); }

    virtual ~IUdpSock() = default;
    virtual INetManager* GetNetManager() = 0;
    virtual ErrInfo Open(const UdpSockInfo& info) = 0;
    virtual void Close() = 0;
    virtual ErrInfo SetSendAddr(const SockAddr& addr) = 0;
    // An invalid dest means the settings' SendAddr.
    virtual ErrInfo Send(std::unique_ptr<Packet> packet, const SockAddr& dest) = 0;
    virtual ErrInfo Send(std::shared_ptr<Packet> packet, const SockAddr& dest) = 0;
    virtual ErrInfo Send(const void* data, size_t len, const SockAddr& dest) = 0;
    virtual const UdpSockInfo& GetSettings() = 0;
    // The socket that does the I/O.
    virtual IUdpSock* GetImpl() = 0;
};

// Receives a UDP socket's datagrams and events, on the manager's service thread with the socket's
// lock held.
class IUdpReceiver {
public:
    virtual ~IUdpReceiver() = default;
    virtual void OnDatagramReceived(IUdpSock* sock, std::unique_ptr<Packet> packet, const SockAddr& from) = 0;
    virtual void OnError(IUdpSock* sock, ErrInfo err) = 0;
    // A datagram from `from` longer than the receive buffer: consumed, not delivered. err is the
    // receive error; by default it is reported as any other (OnError), and a receiver that screens
    // its senders may first look at `from`.
    virtual void OnDatagramTooLong(IUdpSock* sock, ErrInfo err, const SockAddr& from) {
        (void)from;
        OnError(sock, std::move(err));
    }
    virtual void OnClose(IUdpSock* sock, ErrInfo err) {
        (void)sock;
        (void)err;
    }
    // After a read of the socket that delivered datagrams, once nothing more was waiting or the
    // socket's share of the service thread's pass was read: a receiver that hands datagrams on to
    // another thread may wake it once for all of them.
    virtual void OnDatagramsEnd(IUdpSock* sock) { (void)sock; }
};

}  // namespace Network
