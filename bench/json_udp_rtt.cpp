// Request/reply round trip between two reliable JSON connections on loopback (request, its ack, the
// reply as its own acknowledged message), measured beside a bare UDP ping-pong of two blocking
// sockets in the same run, and beside two plain endpoints echoing from their service threads, which
// shows what the socket layer's threads cost on their own. The three run in rounds, each round in
// another order, the reference's echo thread at the priority of the endpoints' service threads; the
// summary gives each one's median time with its spread and the median of the per-round ratios to the
// bare ping-pong. Every side runs the same way: the device side's threads on one CPU, the host
// side's (the benchmark thread among them) on another, every thread that waits for a datagram or a
// wake-up at the service threads' priority. Where the process is granted the service threads'
// time-critical priority, the connection also runs in the same rounds with every thread's request for
// it refused (the right to raise priority given up for the run), and the summary gives the median of the per-round ratios of the two.
// "--rounds=N" sets the number of rounds (default 7), "--cpus=A,B" the two CPUs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchUdp.h"
#include "Interleaved.h"
#include "msg/JsonMsgAsioDriver.h"
#include "msg/JsonUdpConnect.h"
#include "net/INet.h"

using namespace Network;

namespace {

// The device side: answers every "get_fm_freq" with an "fm_freq".
class Responder : public IJsonUdpReceiver {
public:
    JsonUdpConnect* conn = nullptr;
    const char* worker = "device connection's worker";  // its name in the scheduling notes
    void OnSent(IJsonUdpManager*, const std::shared_ptr<JsonMsg>&) override {}
    void OnReceived(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) override {
        benchpair::NoteSchedulingOnce(noted_, worker);
        if (msg->msg_type != L"get_fm_freq") return;
        auto reply = std::make_shared<JsonMsgFmFreq>();
        reply->freq = {100500, 100500};
        ErrInfo err = conn->Send(reply, from);
        err.SetChecked();
    }
    void OnError(IJsonUdpManager*, ErrInfo err) override { err.SetChecked(); }

private:
    std::atomic<bool> noted_{false};
};

// The host side: counts replies and errors; the benchmark thread waits on it.
class Requester : public IJsonUdpReceiver {
public:
    void OnSent(IJsonUdpManager*, const std::shared_ptr<JsonMsg>&) override {}
    void OnReceived(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg, const SockAddr&) override {
        if (msg->msg_type != L"fm_freq") return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++replies_;
        }
        cond_.notify_one();
    }
    void OnError(IJsonUdpManager*, ErrInfo err) override {
        err.SetChecked();
        std::lock_guard<std::mutex> lock(mutex_);
        ++errors_;
    }
    // Waits for reply number n; false after a generous time-out.
    bool WaitReply(uint64_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(5), [&] { return replies_ >= n; });
    }
    uint64_t Errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t replies_ = 0;
    uint64_t errors_ = 0;
};

// The connection's round trip. With `normalScheduling` the benchmark thread gives up its right to
// raise priority before it starts both sides' threads, which inherit that, and takes it back
// afterwards: every thread of the run then asks for time-critical priority and is refused, as in an
// unprivileged process, while the runs beside it in the same process are granted it.
void RoundTripJsonUdpConnect(benchmark::State& state, bool normalScheduling) {
    struct RightGivenUp {
        const bool active;
        explicit RightGivenUp(bool give) : active(give && plat::SetPriorityRight(false) == 0) {}
        ~RightGivenUp() {
            if (active) plat::SetPriorityRight(true);
        }
    } right(normalScheduling);
    if (normalScheduling && !right.active) {
        state.SkipWithError("the right to raise priority could not be given up");
        return;
    }
    // Each side's threads start on that side's CPU (Placement).
    const benchpair::Placement& placement = benchpair::Placement::Get();
    placement.Device();
    std::unique_ptr<INetManager> deviceMgr(CreateNetManager(L"bench-device", true, 1));
    Requester requester;
    Responder responder;
    auto device = JsonUdpConnect::Create(ComponentInfo(L"BenchDevice"), *deviceMgr);
    responder.conn = device.get();
    if (normalScheduling) responder.worker = "device connection's worker, normal-scheduling runs";
    JsonUdpConnectInfo info;
    info.MsgFactory = &g_AsioDriverJsonMsgFactory;
    info.LocalAddr = SockAddr(L"127.0.0.1", 0);
    info.Receiver = &responder;
    ErrInfo err = device->Init(info);
    if (err.IsOk()) err = device->Start();

    placement.Host();
    std::unique_ptr<INetManager> hostMgr(CreateNetManager(L"bench-host", true, 1));
    auto host = JsonUdpConnect::Create(ComponentInfo(L"BenchHost"), *hostMgr);
    info.Receiver = &requester;
    info.DefaultSendAddr = SockAddr(L"127.0.0.1", device->GetLocalAddr().GetPort());
    if (err.IsOk()) err = host->Init(info);
    if (err.IsOk()) err = host->Start();
    if (!err.IsOk()) {
        state.SkipWithError("connections could not start");
        err.SetChecked();
        return;
    }

    uint64_t n = 0;
    {
        const benchpair::SenderPriority sender(normalScheduling ? "benchmark (sending) thread, normal-scheduling runs"
                                                                : "benchmark (sending) thread");
        for (auto _ : state) {
            ErrInfo sendErr = host->Send(std::make_shared<JsonMsgGetFmFreq>(), SockAddr());
            sendErr.SetChecked();
            if (!requester.WaitReply(++n)) {
                state.SkipWithError("no reply");
                break;
            }
        }
    }
    if (requester.Errors() != 0) state.SkipWithError("errors on the connection");
    host->Stop();
    device->Stop();
    host.reset();
    device.reset();
    hostMgr->Stop();
    deviceMgr->Stop();
}

void BM_RoundTrip_JsonUdpConnect(benchmark::State& state) {
    RoundTripJsonUdpConnect(state, false);
}

void BM_RoundTrip_JsonUdpConnect_NormalScheduling(benchmark::State& state) {
    RoundTripJsonUdpConnect(state, true);
}

// Whether this process can run the connection both ways: its threads are granted time-critical priority,
// and a thread that gave up the right starts threads that are refused it. Empty when it can, otherwise
// why not.
std::string WhyNoSchedulingComparison() {
    if (!benchpair::ReceiversAreTimeCritical()) return "the process has no time-critical priority to give up";
    std::string why;
    std::thread([&why] {
        if (plat::SetPriorityRight(false) != 0)
            why = "the right to raise priority cannot be given up on this system";
        else if (benchpair::ReceiversAreTimeCritical())
            why = "the process's limits grant time-critical priority without the right";
    }).join();
    return why;
}

// The plain endpoints alone: the device side answers straight from its socket's service thread, the
// host side wakes the benchmark thread from its own. Shows what the two service threads cost.
class PlainEcho : public IJsonUdpReceiver {
public:
    JsonUdpManager* endpoint = nullptr;
    void OnSent(IJsonUdpManager*, const std::shared_ptr<JsonMsg>&) override {}
    void OnReceived(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) override {
        static std::atomic<bool> noted{false};
        benchpair::NoteSchedulingOnce(noted, "device endpoint's service thread");
        ErrInfo err = endpoint->SendDirect(msg, from);
        err.SetChecked();
    }
    void OnError(IJsonUdpManager*, ErrInfo err) override { err.SetChecked(); }
};

class PlainWaiter : public IJsonUdpReceiver {
public:
    void OnSent(IJsonUdpManager*, const std::shared_ptr<JsonMsg>&) override {}
    void OnReceived(IJsonUdpManager*, const std::shared_ptr<JsonMsg>&, const SockAddr&) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++replies_;
        }
        cond_.notify_one();
    }
    void OnError(IJsonUdpManager*, ErrInfo err) override { err.SetChecked(); }
    bool WaitReply(uint64_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(5), [&] { return replies_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t replies_ = 0;
};

void BM_RoundTrip_PlainEndpoint(benchmark::State& state) {
    const benchpair::Placement& placement = benchpair::Placement::Get();
    placement.Device();
    std::unique_ptr<INetManager> deviceMgr(CreateNetManager(L"bench-device", true, 1));
    PlainEcho echo;
    PlainWaiter waiter;
    auto device = JsonUdpManager::Create(ComponentInfo(L"BenchDevice"), *deviceMgr);
    echo.endpoint = device.get();
    JsonUdpManagerInfo info;
    info.LocalAddr = SockAddr(L"127.0.0.1", 0);
    info.Receiver = &echo;
    ErrInfo err = device->Init(info);
    if (err.IsOk()) err = device->Start();

    placement.Host();
    std::unique_ptr<INetManager> hostMgr(CreateNetManager(L"bench-host", true, 1));
    auto host = JsonUdpManager::Create(ComponentInfo(L"BenchHost"), *hostMgr);
    info.Receiver = &waiter;
    info.DefaultSendAddr = SockAddr(L"127.0.0.1", device->GetLocalAddr().GetPort());
    if (err.IsOk()) err = host->Init(info);
    if (err.IsOk()) err = host->Start();
    if (!err.IsOk()) {
        state.SkipWithError("endpoints could not start");
        err.SetChecked();
        return;
    }
    auto ping = std::make_shared<JsonMsgPing>();
    uint64_t n = 0;
    {
        const benchpair::SenderPriority sender;
        for (auto _ : state) {
            ErrInfo sendErr = host->SendDirect(ping, SockAddr());
            sendErr.SetChecked();
            if (!waiter.WaitReply(++n)) {
                state.SkipWithError("no reply");
                break;
            }
        }
    }
    host->Stop();
    device->Stop();
    host.reset();
    device.reset();
    hostMgr->Stop();
    deviceMgr->Stop();
}

// The reference: one blocking socket echoes every datagram back to a second blocking socket.
void BM_RoundTrip_BareUdp(benchmark::State& state) {
    benchudp::Socket echoSock, client;
    if (!echoSock.Open() || !client.Open()) {
        state.SkipWithError("sockets could not be made");
        return;
    }
    const benchpair::Placement& placement = benchpair::Placement::Get();
    placement.Device();
    std::thread echo([&echoSock] {
        benchpair::ReceiverPriority();  // as the endpoints' service threads do
        static std::atomic<bool> noted{false};
        benchpair::NoteSchedulingOnce(noted, "bare echo thread");
        char buf[2048];
        for (;;) {
            uint8_t from[plat::kSockAddrIpv4Size];
            const long n = echoSock.Receive(buf, sizeof(buf), &from);
            if (n <= 0 || (n == 1 && buf[0] == 'q')) return;
            echoSock.SendTo(buf, static_cast<size_t>(n), from);
        }
    });
    placement.Host();
    // A request datagram of the size the connection sends.
    const std::string request = std::string("{\"msg\":\"get_fm_freq\",\"msg_id\":12345}") + '\0';
    char buf[2048];
    {
        const benchpair::SenderPriority sender;
        for (auto _ : state) {
            client.SendTo(request.data(), request.size(), echoSock.Port());
            if (client.Receive(buf, sizeof(buf)) <= 0) {
                state.SkipWithError("receive failed");
                break;
            }
        }
    }
    client.SendTo("q", 1, echoSock.Port());
    echo.join();
}

BENCHMARK(BM_RoundTrip_JsonUdpConnect)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3);
BENCHMARK(BM_RoundTrip_JsonUdpConnect_NormalScheduling)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.3);
BENCHMARK(BM_RoundTrip_PlainEndpoint)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3);
BENCHMARK(BM_RoundTrip_BareUdp)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3);

}  // namespace

int main(int argc, char** argv) {
    const int rounds = benchpair::TakeRounds(argc, argv, 7);
    benchpair::Placement::Get().Take(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchpair::Collector collector;
    const std::string connect = "BM_RoundTrip_JsonUdpConnect", plain = "BM_RoundTrip_PlainEndpoint",
                      bare = "BM_RoundTrip_BareUdp", normal = "BM_RoundTrip_JsonUdpConnect_NormalScheduling";
    // Where the process has time-critical priority, the connection also runs with it given up, in the
    // same rounds, so that both schedulings are compared side by side.
    const std::string noComparison = WhyNoSchedulingComparison();
    std::vector<std::string> names = {bare, connect, plain};
    if (noComparison.empty()) names.insert(names.begin() + 2, normal);
    benchpair::RunRounds(collector, names, rounds);
    benchmark::Shutdown();
    benchpair::Placement::Get().Print();
    benchpair::PrintPriority();
    const benchpair::Spread b = benchpair::TimesOf(collector, bare);
    if (b.Valid()) std::printf("Round trip, bare UDP: median %.1f us (%.1f to %.1f)\n", b.median, b.low, b.high);
    const struct {
        const std::string& name;
        const char* what;
        const char* target;
    } sides[] = {{connect, "connection", " (target: within 4x)"},
                 {plain, "plain endpoints (socket service threads only)", ""}};
    for (const auto& side : sides) {
        const benchpair::Spread t = benchpair::TimesOf(collector, side.name);
        const benchpair::Spread r = benchpair::RatioOf(collector, side.name, bare);
        if (!t.Valid() || !r.Valid()) continue;
        std::printf(
            "Round trip, %s: median %.1f us (%.1f to %.1f); ratio to bare UDP, median of %d rounds: %.2fx "
            "(%.2f to %.2f)%s\n",
            side.what, t.median, t.low, t.high, rounds, r.median, r.low, r.high, side.target);
    }
    const benchpair::Spread n = benchpair::TimesOf(collector, normal);
    const benchpair::Spread rn = benchpair::RatioOf(collector, connect, normal);
    if (!noComparison.empty()) {
        std::printf("Round trip, connection, time-critical against normal scheduling: not compared (%s)\n",
                    noComparison.c_str());
    } else if (n.Valid() && rn.Valid()) {
        std::printf("Round trip, connection with normal scheduling (every thread's time-critical request refused): "
                    "median %.1f us (%.1f to %.1f)\n",
                    n.median, n.low, n.high);
        std::printf(
            "Round trip, connection, time-critical against normal scheduling, median of %d per-round ratios: %.2fx "
            "(%.2f to %.2f) (target: at most 1)\n",
            rounds, rn.median, rn.low, rn.high);
    }
    return 0;
}
