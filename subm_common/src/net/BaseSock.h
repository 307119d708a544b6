// Network::BaseSock, the common part of every socket (UDP, TCP, listening): the system handle, the
// socket's own recursive lock, its manager and slot in the manager's table, its logging switch, and
// the virtual operations through which a socket service manager drives any socket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    // Gives the handle away without closing it, once no HandleUse is on it; the socket is closed
    // afterwards.
    plat::SocketHandle DetachHandle();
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
    // How many datagrams one read of the socket may take, 0 for all that wait. The manager sets it
    // before each pass of its service thread (see NetManager::Process); a socket that stops at its
    // share has the rest reported again by the next wait, or marks itself (SetReadLeft).
    uint32_t GetReadShare() const { return readShare_.load(std::memory_order_relaxed); }
    void SetReadShare(uint32_t datagrams) { readShare_.store(datagrams, std::memory_order_relaxed); }
    // Set by a read that stopped at its share while a datagram still waits, where the poller does not
    // report it again for sure (plat::Poller::RecordsWaitingData). The manager then reads the socket
    // in its next pass without waiting for an event.
    void SetReadLeft(bool left) { readLeft_.store(left, std::memory_order_relaxed); }
    bool TakeReadLeft() { return readLeft_.exchange(false, std::memory_order_relaxed); }
    bool IsReadLeft() const { return readLeft_.load(std::memory_order_relaxed); }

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
    // Lets HandleUse have the handle, once it is ready for uses outside the socket mutex (bound and
    // set up): a use never meets a handle that its socket is still opening. Closing takes it back.
    void AllowHandleUse() { usable_.store(GetHandle(), std::memory_order_seq_cst); }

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
    std::atomic<uint32_t> readShare_{0};
    std::atomic<bool> readLeft_{false};

private:
    friend class HandleUse;
    // Takes the handle away and waits until no HandleUse is on it any more; the handle it returns
    // is the caller's to close.
    plat::SocketHandle TakeHandle();
    void EndHandleUse();

    std::atomic<plat::SocketHandle> usable_{plat::kInvalidSocket};  // the handle as HandleUse gets it
    std::atomic<uint32_t> handleUsers_{0};                          // HandleUse objects alive on this socket
    std::atomic<bool> closeWaiting_{false};                         // TakeHandle waits for the users to end
    std::mutex usersMutex_;                                         // with usersDone_: the wait of TakeHandle
    std::condition_variable usersDone_;
};

// Keeps the socket's handle open for one use on a thread that does not hold the socket mutex (a
// synchronous send), so that the use can neither reach a closed handle nor one that the system has
// meanwhile given to another socket: a close that begins during the use takes the handle away at
// once, so that no new use gets it, and closes it only when the uses on it have ended. A use costs a
// few atomic operations and no system call while no close waits; any number of uses may overlap.
class HandleUse {
public:
    explicit HandleUse(BaseSock& sock);
    ~HandleUse();
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;

    // The handle to use; kInvalidSocket when the socket was not open (or was opening or closing) as
    // the use began.
    plat::SocketHandle Handle() const { return handle_; }
    // False once the socket has begun to close: a use that waits (a retried send) gives up then.
    bool StillOpen() const;

private:
    BaseSock& sock_;
    plat::SocketHandle handle_;
};

}  // namespace Network
