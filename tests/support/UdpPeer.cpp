// The UDP test peer (see UdpPeer.h). Waits use the poller's wake event for the socket's read
// readiness, which every receive re-arms, and its timer event for Wake, so the two stay apart.
#include "support/UdpPeer.h"

#include <algorithm>

namespace testsupport {

sim::Addr Loopback(uint16_t port) {
    return sim::Addr{0x7F000001u, port};
}

UdpPeer::UdpPeer() {
    poller_.Open();
}

UdpPeer::~UdpPeer() {
    Close();
}

bool UdpPeer::Bind(const sim::Addr& addr, bool reuse, bool broadcast, std::string* error) {
    if (!poller_.IsOpen()) {
        if (error) *error = "the readiness poller could not be opened";
        return false;
    }
    if (!socket_.Bind(addr, reuse, broadcast, error)) return false;
    if (poller_.Select(socket_.Handle(), plat::kNetRead) != 0) {
        if (error) *error = "the socket could not be selected on the poller";
        socket_.Close();
        return false;
    }
    return true;
}

void UdpPeer::Close() {
    socket_.Close();  // closing drops the socket's selection
}

bool UdpPeer::SendTo(const sim::Addr& to, const std::vector<uint8_t>& bytes) const {
    return socket_.SendTo(to, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool UdpPeer::WaitReadable(std::chrono::milliseconds timeout) const {
    unsigned err = 0;
    const auto ms = std::max<int64_t>(0, timeout.count());
    return poller_.Wait(static_cast<unsigned>(std::min<int64_t>(ms, 0x7FFFFFFF)), err) !=
           plat::Poller::WaitResult::Timeout;
}

std::optional<std::string> UdpPeer::ReceiveWait(std::chrono::milliseconds timeout, sim::Addr* from,
                                                bool* truncated) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The receive re-arms the read readiness before it looks, so a datagram that arrives after
        // it is reported to the wait below.
        if (auto d = socket_.Receive(from, truncated)) return d;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Only a wake ends the wait early; an interrupted wait is tried again until the deadline.
        unsigned err = 0;
        if (poller_.Wait(static_cast<unsigned>(left.count()), err) == plat::Poller::WaitResult::Timer)
            return std::nullopt;
    }
}

std::vector<std::string> UdpPeer::ReceiveUntilQuiet(std::chrono::milliseconds quiet, size_t limit) const {
    std::vector<std::string> out;
    while (out.size() < limit) {
        auto d = ReceiveWait(quiet);
        if (!d) break;
        out.push_back(std::move(*d));
    }
    return out;
}

void UdpPeer::Wake() {
    poller_.SignalTimer();
}

size_t UdpPeer::Drain() const {
    size_t n = 0;
    while (socket_.Receive(nullptr)) ++n;
    return n;
}

}  // namespace testsupport
