// Clock source and clock target interfaces of the audio layer. A source calls each of its targets
// once per tick with its stream position and clock rate; the RTP manager, the RTP audio manager and
// the device are written against these two interfaces only.
#pragma once

#include <cstdint>

#include "core/ErrInfo.h"

namespace Network {

class ISyncTarget;

// A clock that keeps an ordered set of targets (not owned) and calls them on every tick. Adding a
// target twice registers it once.
class ISyncSource {
public:
    virtual ~ISyncSource() {}
    virtual void AddTarget(ISyncTarget* target) = 0;
    // Removes a registered target; a target that is not registered gives the text error
    // "Sync target not found" and leaves the set unchanged.
    virtual ErrInfo DelTarget(ISyncTarget* target) = 0;
};

// A listener of a clock. OnSync runs on the source's clocking thread and holds up the next tick
// until it returns. syncPos is the stream position in units of 1/syncFreq second; a negative value
// means the source has lost its sync and the position is not valid (the target does no work then).
class ISyncTarget {
public:
    virtual ~ISyncTarget() {}
    virtual void OnSync(ISyncSource* source, int64_t syncPos, uint32_t syncFreq) = 0;
};

}  // namespace Network
