// A tiny hand-written host for the simulator's own tests: the UDP test peer, datagrams written by hand
// as JSON text plus the zero byte, replies read back with the simulator's datagram reader.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ql468-sim/SimJson.h"
#include "support/UdpPeer.h"

namespace simtest {

using namespace std::chrono_literals;

struct Received {
    std::string bytes;  // the whole datagram
    sim::Addr from;
    std::optional<sim::Datagram> msg;
    std::string Name() const { return msg ? msg->name : "?"; }
    std::string Text() const { return msg ? msg->text : "?"; }
};

class Client {
public:
    explicit Client(const std::string& ip = "127.0.0.1") {
        std::string err;
        ok_ = sock_.Bind(sim::Addr{*sim::ParseIp(ip), 0}, false, true, &err);
    }

    bool Ok() const { return ok_; }
    const sim::Addr& Local() const { return sock_.Local(); }

    bool SendRaw(const sim::Addr& to, const std::string& bytes) { return sock_.SendTo(to, bytes); }

    // Sends {members,"msg":name,"msg_id":id} and its zero byte.
    bool Send(const sim::Addr& to, const std::string& name, uint32_t id, const std::string& members = "") {
        std::string text = "{" + members + (members.empty() ? "" : ",") + "\"msg\":\"" + name +
                           "\",\"msg_id\":" + std::to_string(id) + "}";
        return SendRaw(to, text + std::string(1, '\0'));
    }

    bool Ack(const sim::Addr& to, uint32_t ackedId) {
        return Send(to, "ack", next_ack_id_++, "\"ack_msg_id\":" + std::to_string(ackedId));
    }

    std::optional<Received> Recv(std::chrono::milliseconds timeout = 2s) {
        Received r;
        auto bytes = sock_.ReceiveWait(timeout, &r.from);
        if (!bytes) return std::nullopt;
        r.bytes = *bytes;
        r.msg = sim::ParseDatagram(r.bytes);
        return r;
    }

    // Everything that arrives until `quiet` passes without a datagram (at most `limit` in all). With
    // ackAll, every non-ack message is acknowledged as it arrives, as a host would.
    std::vector<Received> Collect(std::chrono::milliseconds quiet, bool ackAll, size_t limit = 64) {
        std::vector<Received> out;
        while (out.size() < limit) {
            auto r = Recv(quiet);
            if (!r) break;
            if (ackAll && r->msg && r->msg->name != "ack") Ack(r->from, r->msg->msg_id);
            out.push_back(std::move(*r));
        }
        return out;
    }

private:
    testsupport::UdpPeer sock_;
    bool ok_ = false;
    uint32_t next_ack_id_ = 900000;
};

inline std::vector<std::string> Names(const std::vector<Received>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Name());
    return out;
}

}  // namespace simtest
