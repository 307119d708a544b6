// A lossy UDP proxy on loopback for tests of the reliable connection: it forwards datagrams between a
// client and a target and, with a seeded generator, drops, duplicates, reorders and delays them. It
// records every datagram it reads and every one it sends on, so tests can check what was on the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/UdpPeer.h"

namespace testsupport {

// The two directions through the proxy.
enum class ProxyDir { ToTarget = 0, ToClient = 1 };

// What happens to the datagrams of one direction. Probabilities are from 0 to 1.
struct ProxyImpairment {
    double drop = 0.0;       // the datagram is not sent on
    double duplicate = 0.0;  // it is sent on twice
    // The second copy of a duplicated datagram is held back a random time in this range, outside the
    // order of its direction (0, 0: it follows the first at once).
    uint32_t duplicateHoldMinMs = 0;
    uint32_t duplicateHoldMaxMs = 0;
    double reorder = 0.0;  // it is held back for reorderHoldMs, so that later datagrams overtake it
    uint32_t reorderHoldMs = 5;
    uint32_t maxDelayUs = 0;  // every datagram waits 0..maxDelayUs, keeping its order with the others
};

// One datagram seen by the proxy.
struct ProxyRecord {
    ProxyDir dir = ProxyDir::ToTarget;
    std::chrono::steady_clock::time_point time;
    std::string bytes;
};

class LossyUdpProxy {
public:
    explicit LossyUdpProxy(uint32_t seed) : rng_(seed) {}
    ~LossyUdpProxy() { Stop(); }
    LossyUdpProxy(const LossyUdpProxy&) = delete;
    LossyUdpProxy& operator=(const LossyUdpProxy&) = delete;

    // Binds to listen (port 0: the system chooses) and starts forwarding: datagrams from the target go
    // to the client, datagrams from anyone else go to the target, and their sender becomes the client.
    bool Start(const sim::Addr& listen, const sim::Addr& target, std::string* error);
    void Stop();

    // The proxy's own address, which both sides send to.
    sim::Addr Address() const { return socket_.Local(); }
    sim::Addr Client() const;

    void SetImpairment(ProxyDir dir, const ProxyImpairment& impairment);

    // Every datagram read, in order of arrival, before any impairment.
    std::vector<ProxyRecord> Arrivals() const;
    // Every datagram sent on, in the order sent.
    std::vector<ProxyRecord> Deliveries() const;
    void ClearRecords();
    // Waits until cond holds for the records (arrivals, then deliveries), testing it again whenever a
    // datagram is read or sent on; false when timeout passes first. cond runs under the proxy's lock.
    using RecordsCondition =
        std::function<bool(const std::vector<ProxyRecord>& arrivals, const std::vector<ProxyRecord>& deliveries)>;
    bool WaitForRecords(const RecordsCondition& cond, std::chrono::milliseconds timeout) const;
    // Waits until every datagram read has been sent on or dropped; false when timeout passes first.
    bool WaitDrained(std::chrono::milliseconds timeout) const;

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        ProxyDir dir;
        std::string bytes;
    };

    void Run();
    void Receive();
    void Schedule(ProxyDir dir, std::string bytes, Clock::time_point now);
    void Flush(Clock::time_point now);
    bool Chance(double p);

    UdpPeer socket_;
    sim::Addr target_;
    std::thread thread_;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable recorded_;
    std::mt19937 rng_;
    ProxyImpairment impairment_[2];
    Clock::time_point lastRelease_[2];
    sim::Addr client_;
    bool haveClient_ = false;
    uint64_t seq_ = 0;
    std::map<std::tuple<Clock::time_point, uint64_t>, Pending> pending_;
    std::vector<ProxyRecord> arrivals_;
    std::vector<ProxyRecord> deliveries_;
};

}  // namespace testsupport
