// The UDP test peer: a loopback datagram socket of the platform layer with its own readiness poller,
// so that a test (or a peer's thread) waits for a datagram with a bounded time-out instead of polling
// in a sleep loop. Used by the socket, RTP, connection and device tests, the scripted device peer and
// the lossy proxy; it runs wherever the platform layer does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Poller.h"
#include "ql468-sim/SimNet.h"

namespace testsupport {

// 127.0.0.1 with the given port (0: the system picks).
sim::Addr Loopback(uint16_t port = 0);

class UdpPeer {
public:
    UdpPeer();
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    // Binds to addr, replacing an earlier socket; reuse and broadcast set those socket options. On
    // failure returns false and fills error (when given).
    bool Bind(const sim::Addr& addr = Loopback(), bool reuse = false, bool broadcast = false,
              std::string* error = nullptr);
    void Close();
    bool IsOpen() const { return socket_.IsOpen(); }
    const sim::Addr& Local() const { return socket_.Local(); }
    uint16_t Port() const { return socket_.Local().port; }
    plat::SocketHandle Handle() const { return socket_.Handle(); }

    bool SendTo(const sim::Addr& to, std::string_view bytes) const { return socket_.SendTo(to, bytes); }
    bool SendTo(const sim::Addr& to, const std::vector<uint8_t>& bytes) const;
    bool SendTo(uint16_t loopbackPort, std::string_view bytes) const { return SendTo(Loopback(loopbackPort), bytes); }

    // One datagram waiting now, or nothing. An oversized one comes back empty with truncated=true.
    std::optional<std::string> Receive(sim::Addr* from = nullptr, bool* truncated = nullptr) const {
        return socket_.Receive(from, truncated);
    }
    // The next datagram within timeout; nothing when the time-out passes or Wake ends the wait.
    std::optional<std::string> ReceiveWait(std::chrono::milliseconds timeout, sim::Addr* from = nullptr,
                                           bool* truncated = nullptr) const;
    // Every datagram that arrives until quiet passes without one (at most limit).
    std::vector<std::string> ReceiveUntilQuiet(std::chrono::milliseconds quiet, size_t limit = 100000) const;
    // Waits until a datagram may be waiting, Wake is called or timeout passes; true unless it timed out.
    bool WaitReadable(std::chrono::milliseconds timeout) const;
    // Ends the current (or the next) wait of another thread early. Several wakes count as one.
    void Wake();
    // Reads and discards every datagram waiting now; how many there were.
    size_t Drain() const;

private:
    sim::UdpSocket socket_;
    mutable plat::Poller poller_;
};

}  // namespace testsupport
