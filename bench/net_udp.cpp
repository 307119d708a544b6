// Datagrams per second received on loopback through a NetManager and a UdpSock, against a bare
// receive loop measured in the same run that drains the socket the way the service thread does: one
// wait for readiness per wake, then batched receives until a batch comes back short. The two sides
// run in alternating rounds, their receiving threads at the same priority and on the same CPU; the
// summary gives each side's median rate with its spread and the median of the per-round ratios. The sender keeps at
// most one window of datagrams in flight, so neither receiver loses any. "--rounds=N" sets the number of rounds
// (default 7).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Interleaved.h"
#include "net/NetManager.h"
#include "net/UdpSock.h"

namespace {

constexpr size_t kPayload = 200;  // about one control message
constexpr int kWindow = 64;       // datagrams in flight, far below the receive buffer
constexpr int kBatch = 4096;      // datagrams per benchmark iteration
constexpr auto kStall = std::chrono::seconds(5);

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Sends kBatch datagrams to `to`, never more than kWindow ahead of what the receiver counted.
bool Pump(int fd, const sockaddr_in& to, const std::atomic<uint64_t>& received, uint64_t& sent) {
    static const char payload[kPayload] = {};
    for (int done = 0; done < kBatch; done += kWindow) {
        for (int i = 0; i < kWindow; ++i) {
            if (sendto(fd, payload, sizeof(payload), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0)
                return false;
            ++sent;
        }
        const auto deadline = std::chrono::steady_clock::now() + kStall;
        while (received.load(std::memory_order_acquire) < sent) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
    }
    return true;
}

void Measure(benchmark::State& state, int fd, const sockaddr_in& to, std::atomic<uint64_t>& received) {
    uint64_t sent = received.load();
    uint64_t count = 0;
    for (auto _ : state) {
        if (!Pump(fd, to, received, sent)) {
            state.SkipWithError("datagrams stopped arriving");
            return;
        }
        count += kBatch;
    }
    state.SetItemsProcessed(static_cast<int64_t>(count));
}

void BM_BareDrain(benchmark::State& state) {
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr = Loopback(0);
    bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event interest{};
    interest.events = EPOLLIN | EPOLLET;
    epoll_ctl(ep, EPOLL_CTL_ADD, rx, &interest);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    const benchpair::Placement& placement = benchpair::Placement::Get();
    placement.Device();
    std::thread reader([&] {
        benchpair::ReceiverPriority();  // as the NetManager's service thread does
        static std::atomic<bool> noted{false};
        benchpair::NoteSchedulingOnce(noted, "bare reader thread");
        constexpr unsigned kBatch = 16;
        static char bufs[kBatch][1472];
        sockaddr_in from[kBatch];
        iovec iov[kBatch];
        mmsghdr msgs[kBatch];
        while (!stop.load()) {
            epoll_event ev;
            if (epoll_wait(ep, &ev, 1, 100) <= 0) continue;
            for (;;) {
                for (unsigned i = 0; i < kBatch; ++i) {
                    iov[i] = {bufs[i], sizeof(bufs[i])};
                    msgs[i] = {};
                    msgs[i].msg_hdr.msg_name = &from[i];
                    msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                }
                const int n = recvmmsg(rx, msgs, kBatch, MSG_DONTWAIT, nullptr);
                if (n > 0) received.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
                if (n < static_cast<int>(kBatch)) break;  // the queue is empty
            }
        }
    });
    placement.Host();
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    Measure(state, tx, addr, received);
    stop = true;
    reader.join();
    close(tx);
    close(ep);
    close(rx);
}

struct CountingReceiver : Network::IUdpReceiver {
    std::atomic<uint64_t> received{0};
    std::atomic<bool> noted{false};
    void OnDatagramReceived(Network::IUdpSock*, std::unique_ptr<Network::Packet>, const Network::SockAddr&) override {
        benchpair::NoteSchedulingOnce(noted, "NetManager's service thread");
        received.fetch_add(1, std::memory_order_release);
    }
    void OnError(Network::IUdpSock*, ErrInfo err) override { err.SetChecked(); }
};

void BM_NetManagerUdpSock(benchmark::State& state) {
    const benchpair::Placement& placement = benchpair::Placement::Get();
    placement.Device();
    Network::NetManager mgr(L"bench", true);
    placement.Host();
    CountingReceiver receiver;
    auto sock = mgr.CreateUdpSock();
    Network::UdpSockInfo info;
    info.LocalAddr = Network::SockAddr(L"127.0.0.1", 0);
    info.Receiver = &receiver;
    ErrInfo err = sock->Open(info);
    if (!err.IsOk()) {
        state.SkipWithError("the socket did not open");
        err.SetChecked();
        return;
    }
    const sockaddr_in to = Loopback(sock->GetSettings().LocalAddr.GetPort());
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    Measure(state, tx, to, receiver.received);
    close(tx);
    sock->Close();
    mgr.Stop();
}

BENCHMARK(BM_BareDrain)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_NetManagerUdpSock)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    const int rounds = benchpair::TakeRounds(argc, argv, 7);
    benchpair::Placement::Get().Take(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchpair::Collector collector;
    benchpair::RunRounds(collector, {"BM_BareDrain", "BM_NetManagerUdpSock"}, rounds);
    benchmark::Shutdown();
    // Time per iteration (ns) to datagrams per second; the lowest time is the highest rate.
    auto rate = [](double ns) { return ns > 0 ? kBatch * 1e9 / ns : 0.0; };
    const benchpair::Spread bare = benchpair::TimesOf(collector, "BM_BareDrain");
    const benchpair::Spread mgr = benchpair::TimesOf(collector, "BM_NetManagerUdpSock");
    const benchpair::Spread ratio = benchpair::RatioOf(collector, "BM_BareDrain", "BM_NetManagerUdpSock");
    benchpair::Placement::Get().Print();
    benchpair::PrintPriority();
    if (bare.Valid() && mgr.Valid() && ratio.Valid()) {
        std::printf(
            "NetManager+UdpSock: %.0f datagrams/s (%.0f to %.0f); bare drain: %.0f datagrams/s (%.0f to %.0f)\n",
            rate(mgr.median), rate(mgr.high), rate(mgr.low), rate(bare.median), rate(bare.high), rate(bare.low));
        std::printf("ratio of the rates, median of %d rounds: %.2f (%.2f to %.2f; target >= 0.50)\n", rounds,
                    ratio.median, ratio.low, ratio.high);
    }
    return 0;
}
