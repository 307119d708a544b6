// The lossy UDP proxy: one thread that reads the proxy socket, decides each datagram's fate with the
// seeded generator and sends the survivors on when their release time has come.
#include "support/LossyUdpProxy.h"

#include <algorithm>

namespace testsupport {

// Two steps alternate on the proxy's thread: Receive records each datagram and has Schedule queue
// zero, one or two copies of it, and Flush sends the copies that are due. The queue, pending_, is
// sorted by release time and then by a running number, so its first entry is the next to go and
// equal times keep their queueing order. Tests read the records and change the impairments from
// their own thread under mutex_. target_ has no lock: it is written only while no proxy thread
// runs.
bool LossyUdpProxy::Start(const sim::Addr& listen, const sim::Addr& target, std::string* error) {
    Stop();
    if (!socket_.Bind(listen, false, false, error)) return false;
    target_ = target;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void LossyUdpProxy::Stop() {
    if (thread_.joinable()) {
        // The flag is set before the wake, so the woken thread finds it and leaves its loop. The
        // join precedes closing the socket, which the thread uses until it ends.
        stop_ = true;
        socket_.Wake();
        thread_.join();
    }
    socket_.Close();
}

sim::Addr LossyUdpProxy::Client() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_;
}

void LossyUdpProxy::SetImpairment(ProxyDir dir, const ProxyImpairment& impairment) {
    std::lock_guard<std::mutex> lock(mutex_);
    impairment_[static_cast<int>(dir)] = impairment;
}

std::vector<ProxyRecord> LossyUdpProxy::Arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
}

std::vector<ProxyRecord> LossyUdpProxy::Deliveries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
}

void LossyUdpProxy::ClearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    arrivals_.clear();
    deliveries_.clear();
}

bool LossyUdpProxy::WaitForRecords(const RecordsCondition& cond, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // A condition that already holds returns at once. cond must not call Arrivals, Deliveries or
    // another method that locks mutex_, as the thread would deadlock on itself.
    return recorded_.wait_for(lock, timeout, [&] { return cond(arrivals_, deliveries_); });
}

bool LossyUdpProxy::WaitDrained(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return recorded_.wait_for(lock, timeout, [&] { return pending_.empty(); });
}

bool LossyUdpProxy::Chance(double p) {
    // Probabilities of 0 and 1 draw nothing from the generator, so an impairment that is off does
    // not shift the seeded sequence.
    if (p <= 0.0) return false;
    if (p >= 1.0) return true;
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
}

void LossyUdpProxy::Run() {
    while (!stop_) {
        int timeoutMs = 50;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!pending_.empty()) {
                const auto due = std::get<0>(pending_.begin()->first);
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
                // An entry due in 3.7 ms gives a wait of 3, one due in 200 ms gives 50, and an
                // overdue one gives 0.
                timeoutMs = static_cast<int>(std::clamp<long long>(wait, 0, 50));
            }
        }
        if (socket_.WaitReadable(std::chrono::milliseconds(timeoutMs))) Receive();
        Flush(Clock::now());
    }
}

void LossyUdpProxy::Receive() {
    // Bounded: at most a burst of datagrams per wake-up, then the pending ones get their turn.
    for (int i = 0; i < 256; ++i) {
        sim::Addr from;
        std::optional<std::string> bytes = socket_.Receive(&from);
        if (!bytes) return;
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        ProxyDir dir = ProxyDir::ToTarget;
        if (from == target_) {
            dir = ProxyDir::ToClient;
        } else {
            client_ = from;
            haveClient_ = true;
        }
        // The record takes its copy before the next statement moves the bytes away.
        arrivals_.push_back({dir, now, *bytes});
        Schedule(dir, std::move(*bytes), now);
        recorded_.notify_all();
    }
}

// The caller holds mutex_, which guards the generator, the queue and lastRelease_.
void LossyUdpProxy::Schedule(ProxyDir dir, std::string bytes, Clock::time_point now) {
    const int d = static_cast<int>(dir);
    const ProxyImpairment& imp = impairment_[d];
    if (Chance(imp.drop)) return;
    const int copies = Chance(imp.duplicate) ? 2 : 1;
    Clock::time_point release = now;
    if (imp.maxDelayUs != 0)
        release += std::chrono::microseconds(std::uniform_int_distribution<uint32_t>(0, imp.maxDelayUs)(rng_));
    if (Chance(imp.reorder)) {
        // Held back outside the order of its direction: later datagrams pass it.
        release = now + std::chrono::milliseconds(imp.reorderHoldMs);
    } else {
        // A datagram never leaves before its predecessor in the same direction. If A is due at 900
        // us and B draws 150 us, B is raised to 900 and its higher number places it behind A.
        // Datagrams held for reordering skip this and leave lastRelease_ alone, so they delay
        // nobody.
        release = std::max(release, lastRelease_[d]);
        lastRelease_[d] = release;
    }
    pending_.emplace(std::make_tuple(release, seq_++), Pending{dir, bytes});
    if (copies == 2) {
        Clock::time_point late = release;
        // The hold counts from arrival, not from the first copy's release, so the second copy may
        // go first. A maximum below the minimum is raised to it: 20 and 10 give exactly 20 ms.
        if (imp.duplicateHoldMaxMs != 0)
            late = now + std::chrono::milliseconds(std::uniform_int_distribution<uint32_t>(
                             imp.duplicateHoldMinMs, std::max(imp.duplicateHoldMinMs, imp.duplicateHoldMaxMs))(rng_));
        pending_.emplace(std::make_tuple(late, seq_++), Pending{dir, std::move(bytes)});
    }
}

void LossyUdpProxy::Flush(Clock::time_point now) {
    for (;;) {
        Pending item;
        sim::Addr to;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pending_.empty() || std::get<0>(pending_.begin()->first) > now) return;
            item = std::move(pending_.begin()->second);
            pending_.erase(pending_.begin());
            if (item.dir == ProxyDir::ToClient && !haveClient_) continue;
            // The client is looked up at sending time, so a queued reply goes to whoever wrote
            // last.
            to = item.dir == ProxyDir::ToTarget ? target_ : client_;
            // Recorded before it is sent, so a test that has received the datagram finds it in
            // Deliveries.
            deliveries_.push_back({item.dir, Clock::now(), item.bytes});
        }
        recorded_.notify_all();
        socket_.SendTo(to, item.bytes);
    }
}

}  // namespace testsupport
