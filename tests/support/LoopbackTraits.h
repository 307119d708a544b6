// What the system under the tests does with loopback addresses, probed once per test program through
// the platform layer. Linux and Windows keep a datagram's source address and refuse to bind an address
// no interface holds; an emulated Windows may not, and the tests that rest on these rules ask here and
// skip with the reason instead of failing for the emulator's sake.
#pragma once

#include "ql468-sim/SimNet.h"

namespace testsupport {

// A socket bound to 127.0.0.2 sends from 127.0.0.2 (not from 127.0.0.1): a receiver can tell two
// loopback hosts apart by IP address.
bool LoopbackAliasesKeepTheirSource();

// Binding a UDP socket to an address that no local interface holds (192.0.2.1) fails.
bool ForeignAddressBindFails();

// The reason a test gives when it skips for the want of LoopbackAliasesKeepTheirSource().
inline constexpr const char* kNoAliasSource =
    "this system sends every loopback datagram from 127.0.0.1, so a second loopback host cannot be told "
    "apart by its IP address";

// Two loopback addresses are the same sender: the ports are equal and, where the system keeps alias
// source addresses, the IP addresses too.
bool SameLoopbackSender(const sim::Addr& a, const sim::Addr& b);

}  // namespace testsupport
