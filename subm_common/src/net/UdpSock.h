// Network::UdpSock, the UDP socket of the control protocol and the RTP audio: opened with a
// UdpSockInfo, it hands every received datagram to its receiver on the manager's service thread and
// sends either on the caller's thread or through a bounded queue drained by the service thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "log/ErrorState.h"
#include "net/BaseSock.h"
#include "net/INet.h"

namespace Network {

// One queued outgoing datagram: an owned or a shared packet (at most one of them) and its destination.
class UdpDatagram {
public:
    UdpDatagram() = default;
    UdpDatagram(std::unique_ptr<Packet> packet, const SockAddr& dest) : owned_(std::move(packet)), dest_(dest) {}
    UdpDatagram(std::shared_ptr<Packet> packet, const SockAddr& dest) : shared_(std::move(packet)), dest_(dest) {}
    UdpDatagram(UdpDatagram&&) noexcept = default;
    UdpDatagram& operator=(UdpDatagram&&) noexcept = default;
    UdpDatagram(const UdpDatagram&) = delete;
    UdpDatagram& operator=(const UdpDatagram&) = delete;

    void Clear() {
        owned_.reset();
        shared_.reset();
        dest_.Clear();
    }
    bool IsEmpty() const { return !owned_ && !shared_; }
    // The packet whose bytes are sent: the owned one, else the shared one; null when empty.
    Packet* GetPacket() const { return owned_ ? owned_.get() : shared_.get(); }
    const SockAddr& GetDest() const { return dest_; }

private:
    std::unique_ptr<Packet> owned_;
    std::shared_ptr<Packet> shared_;
    SockAddr dest_;
};

// A single-producer, single-consumer ring of datagrams. A ring of capacity n has n + 1 slots, so that
// full (the write index just behind the read index) and empty (equal indices) differ. Only the
// producer moves the write index and only the consumer the read index.
class UdpSendRing {
public:
    explicit UdpSendRing(size_t capacity = 0) { Init(capacity); }
    // Empties the ring and gives it room for capacity datagrams. Neither side may run meanwhile.
    void Init(size_t capacity);
    bool IsEmpty() const { return read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire); }
    // False, with the item not taken, when the ring is full.
    bool Push(UdpDatagram&& item);
    // The oldest datagram, or an empty one when the ring is empty.
    UdpDatagram Pop();
    size_t Next(size_t i) const { return i + 1 >= slots_.size() ? 0 : i + 1; }

private:
    std::vector<UdpDatagram> slots_;
    std::atomic<size_t> read_{0};
    std::atomic<size_t> write_{0};
};

class UdpSock : public IUdpSock, public BaseSock, public std::enable_shared_from_this<UdpSock> {
    struct Token {
        explicit Token() = default;
    };  // keeps the constructor to Create

public:
    // A new socket on the manager, made with one shared allocation; only managers call it.
    static std::shared_ptr<UdpSock> Create(INetManagerImpl& mgr);
    UdpSock(INetManagerImpl& mgr, Token);
    ~UdpSock() override;

    // IUdpSock
    INetManager* GetNetManager() override { return mgr_; }
    ErrInfo Open(const UdpSockInfo& info) override;
    void Close() override;
    ErrInfo SetSendAddr(const SockAddr& addr) override;
    ErrInfo Send(std::unique_ptr<Packet> packet, const SockAddr& dest) override;
    ErrInfo Send(std::shared_ptr<Packet> packet, const SockAddr& dest) override;
    ErrInfo Send(const void* data, size_t len, const SockAddr& dest) override;
    const UdpSockInfo& GetSettings() override { return settings_; }
    IUdpSock* GetImpl() override { return this; }

    // BaseSock
    std::shared_ptr<BaseSock> GetSharedPtr() override { return shared_from_this(); }
    uint32_t GetSockType() override { return SockType::Udp; }
    uint32_t GetEventMask() override;
    bool HandleSocketEvents(uint32_t events) override;
    bool HasPendingWrites() override;
    bool IsConnecting() override { return false; }
    uint32_t GetLoadWeight() override { return settings_.LoadWeight; }
    void OnError(ErrInfo err) override;
    void OnClose(ErrInfo err) override;

    // Sends on the caller's thread without the socket lock (a HandleUse keeps the handle open
    // meanwhile); retries a full send buffer until it takes the datagram or the socket closes.
    ErrInfo SendSync(const void* data, size_t len, const SockAddr& dest);
    ErrInfo SendAsync(UdpDatagram&& item);
    bool OnWriteEvent();
    ErrInfo& UpdateSendErrorState(ErrInfo& err, const SockAddr& dest);

private:
    // The destination of a send: dest when valid, else the settings' SendAddr. Also tells the mode.
    SockAddr Destination(const SockAddr& dest, bool& sync);
    // The settings' RetryOnWouldBlock, read under the settings lock (a send holds no socket lock).
    bool RetryOnWouldBlock();
    // Takes a socket whose Open failed before it had a handle out of its manager's service.
    void LeaveService();
    void ReadDatagrams(bool& result);

    UdpSockInfo settings_;
    std::mutex settingsMutex_;  // guards the settings that sends read, since they take no socket lock
    UdpDatagram current_;
    UdpSendRing queue_;
    std::mutex pushMutex_;  // serialises the producers of the send queue (and its Init)
    std::unique_ptr<ErrorState> sendErrState_;
    bool writable_ = true;
};

}  // namespace Network
