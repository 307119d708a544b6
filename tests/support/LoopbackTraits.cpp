// Probes of the loopback rules the tests rest on; each runs once per program and is then remembered.
#include "support/LoopbackTraits.h"

#include <chrono>
#include <string>

#include "support/UdpPeer.h"

namespace testsupport {

namespace {

bool ProbeAliasSource() {
    UdpPeer receiver;
    sim::UdpSocket sender;
    if (!receiver.Bind(Loopback()) || !sender.Bind(sim::Addr{0x7F000002u, 0}, false, false, nullptr)) return true;
    // Loopback delivery is immediate; the generous wait only covers a slow start.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!sender.SendTo(receiver.Local(), "probe")) continue;
        sim::Addr from;
        if (receiver.ReceiveWait(std::chrono::seconds(5), &from)) return from.ip == 0x7F000002u;
    }
    return true;  // no answer: assume the ordinary rule, so that the tests run and show the fault
}

bool ProbeForeignBind() {
    sim::UdpSocket s;
    return !s.Bind(sim::Addr{0xC0000201u, 0}, false, false, nullptr);
}

}  // namespace

bool LoopbackAliasesKeepTheirSource() {
    static const bool keeps = ProbeAliasSource();
    return keeps;
}

bool ForeignAddressBindFails() {
    static const bool fails = ProbeForeignBind();
    return fails;
}

bool SameLoopbackSender(const sim::Addr& a, const sim::Addr& b) {
    if (a.port != b.port) return false;
    return !LoopbackAliasesKeepTheirSource() || a.ip == b.ip;
}

}  // namespace testsupport
