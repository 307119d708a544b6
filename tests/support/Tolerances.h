// How much slack the real-time tests allow for a host that falls behind its pace, in one place: the
// content is always checked exactly, only the share of blocks that may arrive too late varies with
// the build and the system the tests run on.
#pragma once

#include <cstdint>

namespace testsupport {

// The share of tuner blocks that may be silent where audio was due, because the host's service
// thread read them after their callback had passed. ThreadSanitizer slows the host many times; under
// Wine every socket call goes through the emulator's server process, and a loaded machine delays it
// further.
#if defined(__SANITIZE_THREAD__)
inline constexpr double kMaxLateAudioShare = 0.75;
#elif defined(_WIN32)
inline constexpr double kMaxLateAudioShare = 0.5;
#else
inline constexpr double kMaxLateAudioShare = 0.25;
#endif

// The callbacks that pass before the first block of audio is due, where a test checks every block
// from the start exactly. Under Wine the host's sockets come up slowly and the first packets of the
// later inputs may miss a short delay; the content checked stays the same.
#if defined(_WIN32)
inline constexpr uint32_t kAudioStartDelayBlocks = 5;
#else
inline constexpr uint32_t kAudioStartDelayBlocks = 3;
#endif

}  // namespace testsupport
