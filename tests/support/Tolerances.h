// How much slack the real-time tests allow, in one place: the content is always checked exactly, only
// the depth of the host's receive ring and the share of blocks that may arrive too late vary with the
// build and the system the tests run on.
#pragma once

#include <cstdint>

namespace testsupport {

// The receive ring the real-time tests give the host, in packets of 4 ms. The host's service thread
// drains one input's socket before it reads the next, and every packet that moves the stream on moves
// the read position with it: after a pause of the service thread (a loaded machine, or the device
// catching up with a burst), the first input's backlog is read first, and a block whose other inputs
// are still in their sockets is read before they arrive once the backlog exceeds the delay. A delay
// of 3 packets (12 ms) lost a block on every pause of a scheduler time slice; 20 packets (80 ms) is
// what a host on a busy machine uses, and costs nothing but latency.
inline constexpr uint32_t kHostRtpBufDelay = 20;
inline constexpr uint32_t kHostRtpBufSize = 2 * kHostRtpBufDelay;

// The share of tuner blocks that may be silent where audio was due, because the host's service
// thread read them after their block had been played. With the ring above a block comes late only
// when the host stalls for longer than 80 ms. Measured on two cores (taskset -c 0,1, CTest -j2) while
// the other six were busy with parallel builds: debug and release 0 late blocks of about 1,300 per run
// in 13 runs, AddressSanitizer 0 of 1,615 in 5 runs, ThreadSanitizer 0 of 2,800 in 9 runs, Wine 1 of
// 80 in the end-to-end test, at the start, where the later inputs' first packets came late. Under
// ThreadSanitizer and Wine a single slow start may cost a block or two of a short test.
#if defined(__SANITIZE_THREAD__) || defined(_WIN32)
inline constexpr double kMaxLateAudioShare = 0.05;
#else
inline constexpr double kMaxLateAudioShare = 0.02;
#endif

}  // namespace testsupport
