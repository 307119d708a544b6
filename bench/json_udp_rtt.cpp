// Request/reply round trip between two reliable JSON connections on loopback (request, its ack, the
// reply as its own acknowledged message), measured beside a bare UDP ping-pong of two blocking
// sockets in the same run, and beside two plain endpoints echoing from their service threads, which
// shows what the socket layer's threads cost on their own. Ratios of the medians are printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "msg/JsonMsgAsioDriver.h"
#include "msg/JsonUdpConnect.h"
#include "net/INet.h"

using namespace Network;

namespace {

// The device side: answers every "get_fm_freq" with an "fm_freq".
class Responder : public IJsonUdpReceiver {
public:
    JsonUdpConnect* conn = nullptr;
    void OnSent(IJsonUdpManager*, const std::shared_ptr<JsonMsg>&) override {}
    void OnReceived(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) override {
        if (msg->msg_type != L"get_fm_freq") return;
        auto reply = std::make_shared<JsonMsgFmFreq>();
        reply->freq = {100500, 100500};
        ErrInfo err = conn->Send(reply, from);
        err.SetChecked();
    }
    void OnError(IJsonUdpManager*, ErrInfo err) override { err.SetChecked(); }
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

void BM_RoundTrip_JsonUdpConnect(benchmark::State& state) {
    std::unique_ptr<INetManager> hostMgr(CreateNetManager(L"bench-host", true, 1));
    std::unique_ptr<INetManager> deviceMgr(CreateNetManager(L"bench-device", true, 1));
    Requester requester;
    Responder responder;
    auto device = JsonUdpConnect::Create(ComponentInfo(L"BenchDevice"), *deviceMgr);
    auto host = JsonUdpConnect::Create(ComponentInfo(L"BenchHost"), *hostMgr);
    responder.conn = device.get();

    JsonUdpConnectInfo info;
    info.MsgFactory = &g_AsioDriverJsonMsgFactory;
    info.LocalAddr = SockAddr(L"127.0.0.1", 0);
    info.Receiver = &responder;
    ErrInfo err = device->Init(info);
    if (err.IsOk()) err = device->Start();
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
    for (auto _ : state) {
        ErrInfo sendErr = host->Send(std::make_shared<JsonMsgGetFmFreq>(), SockAddr());
        sendErr.SetChecked();
        if (!requester.WaitReply(++n)) {
            state.SkipWithError("no reply");
            break;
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

// The plain endpoints alone: the device side answers straight from its socket's service thread, the
// host side wakes the benchmark thread from its own. Shows what the two service threads cost.
class PlainEcho : public IJsonUdpReceiver {
public:
    JsonUdpManager* endpoint = nullptr;
    void OnSent(IJsonUdpManager*, const std::shared_ptr<JsonMsg>&) override {}
    void OnReceived(IJsonUdpManager*, const std::shared_ptr<JsonMsg>& msg, const SockAddr& from) override {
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
    std::unique_ptr<INetManager> hostMgr(CreateNetManager(L"bench-host", true, 1));
    std::unique_ptr<INetManager> deviceMgr(CreateNetManager(L"bench-device", true, 1));
    PlainEcho echo;
    PlainWaiter waiter;
    auto device = JsonUdpManager::Create(ComponentInfo(L"BenchDevice"), *deviceMgr);
    auto host = JsonUdpManager::Create(ComponentInfo(L"BenchHost"), *hostMgr);
    echo.endpoint = device.get();
    JsonUdpManagerInfo info;
    info.LocalAddr = SockAddr(L"127.0.0.1", 0);
    info.Receiver = &echo;
    ErrInfo err = device->Init(info);
    if (err.IsOk()) err = device->Start();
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
    for (auto _ : state) {
        ErrInfo sendErr = host->SendDirect(ping, SockAddr());
        sendErr.SetChecked();
        if (!waiter.WaitReply(++n)) {
            state.SkipWithError("no reply");
            break;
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
    std::thread echo([&echoSock] {
        char buf[2048];
        for (;;) {
            uint8_t from[plat::kSockAddrIpv4Size];
            const long n = echoSock.Receive(buf, sizeof(buf), &from);
            if (n <= 0 || (n == 1 && buf[0] == 'q')) return;
            echoSock.SendTo(buf, static_cast<size_t>(n), from);
        }
    });
    // A request datagram of the size the connection sends.
    const std::string request = std::string("{\"msg\":\"get_fm_freq\",\"msg_id\":12345}") + '\0';
    char buf[2048];
    for (auto _ : state) {
        client.SendTo(request.data(), request.size(), echoSock.Port());
        if (client.Receive(buf, sizeof(buf)) <= 0) {
            state.SkipWithError("receive failed");
            break;
        }
    }
    client.SendTo("q", 1, echoSock.Port());
    echo.join();
}

BENCHMARK(BM_RoundTrip_JsonUdpConnect)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_PlainEndpoint)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTrip_BareUdp)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps the time per iteration of every repetition so that the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    double Median(const std::string& name) const {
        const auto it = times.find(name);
        if (it == times.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Repetitions in random interleaving, so that a change of machine load does not decide the
    // ratio; flags given on the command line take precedence.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=7";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char minTime[] = "--benchmark_min_time=0.3";
    args.insert(args.begin() + 1, {repetitions, interleave, minTime});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double connect = reporter.Median("BM_RoundTrip_JsonUdpConnect");
    const double plain = reporter.Median("BM_RoundTrip_PlainEndpoint");
    const double bare = reporter.Median("BM_RoundTrip_BareUdp");
    if (connect > 0 && bare > 0) {
        std::printf("\nRound trip, medians: connection %.1f us, bare UDP %.1f us, ratio %.2fx (target: within 5x)\n",
                    connect, bare, connect / bare);
    }
    if (plain > 0 && bare > 0) {
        std::printf("Plain endpoints (socket service threads only): %.1f us, ratio to bare UDP %.2fx\n", plain,
                    plain / bare);
    }
    return 0;
}
