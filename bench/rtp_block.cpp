// The per-block audio path. In-process: a device with N stereo receive channels and M play channels at
// 48 kHz, 192 frames a block; each iteration files one packet per receive channel through the receive
// handler, and the tick reads one block into float buffers and builds, stamps and hands over one
// packet per play channel. Reports CPU time per block per channel (target at most 3 us) and the share
// of one core at real pace (250 blocks a second). Over loopback: RTP blocks per second through one
// receive channel, and through four (one packet per channel and block, as a device's tuners), on a
// NetManager, each block a tick that reads it, against a bare receive loop in the same run that drains
// the sockets (the platform's readiness wait once per wake, then receives until each queue is empty):
// the two sides run in alternating rounds, their receiving threads at the same priority and on the
// same CPU, and the summary gives each side's median rate with its spread and the median of the
// per-round ratios. "--rounds=N" sets the number of rounds (default 7).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchUdp.h"
#include "Interleaved.h"
#include "core/ComponentInfo.h"
#include "net/NetManager.h"
#include "platform/Clock.h"
#include "platform/Poller.h"
#include "rtp/RtpAudioManager.h"
#include "rtp/RtpPacket.h"

namespace {

constexpr uint32_t kFrames = 192;
constexpr uint32_t kRate = 48000;
constexpr uint8_t kType = 100;  // 48 kHz stereo 24-bit

double ThreadCpuSeconds() {
    return static_cast<double>(plat::ThreadCpuTicks()) * 1e-7;
}

// A packet of the block format with a recognisable signal.
std::unique_ptr<Network::Packet> TemplatePacket() {
    auto p = Network::RtpPacket::Create(kType, kFrames);
    std::vector<float> buf(kFrames);
    for (uint32_t c = 0; c < 2; ++c) {
        for (uint32_t i = 0; i < kFrames; ++i) buf[i] = 0.001f * static_cast<float>((i * 7 + c) % 1000) - 0.5f;
        Network::RtpPacket::PutChannel(*p, buf.data(), c, 1);
    }
    return p;
}

Network::RtpManagerInfo DeviceSettings(uint32_t recv, uint32_t play) {
    Network::RtpManagerInfo info;
    info.SampleFreq = kRate;
    info.PacketSmplSize = kFrames;
    info.RecvBufSize = 20;
    info.RecvBufDelay = 10;
    info.RecvChans.resize(recv);
    info.SendChans.resize(play);
    for (auto& s : info.SendChans) s.PayloadType = kType;
    return info;
}

// The device's part of a tick: one block in, one block out.
class Device : public Network::ISyncTarget {
public:
    Device(Network::RtpAudioManager& am, uint32_t recv, uint32_t play)
        : am_(am), recvData_(2 * recv, std::vector<float>(kFrames)), playData_(2 * play, std::vector<float>(kFrames)) {
        for (auto& d : recvData_) recv_.push_back(d.data());
        for (auto& d : playData_) play_.push_back(d.data());
    }
    void OnSync(Network::ISyncSource*, int64_t syncPos, uint32_t) override {
        if (note != nullptr) benchpair::NoteSchedulingOnce(noted, note);
        if (syncPos < 0) return;
        am_.RecvAudio(recv_, kFrames);
        am_.SendAudio(play_, kFrames);
        blocks.fetch_add(1, std::memory_order_release);
    }
    std::atomic<uint64_t> blocks{0};
    const char* note = nullptr;  // notes the scheduling of the ticking thread under this name
    std::atomic<bool> noted{false};

private:
    Network::RtpAudioManager& am_;
    std::vector<std::vector<float>> recvData_, playData_;
    std::vector<float*> recv_, play_;
};

std::map<std::pair<int, int>, double> g_usPerChannel;

void BM_BlockInProcess(benchmark::State& state) {
    const uint32_t recv = static_cast<uint32_t>(state.range(0));
    const uint32_t play = static_cast<uint32_t>(state.range(1));
    Network::NetManager net(L"bench-block", false);  // no addresses: no sockets
    Network::RtpAudioManager am(ComponentInfo(L"Bench"), net);
    ErrInfo err = am.Init(DeviceSettings(recv, play));
    if (!err.IsOk()) {
        err.SetChecked();
        state.SkipWithError("Init failed");
        return;
    }
    Device device(am, recv, play);
    am.AddTarget(&device);
    Network::RtpManager& rtp = am.GetRtpManager();
    std::vector<Network::RtpRecvChan*> chans;
    for (uint32_t c = 0; c < recv; ++c) chans.push_back(rtp.GetRecvChan(c).get());
    const auto tmpl = TemplatePacket();
    uint32_t block = 0;

    const double cpu0 = ThreadCpuSeconds();
    for (auto _ : state) {
        // What a socket hands over: a new packet per datagram.
        for (uint32_t c = 0; c < recv; ++c) {
            auto p = Network::Packet::Create(tmpl->Size());
            p->Resize(tmpl->Size());
            std::memcpy(p->Data(), tmpl->Data(), tmpl->Size());
            Network::RtpHeader h(p->Data());
            h.SetSeqNum(static_cast<uint16_t>(block));
            h.SetTimestamp(block * kFrames);
            rtp.OnRtpPacket(chans[c], std::move(p), Network::SockAddr());
        }
        ++block;
    }
    const double cpu = ThreadCpuSeconds() - cpu0;
    const double perChannelBlock = cpu / static_cast<double>(state.iterations()) / (recv + play);
    state.counters["us_per_chan_block"] = perChannelBlock * 1e6;
    state.counters["core_pct_real_pace"] = cpu / static_cast<double>(state.iterations()) * (kRate / kFrames) * 100.0;
    g_usPerChannel[{static_cast<int>(recv), static_cast<int>(play)}] = perChannelBlock * 1e6;
    if (device.blocks.load() + 1 < static_cast<uint64_t>(state.iterations())) state.SkipWithError("blocks were missed");
    am.Stop();
}

// ---------------------------------------------------------------------------------------------------
// Loopback: packets per second

constexpr int kWindow = 32;
constexpr int kBatch = 2048;
constexpr auto kStall = std::chrono::seconds(5);

// Sends kBatch numbered blocks, one packet to each port per block, never more than kWindow blocks
// ahead of what the receiver counted; the receiver counts unitsPerBlock for every block it took.
bool Pump(benchudp::Socket& tx, const std::vector<uint16_t>& ports, const std::atomic<uint64_t>& received,
          uint64_t unitsPerBlock, uint64_t& sent, std::vector<uint8_t>& packet, uint32_t& seq) {
    struct Dest {
        uint8_t sa[plat::kSockAddrIpv4Size];
    };
    std::vector<Dest> to(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) benchudp::LoopbackAddr(ports[i], to[i].sa);
    for (int done = 0; done < kBatch; done += kWindow) {
        for (int i = 0; i < kWindow; ++i, ++seq) {
            Network::RtpHeader h(packet.data());
            h.SetSeqNum(static_cast<uint16_t>(seq));
            h.SetTimestamp(seq * kFrames);
            for (const Dest& d : to)
                if (!tx.SendTo(packet.data(), packet.size(), d.sa)) return false;
            sent += unitsPerBlock;
        }
        const auto deadline = std::chrono::steady_clock::now() + kStall;
        while (received.load(std::memory_order_acquire) < sent) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
    }
    return true;
}

void Measure(benchmark::State& state, const std::vector<uint16_t>& ports, std::atomic<uint64_t>& received,
             uint64_t unitsPerBlock) {
    const auto tmpl = TemplatePacket();
    std::vector<uint8_t> packet(tmpl->Data(), tmpl->Data() + tmpl->Size());
    benchudp::Socket tx;
    if (!tx.Open(false)) {
        state.SkipWithError("no send socket");
        return;
    }
    uint64_t sent = received.load();
    uint32_t seq = 1;
    uint64_t count = 0;
    for (auto _ : state) {
        if (!Pump(tx, ports, received, unitsPerBlock, sent, packet, seq)) {
            state.SkipWithError("packets stopped arriving");
            break;
        }
        count += kBatch;
    }
    state.SetItemsProcessed(static_cast<int64_t>(count));
}

// The bare reference: one readiness wait per wake, then every datagram of every socket that is there;
// counts packets.
void BareDrain(benchmark::State& state, size_t channels) {
    std::vector<std::unique_ptr<benchudp::Socket>> rx;
    std::vector<uint16_t> ports;
    plat::Poller poller;
    bool ok = poller.Open() == 0;
    for (size_t c = 0; c < channels && ok; ++c) {
        rx.push_back(std::make_unique<benchudp::Socket>());
        ok = rx.back()->Open() && plat::SocketSetBlocking(rx.back()->Handle(), false) == 0 &&
             poller.Select(rx.back()->Handle(), plat::kNetRead) == 0;
        ports.push_back(rx.back()->Port());
    }
    if (!ok) {
        state.SkipWithError("no receive socket");
        return;
    }
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    const benchpair::Placement& placement = benchpair::Placement::Get();
    placement.Device();
    std::thread reader([&] {
        benchpair::ReceiverPriority();  // as the NetManager's service thread does
        static std::atomic<bool> noted{false};
        benchpair::NoteSchedulingOnce(noted, "bare reader thread");
        std::vector<uint8_t> buf(1472);
        while (!stop.load()) {
            unsigned err = 0;
            if (poller.Wait(100, err) != plat::Poller::WaitResult::Wake) continue;
            for (auto& sock : rx) {
                plat::NetEvents events;
                poller.TakeEvents(sock->Handle(), events);
                for (long n = 0; n >= 0;) {
                    n = sock->Receive(buf.data(), buf.size());
                    if (n > 0) received.fetch_add(1, std::memory_order_release);
                }
            }
        }
    });
    placement.Host();
    Measure(state, ports, received, channels);
    stop = true;
    poller.Wake();
    reader.join();
}

// The SDK's receive path: one receive channel per port on a NetManager; counts blocks (ticks).
void RtpReceiveLoopback(benchmark::State& state, uint32_t channels) {
    const benchpair::Placement& placement = benchpair::Placement::Get();
    placement.Device();
    Network::NetManager net(L"bench-rtp", true);
    placement.Host();
    Network::RtpAudioManager am(ComponentInfo(L"BenchLoop"), net);
    Network::RtpManagerInfo info = DeviceSettings(channels, 0);
    std::vector<uint16_t> ports;
    for (int attempt = 0; attempt < 20 && ports.empty(); ++attempt) {
        std::vector<uint16_t> free;
        for (uint32_t c = 0; c < channels; ++c) {
            benchudp::Socket probe;
            if (!probe.Open()) break;
            free.push_back(probe.Port());
        }
        if (free.size() != channels) continue;
        for (uint32_t c = 0; c < channels; ++c) info.RecvChans[c].Addr = Network::SockAddr(L"127.0.0.1", free[c]);
        ErrInfo err = am.Init(info);
        if (err.IsOk()) ports = free;
        err.SetChecked();
    }
    if (ports.empty()) {
        state.SkipWithError("no receive port");
        return;
    }
    Device device(am, channels, 0);
    device.note = "NetManager's service thread (RTP)";
    am.AddTarget(&device);
    // The first packet locks and ticks once like every later one, so every block is one tick.
    Measure(state, ports, device.blocks, 1);
    am.Stop();
    net.Stop();
}

void BM_BareDrain(benchmark::State& state) {
    BareDrain(state, 1);
}
void BM_RtpReceiveLoopback(benchmark::State& state) {
    RtpReceiveLoopback(state, 1);
}
// Four channels of one stream, as a device's tuners: every block is a packet on each socket.
void BM_BareDrain4(benchmark::State& state) {
    BareDrain(state, 4);
}
void BM_RtpReceiveLoopback4(benchmark::State& state) {
    RtpReceiveLoopback(state, 4);
}

BENCHMARK(BM_BlockInProcess)->Args({1, 1})->Args({2, 1})->Args({8, 8})->Args({16, 1})->Args({16, 16})->Args({64, 64});
BENCHMARK(BM_BareDrain)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RtpReceiveLoopback)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareDrain4)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RtpReceiveLoopback4)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    const int rounds = benchpair::TakeRounds(argc, argv, 7);
    benchpair::Placement::Get().Take(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchpair::Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector, "^BM_BlockInProcess/");
    benchpair::RunRounds(collector,
                         {"BM_BareDrain", "BM_RtpReceiveLoopback", "BM_BareDrain4", "BM_RtpReceiveLoopback4"}, rounds);
    benchmark::Shutdown();
    for (const auto& [key, us] : g_usPerChannel)
        std::printf(
            "in-process block, %d receive + %d play channels: %.3f us CPU per channel per block (target <= 3)\n",
            key.first, key.second, us);
    // Time per iteration (ns) to packets per second; the lowest time is the highest rate.
    auto rate = [](double ns) { return ns > 0 ? kBatch * 1e9 / ns : 0.0; };
    benchpair::Placement::Get().Print();
    benchpair::PrintPriority();
    for (const char* channels : {"", "4"}) {
        const std::string bareName = std::string("BM_BareDrain") + channels;
        const std::string rtpName = std::string("BM_RtpReceiveLoopback") + channels;
        const benchpair::Spread bare = benchpair::TimesOf(collector, bareName);
        const benchpair::Spread rtp = benchpair::TimesOf(collector, rtpName);
        const benchpair::Spread ratio = benchpair::RatioOf(collector, bareName, rtpName);
        if (!bare.Valid() || !rtp.Valid() || !ratio.Valid()) continue;
        std::printf(
            "RTP receive over loopback, %s channel(s): %.0f blocks/s (%.0f to %.0f); bare drain: %.0f blocks/s (%.0f "
            "to "
            "%.0f)\n",
            *channels ? channels : "1", rate(rtp.median), rate(rtp.high), rate(rtp.low), rate(bare.median),
            rate(bare.high), rate(bare.low));
        std::printf("ratio of the rates, median of %d rounds: %.2f (%.2f to %.2f)\n", rounds, ratio.median, ratio.low,
                    ratio.high);
    }
    return 0;
}
