// The TCP test peers (see TcpPeer.h). Each peer has a poller of its own; the stream-socket calls
// re-arm the events they consume, so a wait wakes exactly when there is something new to try.
#include "support/TcpPeer.h"

#include <algorithm>
#include <cstring>

#include "platform/Address.h"
#include "platform/SysError.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Connections run over non-blocking loopback sockets with one pattern: try the call, and only if
// it would block wait on the poller, then try again. Each call fixes its deadline once, so all its
// waits share a single time-out. TcpListener wraps an accepted handle in a TcpPeer, which owns it
// and closes it unless Release gives it away. The helpers here build the raw socket address and
// turn a deadline into a poller wait.
void LoopbackAddr(uint16_t port, uint8_t out[plat::kSockAddrIpv4Size]) {
    std::memset(out, 0, plat::kSockAddrIpv4Size);
    const uint16_t family = plat::kAddressFamilyIpv4;
    std::memcpy(out + plat::kSockAddrFamilyOffset, &family, sizeof family);
    // The port goes in high byte first: 8080 is 0x1F90 and is stored as 0x1F, 0x90.
    out[plat::kSockAddrPortOffset] = static_cast<uint8_t>(port >> 8);
    out[plat::kSockAddrPortOffset + 1] = static_cast<uint8_t>(port);
    const uint8_t lo[4] = {127, 0, 0, 1};
    std::memcpy(out + plat::kSockAddrAddrOffset, lo, 4);
}

unsigned MsUntil(Clock::time_point deadline) {
    // Rounded up, so 0.4 ms left waits 1 ms; rounded down it would be 0 and the caller would spin
    // until the deadline. A deadline already past gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<unsigned>(std::clamp<int64_t>(left, 0, 0x7FFFFFFF));
}

// Waits on the poller until deadline; false when the time is up. An interrupted wait counts as an
// early return: the caller tries again and comes back here until the deadline.
bool WaitOn(plat::Poller& poller, Clock::time_point deadline) {
    // Tested before waiting, so that a stream of early wake-ups cannot carry a caller past its
    // deadline.
    if (Clock::now() >= deadline) return false;
    unsigned err = 0;
    return poller.Wait(MsUntil(deadline), err) != plat::Poller::WaitResult::Timeout;
}

}  // namespace

TcpPeer::TcpPeer() {
    poller_.Open();
}

TcpPeer::TcpPeer(plat::SocketHandle connected) : handle_(connected) {
    poller_.Open();
    Watch();
}

TcpPeer::~TcpPeer() {
    Close();
}

bool TcpPeer::Watch() {
    // The close is selected too: Windows reports the far side's orderly close as a close event and
    // not always as a read, so a wait for the end would otherwise miss it.
    return IsOpen() &&
           poller_.Select(handle_, plat::kNetRead | plat::kNetWrite | plat::kNetConnect | plat::kNetClose) == 0;
}

bool TcpPeer::WaitUntil(Clock::time_point deadline) {
    return WaitOn(poller_, deadline);
}

bool TcpPeer::Connect(uint16_t port, std::chrono::milliseconds timeout) {
    // A peer can be connected again: the old connection is dropped first.
    Close();
    if (plat::TcpSocketCreate(handle_) != 0) {
        handle_ = plat::kInvalidSocket;
        return false;
    }
    // The events are selected before the connection starts, so its outcome cannot come before
    // anyone watches for it.
    if (!Watch()) return false;
    uint8_t addr[plat::kSockAddrIpv4Size];
    LoopbackAddr(port, addr);
    const unsigned code = plat::SocketConnect(handle_, addr);
    if (code == 0) return true;
    if (!os::IsWouldBlock(code)) return false;
    const auto deadline = Clock::now() + timeout;
    while (WaitUntil(deadline)) {
        plat::NetEvents ev;
        if (poller_.TakeEvents(handle_, ev) != 0) return false;
        // Other selected events can end the wait as well. Only the connect event decides, and its
        // error code tells an accepted connection from a refused one.
        if (ev.bits & plat::kNetConnect) return ev.connectError == 0;
    }
    return false;
}

plat::SocketHandle TcpPeer::Release() {
    const plat::SocketHandle h = handle_;
    // Taken off this poller first, so that the new owner alone watches the socket. Clearing
    // handle_ then keeps the destructor from closing it.
    if (h != plat::kInvalidSocket) poller_.Deselect(h);
    handle_ = plat::kInvalidSocket;
    return h;
}

void TcpPeer::Close() {
    if (handle_ != plat::kInvalidSocket) plat::SocketClose(handle_);
    handle_ = plat::kInvalidSocket;
}

bool TcpPeer::SendAll(const void* data, size_t len, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t off = 0;
    while (off < len) {
        if (!IsOpen()) return false;
        size_t sent = 0;
        const unsigned code = plat::SocketSend(handle_, p + off, len - off, sent);
        if (code == 0) {
            // The system may take only part: of 10 bytes it may accept 4, and the next round
            // offers the remaining 6. A length of 0 succeeds without touching the socket.
            off += sent;
            continue;
        }
        // Only a call that would block leads to a wait; another error ends the send at once.
        if (!os::IsWouldBlock(code) || !WaitUntil(deadline)) return false;
    }
    return true;
}

bool TcpPeer::RecvAll(size_t n, std::vector<uint8_t>& out, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The buffer is sized for the full request and cut to what came at the end. If 6 of 10 bytes
    // arrive before the stream ends, out holds those 6 and the result is false.
    out.resize(n);
    size_t off = 0;
    while (off < n) {
        if (!IsOpen()) break;
        size_t got = 0;
        const unsigned code = plat::SocketRecv(handle_, out.data() + off, n - off, got);
        if (code == 0 && got == 0) break;  // the other end ended the stream
        if (code == 0) {
            off += got;
            continue;
        }
        if (!os::IsWouldBlock(code) || !WaitUntil(deadline)) break;
    }
    out.resize(off);
    return off == n;
}

std::string TcpPeer::Recv(size_t n, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> bytes;
    // The result is not needed: after a failure, bytes still holds what arrived.
    RecvAll(n, bytes, timeout);
    return std::string(bytes.begin(), bytes.end());
}

bool TcpPeer::SeesEnd(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    uint8_t buf[4096];
    while (IsOpen()) {
        size_t got = 0;
        const unsigned code = plat::SocketRecv(handle_, buf, sizeof buf, got);
        // Success with no bytes, into a buffer that has room, is how an orderly end of the stream
        // shows.
        if (code == 0 && got == 0) return true;
        if (code == 0) continue;
        if (!os::IsWouldBlock(code) || !WaitUntil(deadline)) return false;
    }
    return false;
}

TcpListener::TcpListener() {
    // A listener that fails to set up is left closed with port 0, so a test checks IsOpen after
    // construction.
    if (poller_.Open() != 0 || plat::TcpSocketCreate(handle_) != 0) {
        handle_ = plat::kInvalidSocket;
        return;
    }
    uint8_t addr[plat::kSockAddrIpv4Size];
    LoopbackAddr(0, addr);
    // Binding to port 0 lets the system choose. SocketLocalAddr then overwrites addr with the real
    // address, from which the port is read below, high byte first.
    if (plat::SocketBind(handle_, addr) != 0 || plat::SocketListen(handle_, 16) != 0 ||
        plat::SocketLocalAddr(handle_, addr) != 0 || poller_.Select(handle_, plat::kNetAccept) != 0) {
        Close();
        return;
    }
    port_ = static_cast<uint16_t>((addr[plat::kSockAddrPortOffset] << 8) | addr[plat::kSockAddrPortOffset + 1]);
}

TcpListener::~TcpListener() {
    Close();
}

void TcpListener::Close() {
    if (handle_ != plat::kInvalidSocket) plat::SocketClose(handle_);
    handle_ = plat::kInvalidSocket;
}

std::unique_ptr<TcpPeer> TcpListener::Accept(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (IsOpen()) {
        plat::SocketHandle h = plat::kInvalidSocket;
        uint8_t peer[plat::kSockAddrIpv4Size];
        // Trying before waiting picks up a connection that was queued before this call.
        const unsigned code = plat::SocketAccept(handle_, h, peer);
        if (code == 0) return std::make_unique<TcpPeer>(h);
        if (!os::IsWouldBlock(code) || !WaitOn(poller_, deadline)) return nullptr;
    }
    return nullptr;
}

}  // namespace testsupport
