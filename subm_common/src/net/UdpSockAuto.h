// Network::UdpSockAuto, a UDP socket that keeps trying to open itself after a failed Open, and its
// process-wide re-open worker. The RTP channels use it for their inputs and outputs when their
// settings ask for automatic re-opening.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ErrInfo.h"
#include "log/ErrorState.h"
#include "net/INet.h"

class IDebugLog;

namespace Network {

// A wrapper around an inner UDP socket made on its manager. Every operation goes to the inner
// socket while there is one. When Open fails, the object registers with the re-open worker, which
// tries again every interval (5000 ms) until an attempt succeeds, the object is closed or it is
// gone. Always owned through a shared pointer (Create).
class UdpSockAuto : public IUdpSock, public std::enable_shared_from_this<UdpSockAuto> {
public:
    // The process-wide re-open worker: one thread that walks the waiting sockets once per interval.
    // It holds weak references, so a waiting socket that its owner releases is destroyed normally
    // and its entry dropped at the next pass.
    class ReopenWorker {
    public:
        static constexpr std::chrono::milliseconds kDefaultInterval{5000};

        // The process's worker, created with its thread at first use and never destroyed (its
        // thread is never joined at exit).
        static ReopenWorker& Instance();

        // Reserves room for 500 entries and starts the thread.
        explicit ReopenWorker(std::chrono::milliseconds interval = kDefaultInterval);
        // Sets the stop flag, wakes and joins the thread, then clears the list.
        ~ReopenWorker();
        ReopenWorker(const ReopenWorker&) = delete;
        ReopenWorker& operator=(const ReopenWorker&) = delete;

        // Appends an entry (an object already listed is not listed twice). The worker is not woken;
        // the entry is handled at the next pass.
        void Add(std::weak_ptr<UdpSockAuto> sock);
        // The time between passes; tests use short ones. Takes effect after the current wait.
        void SetInterval(std::chrono::milliseconds interval);
        // Entries waiting, and passes completed since construction.
        size_t Size();
        uint64_t Passes();

    private:
        void Run();

        std::vector<std::weak_ptr<UdpSockAuto>> list_;
        std::mutex mutex_;  // guards the list, the stop flag, the interval and the pass count
        bool stop_ = false;
        std::chrono::milliseconds interval_;
        uint64_t passes_ = 0;
        std::condition_variable wake_;
        std::thread thread_;
    };

    // A new object on mgr, not open; the manager is not touched.
    static std::shared_ptr<IUdpSock> Create(INetManager& mgr);

    explicit UdpSockAuto(INetManager& mgr);
    // Close, then "Socket destroyed".
    ~UdpSockAuto() override;
    UdpSockAuto(const UdpSockAuto&) = delete;
    UdpSockAuto& operator=(const UdpSockAuto&) = delete;

    // IUdpSock
    INetManager* GetNetManager() override;
    ErrInfo Open(const UdpSockInfo& info) override;
    // Closes and releases the inner socket and cancels a scheduled re-open.
    void Close() override;
    ErrInfo SetSendAddr(const SockAddr& addr) override;
    ErrInfo Send(std::unique_ptr<Packet> packet, const SockAddr& dest) override;
    ErrInfo Send(std::shared_ptr<Packet> packet, const SockAddr& dest) override;
    ErrInfo Send(const void* data, size_t len, const SockAddr& dest) override;
    // The settings of the last Open (a re-open uses them), not those of the inner socket.
    const UdpSockInfo& GetSettings() override { return settings_; }
    IUdpSock* GetImpl() override;

    // One re-open attempt, run by the worker thread. True when the entry can go: the object is open
    // (now or already) or its re-open was cancelled by Close; false when the attempt failed.
    bool TryOpen();

private:
    std::shared_ptr<IUdpSock> Inner();
    std::wstring Prefix();
    void WriteLine(const std::wstring& line);
    ErrInfo NotOpenForSend();

    std::shared_ptr<IDebugLog> log_;
    INetManager* mgr_;
    bool logOn_ = false;
    uint32_t tag_;
    UdpSockInfo settings_;
    bool reopenRequested_ = false;
    std::unique_ptr<ErrorState> sendErrState_;
    std::unique_ptr<ErrorState> openErrState_;
    // Serialises Open, Close and the re-open attempts. The worker takes it inside its own mutex, so
    // it is never held while the worker's mutex is taken.
    std::mutex mutex_;
    // Guards the inner-socket reference, the prefix and the send address for the short moments they
    // are read or replaced; never held while a call goes to the inner socket.
    std::mutex stateMutex_;
    std::shared_ptr<IUdpSock> inner_;
    std::wstring prefix_;
};

}  // namespace Network
