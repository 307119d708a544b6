// The TCP test peers: a loopback listener and the far end of a connection, made of the platform
// layer's stream-socket calls and waiting on its readiness poller with a bounded time-out. Used by
// the tests of the TCP and listening sockets; they run wherever the platform layer does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Poller.h"
#include "platform/TcpSocket.h"

namespace testsupport {

// One end of a loopback TCP connection. Every wait ends after `timeout` at the latest.
class TcpPeer {
public:
    static constexpr std::chrono::milliseconds kWait = std::chrono::seconds(10);

    TcpPeer();
    // Takes an open, connected handle (for example one that TcpListener::Accept made).
    explicit TcpPeer(plat::SocketHandle connected);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    // Connects to 127.0.0.1:port and waits for the outcome; false when refused or timed out.
    bool Connect(uint16_t port, std::chrono::milliseconds timeout = kWait);
    bool IsOpen() const { return handle_ != plat::kInvalidSocket; }
    plat::SocketHandle Handle() const { return handle_; }
    // Gives the handle away (to the socket class under test); the peer is then closed.
    plat::SocketHandle Release();
    // Closes the connection (the other end sees the end of the stream).
    void Close();

    // Sends every byte, waiting while the system's buffer is full; false on an error or time-out.
    bool SendAll(const void* data, size_t len, std::chrono::milliseconds timeout = kWait);
    bool SendAll(const std::vector<uint8_t>& bytes, std::chrono::milliseconds timeout = kWait) {
        return SendAll(bytes.data(), bytes.size(), timeout);
    }
    bool SendAll(const std::string& text, std::chrono::milliseconds timeout = kWait) {
        return SendAll(text.data(), text.size(), timeout);
    }
    // Exactly n bytes; false (with what came before in out) on the end of the stream, an error or
    // time-out.
    bool RecvAll(size_t n, std::vector<uint8_t>& out, std::chrono::milliseconds timeout = kWait);
    // Up to n bytes as text: what came before the end of the stream, an error or the time-out.
    std::string Recv(size_t n, std::chrono::milliseconds timeout = kWait);
    // True when the other end ends the stream within the time-out (bytes still arriving are read and
    // dropped); false on time-out or a connection error.
    bool SeesEnd(std::chrono::milliseconds timeout = kWait);

private:
    bool Watch();
    // Waits until deadline for one of the selected events; false when the time is up.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);

    plat::SocketHandle handle_ = plat::kInvalidSocket;
    plat::Poller poller_;
};

// A listening socket on 127.0.0.1 on a system port.
class TcpListener {
public:
    TcpListener();
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    bool IsOpen() const { return handle_ != plat::kInvalidSocket; }
    uint16_t Port() const { return port_; }
    // The next connection within the time-out; nullptr when none came.
    std::unique_ptr<TcpPeer> Accept(std::chrono::milliseconds timeout = TcpPeer::kWait);
    void Close();

private:
    plat::SocketHandle handle_ = plat::kInvalidSocket;
    uint16_t port_ = 0;
    plat::Poller poller_;
};

}  // namespace testsupport
