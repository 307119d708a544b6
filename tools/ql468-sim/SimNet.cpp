// POSIX implementation of the simulated device's socket helpers (see SimNet.h).
// Test-support code, so it may call the system directly.
#include "ql468-sim/SimNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

sockaddr_in ToSockaddr(const Addr& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a.ip);
    sa.sin_port = htons(a.port);
    return sa;
}

constexpr size_t kMaxDatagram = 65536;

}  // namespace

std::string Addr::IpText() const {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) +
           "." + std::to_string(ip & 0xFF);
}

std::string Addr::ToString() const {
    return IpText() + ":" + std::to_string(port);
}

std::optional<uint32_t> ParseIp(std::string_view text) {
    uint32_t ip = 0;
    int parts = 0;
    size_t p = 0;
    while (parts < 4) {
        size_t digits = 0;
        uint32_t v = 0;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9' && digits < 3) {
            v = v * 10 + static_cast<uint32_t>(text[p] - '0');
            ++p;
            ++digits;
        }
        if (digits == 0 || v > 255) return std::nullopt;
        ip = (ip << 8) | v;
        ++parts;
        if (parts < 4) {
            if (p >= text.size() || text[p] != '.') return std::nullopt;
            ++p;
        }
    }
    if (p != text.size()) return std::nullopt;
    return ip;
}

std::optional<Addr> ParseAddr(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = ParseIp(text.substr(0, colon));
    std::string_view port = text.substr(colon + 1);
    if (!ip || port.empty() || port.size() > 5) return std::nullopt;
    uint32_t v = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v == 0 || v > 65535) return std::nullopt;
    return Addr{*ip, static_cast<uint16_t>(v)};
}

UdpSocket::~UdpSocket() {
    Close();
}

UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_), local_(o.local_) {
    o.fd_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
        Close();
        fd_ = o.fd_;
        local_ = o.local_;
        o.fd_ = -1;
    }
    return *this;
}

bool UdpSocket::Bind(const Addr& addr, bool reuse, bool broadcast, std::string* error) {
    Close();
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + " " + addr.ToString() + ": " + std::strerror(errno);
        Close();
        return false;
    };
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return fail("socket");
    int one = 1;
    if (reuse && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("SO_REUSEADDR");
    if (broadcast && ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return fail("SO_BROADCAST");
    sockaddr_in sa = ToSockaddr(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail("getsockname");
    local_ = Addr{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
    return true;
}

void UdpSocket::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool UdpSocket::SendTo(const Addr& to, std::string_view bytes) const {
    if (fd_ < 0) return false;
    sockaddr_in sa = ToSockaddr(to);
    ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n == static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> UdpSocket::Receive(Addr* from, bool* truncated) const {
    if (fd_ < 0) return std::nullopt;
    std::string buf(kMaxDatagram, '\0');
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return std::nullopt;
    if (truncated) *truncated = static_cast<size_t>(n) > buf.size();
    buf.resize(std::min(static_cast<size_t>(n), buf.size()));
    if (from) *from = Addr{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
    return buf;
}

std::optional<std::string> UdpSocket::ReceiveWait(std::chrono::milliseconds timeout, Addr* from) const {
    if (fd_ < 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto d = Receive(from)) return d;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
}

WakePipe::WakePipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

WakePipe::~WakePipe() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

void WakePipe::Wake() const {
    if (fds_[1] < 0) return;
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &c, 1);  // a full pipe already means "wake"
}

void WakePipe::Drain() const {
    char buf[64];
    while (fds_[0] >= 0 && ::read(fds_[0], buf, sizeof buf) > 0) {
    }
}

uint16_t FreeRtpBase(uint32_t inputs) {
    const uint32_t lo = *ParseIp("127.0.0.1");
    for (int attempt = 0; attempt < 50; ++attempt) {
        UdpSocket probe;
        std::string error;
        if (!probe.Bind({lo, 0}, false, false, &error)) continue;
        const uint32_t base = probe.Local().port;
        probe.Close();
        if (base < 1024 || base + 2 + 2 * inputs > 65535) continue;
        bool free = true;
        for (uint32_t i = 0; i < inputs && free; ++i) {
            UdpSocket s;
            free = s.Bind({lo, static_cast<uint16_t>(base + 2 + 2 * i)}, false, false, &error);
        }
        if (free) return static_cast<uint16_t>(base);
    }
    return 0;
}

}  // namespace sim
