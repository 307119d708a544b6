// Network::BaseSock, the common part of every socket (UDP, TCP, listening): the system handle, the
// socket's own recursive lock, its manager and slot in the manager's table, its logging switch, and
// the virtual operations through which a socket service manager drives any socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/ErrInfo.h"
#include "core/Threads.h"
#include "log/UsageCounters.h"
#include "net/INet.h"
#include "platform/Socket.h"

class IDebugLog;

namespace Network {

using SockMutex = TracedMutex<std::recursive_mutex>;
using SockLock = TracedLock<std::recursive_mutex>;

class BaseSock {
public:
    // kind is the socket class name ("UdpSock"); it also names the socket mutex.
    BaseSock(INetManagerImpl& mgr, const std::wstring& kind);
    virtual ~BaseSock();
    BaseSock(const BaseSock&) = delete;
    BaseSock& operator=(const BaseSock&) = delete;

    // Operations through which the manager drives the socket.
    virtual std::shared_ptr<BaseSock> GetSharedPtr() = 0;
    virtual void Close() = 0;
    virtual uint32_t GetSockType() { return SockType::Base; }
    // SockEvent bits to watch.
    virtual uint32_t GetEventMask() { return 0; }
    virtual bool HandleSocketEvents(uint32_t events) = 0;
    virtual bool HasPendingWrites() { return false; }
    virtual bool IsConnecting() { return false; }
    // The socket's share in its manager's load.
    virtual uint32_t GetLoadWeight() = 0;
    virtual void Hook() {}
    virtual void OnError(ErrInfo err) = 0;
    virtual void OnClose(ErrInfo err) = 0;

    plat::SocketHandle GetHandle() const { return handle_.load(std::memory_order_acquire); }
    // Gives the handle away without closing it; the socket is closed afterwards.
    plat::SocketHandle DetachHandle() { return handle_.exchange(plat::kInvalidSocket); }
    bool IsOpen() const { return GetHandle() != plat::kInvalidSocket; }
    SockMutex& GetMutex() { return sockMutex_; }
    // The slot in the manager's table, -1 while not serviced. Only the manager sets it.
    int32_t GetServiceIndex() const { return serviceIndex_.load(std::memory_order_acquire); }
    void SetServiceIndex(int32_t index) { serviceIndex_.store(index, std::memory_order_release); }
    // The load weight the manager added when it took the socket into service, so that it subtracts
    // the same amount when the socket leaves (the settings may change in between).
    uint32_t GetServiceWeight() const { return serviceWeight_; }
    void SetServiceWeight(uint32_t weight) { serviceWeight_ = weight; }
    // The low 32 bits of the address of this socket's BaseSock part: its identity in log lines.
    uint32_t GetTag() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
    bool IsLogEnabled() const { return logOn_; }
    // Set by the manager's NotifyConnectCompleted, cleared once the manager passed the connect on.
    bool IsConnectCompleted() const { return connectCompleted_.load(std::memory_order_acquire); }
    void SetConnectCompleted(bool on) { connectCompleted_.store(on, std::memory_order_release); }

    // OnError / OnClose under the socket mutex.
    void ReportError(ErrInfo err);
    void ReportClose(ErrInfo err);
    bool SetBlockingMode(bool blocking);
    // "<manager>: socket <handle> (<tag>): <text>" at level 2 when logging is on.
    void Log(const std::wstring& text);
    // The close that every socket class ends its own Close with: out of the manager's service, then
    // the handle closed. False when the socket was not open (nothing is called on the manager).
    bool CloseSocketHandle();
    // The event trace line, written when logging is on.
    void LogEvents(const wchar_t* kind, uint32_t events);

    std::chrono::steady_clock::time_point GetOpenTime() const { return openTime_; }
    std::chrono::steady_clock::time_point GetConnectTime() const { return connectTime_; }
    std::chrono::steady_clock::duration GetConnectDuration() const { return connectTime_ - openTime_; }

protected:
    // The handle as a signed number for "%d" in log lines (-1 when closed).
    int HandleForLog() const { return static_cast<int>(GetHandle()); }
    void SetHandle(plat::SocketHandle h) { handle_.store(h, std::memory_order_release); }

    SockMutex sockMutex_;
    std::shared_ptr<IDebugLog> log_;
    INetManagerImpl* mgr_;  // not owned; the socket must not outlive it
    std::wstring mgrName_;
    std::atomic<plat::SocketHandle> handle_{plat::kInvalidSocket};
    bool logOn_;
    std::atomic<int32_t> serviceIndex_{-1};
    uint32_t serviceWeight_ = 0;  // guarded by the manager's table mutex
    std::chrono::steady_clock::time_point openTime_{};
    std::chrono::steady_clock::time_point connectTime_{};
    cmn::UsageCounter<BaseSock> usage_;
    std::atomic<bool> connectCompleted_{false};
};

}  // namespace Network
