// The fake clock source behind testsupport::FakeClock: a process-lifetime object installed through
// the platform clock seam.
#include "support/FakeClock.h"

#include <deque>
#include <mutex>

#include "platform/Clock.h"

namespace testsupport {
namespace {

// Keeps both clocks and the script under one mutex, since tests change them while other threads
// may read them through the seam. The FakeClock methods lock mutex_ themselves and work on the
// fields directly, so a call of a locking method from there would deadlock.
class FakeSource final : public plat::IClockSource {
public:
    uint64_t MonotonicTicks() override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each read takes one scripted value and leaves it in ticks_: a script of 5, 9 reads as 5,
        // 9, 9.
        if (!script_.empty()) {
            ticks_ = script_.front();
            script_.pop_front();
        }
        return ticks_;
    }
    bool WallClock(plat::WallTime& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        out = wall_;
        return true;
    }

    // The object outlives each FakeClock, so the time and unread script of one test would
    // otherwise reach the next.
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        ticks_ = FakeClock::kStartTicks;
        wall_ = plat::WallTime{FakeClock::kStartWallSec, 0};
        script_.clear();
    }

    std::mutex mutex_;
    uint64_t ticks_ = FakeClock::kStartTicks;
    plat::WallTime wall_{FakeClock::kStartWallSec, 0};
    std::deque<uint64_t> script_;
};

// Never destroyed: threads may read it until the process ends.
FakeSource& Source() {
    static FakeSource* source = new FakeSource;
    return *source;
}

}  // namespace

FakeClock::FakeClock() {
    // Reset comes before the install, so that no reader gets the previous test's values.
    Source().Reset();
    plat::SetClockSource(&Source());
}

FakeClock::~FakeClock() {
    plat::SetClockSource(nullptr);
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
    FakeSource& s = Source();
    std::lock_guard<std::mutex> lock(s.mutex_);
    const int64_t ns = d.count();
    // Only whole ticks count: 250 ns adds 2 ticks, while the wall clock gets all 250 ns. A
    // negative step wraps as unsigned and so subtracts.
    s.ticks_ += static_cast<uint64_t>(ns / 100);
    int64_t totalNs = static_cast<int64_t>(s.wall_.nsec) + ns;
    int64_t carry = totalNs / 1'000'000'000;
    totalNs %= 1'000'000'000;
    // The remainder keeps the sign of the dividend: from 0 ns, a step of -1 ns gives carry 0 and
    // remainder -1, which becomes 999'999'999 with carry -1.
    if (totalNs < 0) {
        totalNs += 1'000'000'000;
        --carry;
    }
    s.wall_.sec += carry;
    s.wall_.nsec = static_cast<uint32_t>(totalNs);
}

uint64_t FakeClock::Ticks() const {
    // Reads ticks_ directly, so it uses up no scripted value.
    std::lock_guard<std::mutex> lock(Source().mutex_);
    return Source().ticks_;
}

void FakeClock::SetTicks(uint64_t ticks) {
    // Leaves the script in place: a scripted value still waiting replaces this one at the next
    // read.
    std::lock_guard<std::mutex> lock(Source().mutex_);
    Source().ticks_ = ticks;
}

void FakeClock::AdvanceTicks(uint64_t ticks) {
    std::lock_guard<std::mutex> lock(Source().mutex_);
    Source().ticks_ += ticks;
}

void FakeClock::ScriptTicks(std::vector<uint64_t> ticks) {
    std::lock_guard<std::mutex> lock(Source().mutex_);
    Source().script_.assign(ticks.begin(), ticks.end());
}

void FakeClock::SetWallTime(int64_t sec, uint32_t nsec) {
    std::lock_guard<std::mutex> lock(Source().mutex_);
    Source().wall_ = plat::WallTime{sec, nsec};
}

int64_t FakeClock::WallSec() const {
    std::lock_guard<std::mutex> lock(Source().mutex_);
    return Source().wall_.sec;
}

uint32_t FakeClock::WallNsec() const {
    std::lock_guard<std::mutex> lock(Source().mutex_);
    return Source().wall_.nsec;
}

}  // namespace testsupport
