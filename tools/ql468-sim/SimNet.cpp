// The simulated device's socket helpers (see SimNet.h) over the platform layer's socket calls, so
// they build and run wherever the library does.
#include "ql468-sim/SimNet.h"

#include <algorithm>
#include <cstring>

#include "platform/Address.h"
#include "platform/SysError.h"

namespace sim {

namespace {

// Converts between host-order addresses, their text form and the platform's socket address bytes,
// and wraps a datagram socket in a move-only owner. Bind opens the handle and records the address
// the system really assigned; SendTo and Receive refuse to work without an open handle, and Close
// or the destructor releases it. Address bytes pass through the two conversion helpers here, so
// the rest of the code sees only host order. The port probe at the end uses the same socket class
// to try out ports.
void ToSockAddr(const Addr& a, uint8_t out[plat::kSockAddrIpv4Size]) {
    std::memset(out, 0, plat::kSockAddrIpv4Size);
    const uint16_t family = plat::kAddressFamilyIpv4;
    std::memcpy(out + plat::kSockAddrFamilyOffset, &family, sizeof family);
    out[plat::kSockAddrPortOffset] = static_cast<uint8_t>(a.port >> 8);
    out[plat::kSockAddrPortOffset + 1] = static_cast<uint8_t>(a.port);
    for (int i = 0; i < 4; ++i) out[plat::kSockAddrAddrOffset + i] = static_cast<uint8_t>(a.ip >> (24 - 8 * i));
}

// Joining the bytes by shifts, most significant first, works on a host of either byte order: port
// bytes 3A 99 give 0x3A99 = 15001. a.ip must start at 0, as its default does.
Addr FromSockAddr(const uint8_t in[plat::kSockAddrIpv4Size]) {
    Addr a;
    a.port = static_cast<uint16_t>((in[plat::kSockAddrPortOffset] << 8) | in[plat::kSockAddrPortOffset + 1]);
    for (int i = 0; i < 4; ++i) a.ip = (a.ip << 8) | in[plat::kSockAddrAddrOffset + i];
    return a;
}

// An IPv4 UDP payload is at most 65507 bytes (65535 less 20 for IP and 8 for UDP), so this leaves
// room to spare.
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
        // The limit of three digits keeps v below 1000. In "1234" the fourth digit is left over
        // and fails the test for a dot or for the end of the text. Leading zeros are read as
        // decimal, so "010" is 10.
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
    // Five digits reach 99999 at most, so v cannot overflow before the range check below.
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

// The source gives up its handle so that just one destructor closes it.
UdpSocket::UdpSocket(UdpSocket&& o) noexcept : handle_(o.handle_), local_(o.local_) {
    o.handle_ = plat::kInvalidSocket;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    // Without this test a self-move would close the socket and then lose the handle.
    if (this != &o) {
        Close();
        handle_ = o.handle_;
        local_ = o.local_;
        o.handle_ = plat::kInvalidSocket;
    }
    return *this;
}

// Can be called again on an open socket: the old one is closed first. A failure at any step goes
// through fail, which closes the handle, so a false result leaves the socket closed. error may be
// null.
bool UdpSocket::Bind(const Addr& addr, bool reuse, bool broadcast, std::string* error) {
    Close();
    auto fail = [&](const char* what, unsigned code) {
        if (error) *error = std::string(what) + " " + addr.ToString() + ": " + plat::ErrorText(code);
        Close();
        return false;
    };
    if (unsigned code = plat::UdpSocketCreate(handle_)) {
        // Reset so that the Close in fail does not act on whatever the failed call left in the
        // handle.
        handle_ = plat::kInvalidSocket;
        return fail("socket", code);
    }
    // Both options are set before the bind, as address reuse has to be in force when the system
    // checks the address.
    if (reuse)
        if (unsigned code = plat::SocketSetReuseAddr(handle_, true)) return fail("reuse address", code);
    if (broadcast)
        if (unsigned code = plat::SocketSetBroadcast(handle_, true)) return fail("broadcast", code);
    uint8_t sa[plat::kSockAddrIpv4Size];
    ToSockAddr(addr, sa);
    if (unsigned code = plat::SocketBind(handle_, sa)) return fail("bind", code);
    // Reads the address back because port 0 lets the system choose; Local then reports the real
    // port.
    if (unsigned code = plat::SocketLocalAddr(handle_, sa)) return fail("local address of", code);
    local_ = FromSockAddr(sa);
    return true;
}

bool UdpSocket::SetReceiveRoom(uint32_t bytes) const {
    return IsOpen() && plat::SocketSetRecvBufferSize(handle_, bytes) == 0;
}

// Can be repeated, since the handle is invalid afterwards. local_ keeps its last value.
void UdpSocket::Close() {
    if (handle_ != plat::kInvalidSocket) plat::SocketClose(handle_);
    handle_ = plat::kInvalidSocket;
}

bool UdpSocket::SendTo(const Addr& to, std::string_view bytes) const {
    if (!IsOpen()) return false;
    uint8_t sa[plat::kSockAddrIpv4Size];
    ToSockAddr(to, sa);
    return plat::SocketSendTo(handle_, bytes.data(), bytes.size(), sa) == 0;
}

std::optional<std::string> UdpSocket::Receive(Addr* from, bool* truncated) const {
    if (truncated) *truncated = false;
    if (!IsOpen()) return std::nullopt;
    // One buffer of the largest size per thread, and a datagram handed out at its own size: a fresh
    // 64 KiB buffer per datagram, kept with each recorded packet, made a busy stream cost more than
    // the datagrams themselves.
    thread_local std::string buf(kMaxDatagram, '\0');
    uint8_t sa[plat::kSockAddrIpv4Size] = {};
    size_t got = 0;
    const unsigned code = plat::SocketRecvFrom(handle_, buf.data(), buf.size(), got, sa);
    // Other errors, an empty queue among them, mean that there is no datagram; from is then left
    // untouched.
    if (code != 0 && !os::IsErrorMessageTooLong(code)) return std::nullopt;
    if (from) *from = FromSockAddr(sa);
    if (code != 0) {  // consumed and refused: an empty datagram marked as truncated
        if (truncated) *truncated = true;
        return std::string();
    }
    // The copy is needed because the next Receive on this thread, even of another socket,
    // overwrites buf. A datagram of zero length gives an empty string with truncated still false.
    return std::string(buf.data(), got);
}

// Lets the system pick a port as the base and then tries to bind every input port above it, up to
// 50 times. Base 40000 with 4 inputs tests 40002, 40004, 40006 and 40008. The test sockets close
// again at once, so nothing is reserved for the caller.
uint16_t FreeRtpBase(uint32_t inputs) {
    const uint32_t lo = *ParseIp("127.0.0.1");
    for (int attempt = 0; attempt < 50; ++attempt) {
        UdpSocket probe;
        std::string error;
        if (!probe.Bind({lo, 0}, false, false, &error)) continue;
        const uint32_t base = probe.Local().port;
        probe.Close();
        // Keeps the base out of the privileged ports and the highest input port within 16 bits, so
        // the cast below does not wrap.
        if (base < 1024 || base + 2 + 2 * inputs > 65535) continue;
        bool free = true;
        for (uint32_t i = 0; i < inputs && free; ++i) {
            UdpSocket s;
            // Reuse stays off, since with it a port already in use could look free.
            free = s.Bind({lo, static_cast<uint16_t>(base + 2 + 2 * i)}, false, false, &error);
        }
        if (free) return static_cast<uint16_t>(base);
    }
    return 0;
}

}  // namespace sim
