// The UDP test peer seen from the network layer's tests: addresses as Network::SockAddr, bytes as
// vectors or text. Header-only, because only the test programs that link the network layer use it.
#pragma once

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "net/SockAddr.h"
#include "platform/Address.h"
#include "support/UdpPeer.h"

namespace testsupport {

inline Network::SockAddr ToSockAddr(const sim::Addr& a) {
    const std::string ip = a.IpText();
    return Network::SockAddr(std::wstring(ip.begin(), ip.end()).c_str(), a.port);
}

inline sim::Addr ToSimAddr(const Network::SockAddr& a) {
    const auto* bytes = static_cast<const uint8_t*>(a.GetSockaddr()) + plat::kSockAddrAddrOffset;
    return sim::Addr{(uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3],
                     a.GetPort()};
}

// A UDP test peer bound to host (127.0.0.1 unless given) on a system port from its construction;
// while it lives, nobody else can bind there. Receives wait at most the time-out given, 10 s unless
// said otherwise.
class NetUdpPeer : public UdpPeer {
public:
    static constexpr std::chrono::milliseconds kWait = std::chrono::seconds(10);

    explicit NetUdpPeer(const wchar_t* host = L"127.0.0.1") {
        Network::SockAddr at(host, 0);
        Bind(ToSimAddr(at));
    }

    Network::SockAddr Addr() const { return ToSockAddr(Local()); }
    bool Send(const Network::SockAddr& to, const std::vector<uint8_t>& bytes) const {
        return SendTo(ToSimAddr(to), bytes);
    }
    bool Send(const Network::SockAddr& to, const std::string& text) const { return SendTo(ToSimAddr(to), text); }
    bool Send(const Network::SockAddr& to, const Network::Packet& p) const {
        return SendTo(ToSimAddr(to), std::string_view(reinterpret_cast<const char*>(p.Data()), p.Size()));
    }

    // The next datagram; false when none came in time.
    bool Recv(std::vector<uint8_t>& out, std::chrono::milliseconds timeout, Network::SockAddr* from = nullptr) const {
        sim::Addr sender;
        auto d = ReceiveWait(timeout, &sender);
        if (!d) return false;
        out.assign(d->begin(), d->end());
        if (from) *from = ToSockAddr(sender);
        return true;
    }
    bool Recv(std::vector<uint8_t>& out, Network::SockAddr* from = nullptr) const { return Recv(out, kWait, from); }
    // The next datagram as text; empty when none came in time.
    std::string Recv() const { return ReceiveWait(kWait).value_or(std::string()); }
};

}  // namespace testsupport
