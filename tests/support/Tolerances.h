// How much slack the real-time tests allow, in one place: the content is always checked exactly, only
// the depth of the host's receive ring and the share of blocks that may arrive too late vary with the
// build and the system the tests run on.
#pragma once

#include <cstdint>

namespace testsupport {

// The receive ring the real-time tests give the host, in packets of 4 ms. Every packet that moves the
// stream on moves the read position with it, so a block is read once its first input's packet is the
// delay old: an input whose packet of that block arrives later still (the sender paused between the
// inputs' packets of one block) is silent there. A delay of 3 packets (12 ms) lost a block on every
// pause of a scheduler time slice; 20 packets (80 ms) is what a host on a busy machine uses, and costs
// nothing but latency.
inline constexpr uint32_t kHostRtpBufDelay = 20;
inline constexpr uint32_t kHostRtpBufSize = 2 * kHostRtpBufDelay;

// The share of tuner blocks that may be silent where audio was due, because the host's service
// thread read them after their block had been played. With the ring above a block comes late only
// when the host stalls for longer than 80 ms. Measured on two cores (taskset -c 0,1 and the like,
// CTest -j2) while the other six were kept busy by parallel builds (load 10 to 35), in tuner blocks
// that came late: debug 0 of 4,199 (13 runs), release 0 of 1,615 (5 runs), AddressSanitizer 0 of
// 1,615 (5 runs), ThreadSanitizer 0 of about 4,400 (14 runs), Wine 0 in the device tests (4 runs) and
// 1 of 80 in the end-to-end test, the first block of a later input at the start. With the earlier
// 12 ms ring the same debug runs lost up to 3.5% of a test's blocks. Under ThreadSanitizer and Wine a
// slow start may cost a block or two of a short test.
#if defined(__SANITIZE_THREAD__) || defined(_WIN32)
inline constexpr double kMaxLateAudioShare = 0.05;
#else
inline constexpr double kMaxLateAudioShare = 0.02;
#endif

}  // namespace testsupport
