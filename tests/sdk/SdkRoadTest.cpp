// End-to-end tests of the exported API through the public header and the debug shared library only,
// against the simulated Ql468 on loopback: the whole road (find, Init, record and state, tuners, audio
// content, Stop, Close, Init again), a fresh object, failed Inits, discovery failures, refused
// arguments and the callbacks' ownership.
#include <gtest/gtest.h>
#include <kestrune/Ql468Sdk.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ql468-sim/Ql468Sim.h"
#include "support/Tolerances.h"
#include "support/UdpPeer.h"

namespace {

using namespace std::chrono_literals;
namespace sdk = Kestrune::SDK;

constexpr uint32_t kFrames = sim::kFramesPerPacket;

// Code points of valid UTF-8 text, as the API hands RDS texts over.
std::wstring Wide(const std::string& utf8) {
    std::wstring out;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t c = len == 1 ? b : b & (0x7F >> len);
        for (size_t k = 1; k < len && i + k < utf8.size(); ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
        if constexpr (sizeof(wchar_t) == 2) {
            // 16-bit wchar_t holds UTF-16: a code point above U+FFFF takes a surrogate pair.
            if (c > 0xFFFF) {
                c -= 0x10000;
                out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
                c = 0xDC00 + (c & 0x3FF);
            }
        }
        out.push_back(static_cast<wchar_t>(c));
        i += len;
    }
    return out;
}

bool IsEmpty(const sdk::DeviceInfo& d) {
    return d.unit_id.empty() && d.hardware == 0 && d.firmware == 0 && d.software == 0 && d.audio_protocol == 0 &&
           d.control_protocol == 0 && d.rtp_port == 0 && d.inputs == 0 && d.device_freq == 0;
}

// Copies of the first blocks handed to the host's audio callback, and a count of all of them.
class Blocks {
public:
    explicit Blocks(size_t capacity) : capacity_(capacity) {}
    void Add(const std::vector<float*>& recv, uint64_t frames) {
        std::vector<std::vector<float>> b(recv.size());
        for (size_t c = 0; c < recv.size(); ++c)
            if (recv[c] != nullptr) b[c].assign(recv[c], recv[c] + frames);
        std::lock_guard<std::mutex> lock(mu_);
        if (blocks_.size() < capacity_) blocks_.push_back(std::move(b));
        ++calls_;
        cv_.notify_all();
    }
    bool WaitForCalls(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return calls_ >= n; });
    }
    size_t Calls() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }
    std::vector<std::vector<std::vector<float>>> Get() {
        std::lock_guard<std::mutex> lock(mu_);
        return blocks_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t capacity_;
    size_t calls_ = 0;
    std::vector<std::vector<std::vector<float>>> blocks_;
};

class SdkRoad : public ::testing::Test {
protected:
    void StartSim() {
        sim_ = std::make_unique<sim::Ql468Sim>(cfg_);
        ASSERT_TRUE(sim_->Start()) << sim_->LastError();
    }
    sdk::DeviceInitSettings InitSettings() const {
        sdk::DeviceInitSettings s;
        s.device_ip = "127.0.0.1";
        s.device_port = sim_->ControlPort();
        s.host_ip = "127.0.0.1";
        return s;
    }
    sdk::DeviceStartSettings StartSettings(Blocks& blocks) const {
        sdk::DeviceStartSettings s;
        s.rtp_port = sim::FreeRtpBase(cfg_.tuners);
        s.rtp_buf_size = testsupport::kHostRtpBufSize;
        s.rtp_buf_delay = testsupport::kHostRtpBufDelay;
        s.audio_callback = [&blocks](const std::vector<float*>& recv, uint64_t frames) { blocks.Add(recv, frames); };
        return s;
    }

    sim::Ql468SimConfig cfg_;
    std::unique_ptr<sim::Ql468Sim> sim_;
};

TEST(SdkRecords, DefaultsAndClear) {
    const sdk::DeviceStartSettings start;
    EXPECT_EQ(start.rtp_port, 0);
    EXPECT_EQ(start.rtp_buf_size, 20u);
    EXPECT_EQ(start.rtp_buf_delay, 10u);
    EXPECT_FALSE(start.audio_callback);
    EXPECT_FALSE(start.recv_buffers_callback);
    const sdk::DeviceInitSettings init;
    EXPECT_EQ(init.device_port, 15001);
    EXPECT_EQ(init.host_port, 0);
    EXPECT_TRUE(IsEmpty(sdk::DeviceInfoEx()));
    EXPECT_EQ(sdk::DeviceInfoEx().port, 15001);

    sdk::Ql468TunerQualityValues q;
    q.rssi = 1, q.snr = 2, q.multipath = 3, q.pilot = 4, q.valid = 5;
    q.Clear();
    EXPECT_TRUE(q.rssi == 0 && q.snr == 0 && q.multipath == 0 && q.pilot == 0 && q.valid == 0);
    sdk::Ql468TunerRdsDataValues r;
    r.psrv = L"a", r.text = L"b", r.time = L"c";
    r.Clear();
    EXPECT_TRUE(r.psrv.empty() && r.text.empty() && r.time.empty());
}

// What an object that is not connected answers: before Init, after a failed Init and after Close.
// `hadInit`: the object went through an Init (failed, or followed by Close); only then does it know its
// block size, since the device object stays from the first Init on.
void ExpectUnconnected(sdk::IQl468& dev, bool hadInit) {
    EXPECT_EQ(dev.GetState(), sdk::Disconnected);
    EXPECT_EQ(dev.GetUnitId(), "");
    EXPECT_TRUE(IsEmpty(dev.GetDeviceInfo()));
    EXPECT_EQ(dev.GetRecChansCount(), 0u);
    EXPECT_EQ(dev.GetPacketSmplSize(), hadInit ? 192u : 0u);
    EXPECT_EQ(dev.GetSampleFreq(), 0u);
    // Nothing is written into the caller's arrays.
    uint32_t freqs[4] = {777, 777, 777, 777};
    sdk::Ql468TunerQualityValues quality[4];
    quality[0].rssi = 777;
    sdk::Ql468TunerRdsDataValues rds[4];
    rds[0].psrv = L"kept";
    for (bool refresh : {false, true}) {
        EXPECT_FALSE(dev.GetFmFreq(freqs, refresh));
        EXPECT_FALSE(dev.GetFmQuality(quality, refresh));
        EXPECT_FALSE(dev.GetRdsData(rds, refresh));
    }
    EXPECT_FALSE(dev.SetFmFreq(freqs));
    EXPECT_EQ(freqs[0], 777u);
    EXPECT_EQ(quality[0].rssi, 777u);
    EXPECT_EQ(rds[0].psrv, L"kept");
}

TEST(SdkFresh, EveryGetterIsEmptyAndEveryCallRefused) {
    std::unique_ptr<sdk::IQl468> dev(sdk::CreateQl468());
    ASSERT_TRUE(dev);
    ExpectUnconnected(*dev, false);
    EXPECT_EQ(dev->GetState(), sdk::Disconnected);
    EXPECT_EQ(dev->GetUnitId(), "");
    EXPECT_TRUE(IsEmpty(dev->GetDeviceInfo()));
    EXPECT_EQ(dev->GetRecChansCount(), 0u);
    EXPECT_EQ(dev->GetPacketSmplSize(), 0u);
    EXPECT_EQ(dev->GetSampleFreq(), 0u);
    uint32_t freqs[4] = {};
    sdk::Ql468TunerQualityValues quality[4];
    sdk::Ql468TunerRdsDataValues rds[4];
    for (bool refresh : {false, true}) {
        EXPECT_FALSE(dev->GetFmFreq(freqs, refresh));
        EXPECT_FALSE(dev->GetFmQuality(quality, refresh));
        EXPECT_FALSE(dev->GetRdsData(rds, refresh));
    }
    EXPECT_FALSE(dev->SetFmFreq(freqs));
    EXPECT_FALSE(dev->Start(sdk::DeviceStartSettings()));
    dev->Stop();
    dev->Close();
    EXPECT_EQ(dev->GetState(), sdk::Disconnected);
}

TEST_F(SdkRoad, FindConnectTunersAudioStopCloseAndConnectAgain) {
    cfg_.discovery_port = 0;
    cfg_.tuners = 4;
    cfg_.outputs = 1;
    ASSERT_NO_FATAL_FAILURE(StartSim());

    // Find.
    std::vector<sdk::DeviceInfoEx> found(2);  // emptied first
    ASSERT_TRUE(sdk::FindActiveDevices("127.0.0.1", 0, "127.255.255.255", sim_->DiscoveryPort(), found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].unit_id, "SIM468-0001");
    EXPECT_EQ(found[0].ip, "127.0.0.1");
    EXPECT_EQ(found[0].port, sim_->ControlPort());
    EXPECT_EQ(found[0].inputs, 4u);
    EXPECT_EQ(found[0].device_freq, 0u);  // discovery reads no state

    // Connect to what was found, with a control port the system chooses.
    std::unique_ptr<sdk::IQl468> dev(sdk::CreateQl468());
    sdk::DeviceInitSettings init;
    init.device_ip = found[0].ip;
    init.device_port = found[0].port;
    init.host_ip = "127.0.0.1";
    init.host_port = 0;
    ASSERT_TRUE(dev->Init(init));
    EXPECT_NE(sim_->Received("get_dev_info").at(0).from.port, 0);
    EXPECT_EQ(dev->GetState(), sdk::Connected);
    EXPECT_EQ(dev->GetUnitId(), "SIM468-0001");
    const sdk::DeviceInfo info = dev->GetDeviceInfo();
    EXPECT_EQ(info.unit_id, "SIM468-0001");
    EXPECT_EQ(info.hardware, 3u);
    EXPECT_EQ(info.firmware, 17u);
    EXPECT_EQ(info.software, 259u);
    EXPECT_EQ(info.audio_protocol, 2u);
    EXPECT_EQ(info.control_protocol, 4u);
    EXPECT_EQ(info.rtp_port, sim_->RtpPort());
    EXPECT_EQ(info.inputs, 4u);
    EXPECT_EQ(info.device_freq, 48000u);
    EXPECT_EQ(dev->GetRecChansCount(), 4u);
    EXPECT_EQ(dev->GetPacketSmplSize(), 192u);
    EXPECT_EQ(dev->GetSampleFreq(), 48000u);

    // Tuners: the values read at Init, then fresh ones, then a change read back.
    std::vector<uint32_t> freqs(4);
    ASSERT_TRUE(dev->GetFmFreq(freqs.data(), false));
    for (uint32_t t = 0; t < 4; ++t) EXPECT_EQ(freqs[t], static_cast<uint32_t>(sim::InitialFreqKhz(t)));
    std::vector<sdk::Ql468TunerQualityValues> quality(4);
    ASSERT_TRUE(dev->GetFmQuality(quality.data(), true));
    for (uint32_t t = 0; t < 4; ++t) {
        EXPECT_EQ(quality[t].rssi, static_cast<uint32_t>(sim::QualityValue(t, 0)));
        EXPECT_EQ(quality[t].snr, static_cast<uint32_t>(sim::QualityValue(t, 1)));
        EXPECT_EQ(quality[t].multipath, static_cast<uint32_t>(sim::QualityValue(t, 2)));
        EXPECT_EQ(quality[t].pilot, static_cast<uint32_t>(sim::QualityValue(t, 3)));
        EXPECT_EQ(quality[t].valid, static_cast<uint32_t>(sim::QualityValue(t, 4)));
    }
    std::vector<sdk::Ql468TunerRdsDataValues> rds(4);
    ASSERT_TRUE(dev->GetRdsData(rds.data(), true));
    for (uint32_t t = 0; t < 4; ++t) {
        EXPECT_EQ(rds[t].psrv, Wide(sim::RdsPsrv(t)));
        EXPECT_EQ(rds[t].text, Wide(sim::RdsText(t)));
        EXPECT_EQ(rds[t].time, Wide(sim::RdsTime(t)));
    }
    const std::vector<uint32_t> wanted = {98700, 101100, 88000, 107900};
    ASSERT_TRUE(dev->SetFmFreq(wanted.data()));
    EXPECT_EQ(sim_->FmFreqs(), (std::vector<int32_t>{98700, 101100, 88000, 107900}));
    ASSERT_TRUE(dev->GetFmFreq(freqs.data(), false));
    EXPECT_EQ(freqs, wanted);

    // Audio: block n of every tuner arrives at callback n + delay, as the device sent it. The base port
    // is left at its default, 0: the library chooses receive ports that need no privilege.
    ASSERT_EQ(sim_->NextFrameIndex(), 0u);
    const size_t calls = testsupport::kHostRtpBufDelay + 20;
    Blocks blocks(calls);
    sdk::DeviceStartSettings start = StartSettings(blocks);
    start.rtp_port = sdk::DeviceStartSettings().rtp_port;
    ASSERT_TRUE(dev->Start(start));
    EXPECT_EQ(dev->GetState(), sdk::RtpActive);
    const std::vector<std::string> targets = sim_->StreamTargets();
    ASSERT_EQ(targets.size(), 4u);
    const unsigned long firstPort = std::stoul(targets[0].substr(targets[0].rfind(':') + 1));
    EXPECT_GE(firstPort, 1024u);
    for (size_t t = 0; t < targets.size(); ++t) EXPECT_EQ(targets[t], "127.0.0.1:" + std::to_string(firstPort + 2 * t));
    ASSERT_TRUE(blocks.WaitForCalls(calls));
    // A tuner's block holds exactly what the device sent, or silence where its packet came after the
    // block was played (a host that fell behind); such late blocks stay within the tolerance.
    const auto got = blocks.Get();
    size_t late = 0, checked = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), 8u);
        for (uint32_t t = 0; t < 4; ++t) {
            bool exact = true, silent = true;
            for (uint32_t c = 0; c < 2; ++c) {
                const auto& samples = got[i][2 * t + c];
                ASSERT_EQ(samples.size(), kFrames);
                for (uint32_t f = 0; f < kFrames; ++f) {
                    const float want = i < start.rtp_buf_delay
                                           ? 0.0f
                                           : sim::SampleFloat(t, c, (i - start.rtp_buf_delay) * kFrames + f);
                    exact &= samples[f] == want;
                    silent &= samples[f] == 0.0f;
                }
            }
            EXPECT_TRUE(exact || (silent && i >= start.rtp_buf_delay)) << "callback " << i << " tuner " << t;
            if (i >= start.rtp_buf_delay) {
                ++checked;
                if (!exact) ++late;
            }
        }
    }
    std::printf("late tuner blocks: %zu of %zu\n", late, checked);
    EXPECT_LE(static_cast<double>(late), testsupport::kMaxLateAudioShare * static_cast<double>(checked));

    dev->Stop();
    EXPECT_EQ(dev->GetState(), sdk::Connected);
    EXPECT_EQ(sim_->StreamTargets(), (std::vector<std::string>{"", "", "", ""}));

    // A closed object answers as one that was never connected.
    dev->Close();
    ExpectUnconnected(*dev, true);
    EXPECT_EQ(sim_->CountReceived("set_fm_freq"), 1u);

    // Connect again on the same object.
    ASSERT_TRUE(dev->Init(init));
    EXPECT_EQ(dev->GetState(), sdk::Connected);
    EXPECT_EQ(dev->GetUnitId(), "SIM468-0001");
    EXPECT_EQ(dev->GetRecChansCount(), 4u);
}

TEST_F(SdkRoad, FailedInitsLeaveADisconnectedObject) {
    cfg_.tuners = 2;
    ASSERT_NO_FATAL_FAILURE(StartSim());
    testsupport::UdpPeer taken;
    std::string error;
    ASSERT_TRUE(taken.Bind({*sim::ParseIp("127.0.0.1"), 0}, false, false, &error)) << error;

    struct Case {
        const char* what;
        std::function<void(sdk::DeviceInitSettings&)> setup;
    };
    const Case cases[] = {
        {"silent device", [&](sdk::DeviceInitSettings&) { sim_->SetFaults("*", {.no_ack = true}); }},
        {"another model",
         [&](sdk::DeviceInitSettings&) { sim_->UpdateConfig([](sim::Ql468SimConfig& c) { c.unit_type = "QL196"; }); }},
        {"no sample rate",
         [&](sdk::DeviceInitSettings&) {
             sim_->UpdateConfig([](sim::Ql468SimConfig& c) { c.send_sample_rate = false; });
         }},
        {"device address that is not one", [](sdk::DeviceInitSettings& s) { s.device_ip = "300.1.1.1"; }},
        {"host port taken", [&](sdk::DeviceInitSettings& s) { s.host_port = taken.Local().port; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<sdk::IQl468> dev(sdk::CreateQl468());
        // First a good connection, so that the failed Init below has a device to release.
        ASSERT_TRUE(dev->Init(InitSettings()));
        sdk::DeviceInitSettings s = InitSettings();
        c.setup(s);
        EXPECT_FALSE(dev->Init(s));
        sim_->ClearFaults();
        sim_->UpdateConfig([](sim::Ql468SimConfig& cfg) {
            cfg.unit_type = "QL468";
            cfg.send_sample_rate = true;
        });

        ExpectUnconnected(*dev, true);
        EXPECT_FALSE(dev->Start(sdk::DeviceStartSettings()));
        dev->Stop();
        dev->Close();
    }
}

TEST_F(SdkRoad, FindCutsPortsTo16BitsAndListsEveryAnswerInOrder) {
    cfg_.discovery_port = 0;
    cfg_.dev_find_answers = 2;
    ASSERT_NO_FATAL_FAILURE(StartSim());
    testsupport::UdpPeer probe;
    std::string error;
    ASSERT_TRUE(probe.Bind({*sim::ParseIp("127.0.0.1"), 0}, false, false, &error)) << error;
    const uint16_t hostPort = probe.Local().port;
    probe.Close();

    std::vector<sdk::DeviceInfoEx> found;
    ASSERT_TRUE(sdk::FindActiveDevices("127.0.0.1", 65536u + hostPort, "127.255.255.255",
                                       65536u * 3 + sim_->DiscoveryPort(), found));
    ASSERT_EQ(sim_->Received("dev_find").size(), 1u);
    EXPECT_EQ(sim_->Received("dev_find")[0].from.port, hostPort);
    ASSERT_EQ(found.size(), 2u);
    for (const auto& d : found) {
        EXPECT_EQ(d.unit_id, "SIM468-0001");
        EXPECT_EQ(d.port, sim_->ControlPort());
    }
}

TEST(SdkFind, FailsWhenTheHostAddressCannotBeUsed) {
    testsupport::UdpPeer taken;
    std::string error;
    ASSERT_TRUE(taken.Bind({*sim::ParseIp("127.0.0.1"), 0}, false, false, &error)) << error;
    struct Case {
        const char* host;
        unsigned port;
    };
    for (const Case& c : {Case{"300.1.1.1", 0}, Case{"1.2.3", 0}, Case{"", 0}, Case{"127.0.0.1", taken.Local().port}}) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        std::vector<sdk::DeviceInfoEx> found(3);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(sdk::FindActiveDevices(c.host, c.port, "127.255.255.255", 15001, found));
        EXPECT_TRUE(found.empty());
        // Refused at once, without the 3 s listening window.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    }
}

TEST_F(SdkRoad, RefusedArgumentsChangeNothing) {
    cfg_.tuners = 2;
    ASSERT_NO_FATAL_FAILURE(StartSim());
    std::unique_ptr<sdk::IQl468> dev(sdk::CreateQl468());
    ASSERT_TRUE(dev->Init(InitSettings()));
    sim_->ClearRecords();

    // Rings that cannot play, or would take memory out of all proportion (the largest value once made
    // the library throw out of Start).
    Blocks blocks(0);
    for (auto [size, delay] : {std::pair<uint32_t, uint32_t>{0, 0},
                               {5, 5},
                               {5, 6},
                               {sdk::kMaxRtpBufSize + 1, 10},
                               {4294967295u, 10},
                               {4294967295u, 4294967294u},
                               {sdk::kMaxRtpBufSize, sdk::kMaxRtpBufSize}}) {
        sdk::DeviceStartSettings s = StartSettings(blocks);
        s.rtp_buf_size = size;
        s.rtp_buf_delay = delay;
        EXPECT_FALSE(dev->Start(s)) << size << "/" << delay;
        EXPECT_EQ(dev->GetState(), sdk::Connected);
    }
    EXPECT_EQ(sim_->CountReceived("set_inputs"), 0u);
    // The bounds themselves are accepted.
    sdk::DeviceStartSettings largest = StartSettings(blocks);
    largest.rtp_buf_size = sdk::kMaxRtpBufSize;
    largest.rtp_buf_delay = sdk::kMaxRtpBufDelay;
    ASSERT_TRUE(dev->Start(largest));
    dev->Stop();
    sim_->ClearRecords();

    // Frequencies the device protocol cannot carry are refused whole; every value it can carry goes out
    // as it is.
    for (const std::vector<uint32_t>& freqs :
         {std::vector<uint32_t>{2147483648u, 98700}, std::vector<uint32_t>{98700, 4294967295u}}) {
        EXPECT_FALSE(dev->SetFmFreq(freqs.data())) << freqs[0] << ", " << freqs[1];
    }
    EXPECT_EQ(sim_->CountReceived("set_fm_freq"), 0u);
    const std::vector<uint32_t> extremes = {sdk::kMaxFmFreqKhz, 0};
    EXPECT_TRUE(dev->SetFmFreq(extremes.data()));
    EXPECT_EQ(sim_->FmFreqs(), (std::vector<int32_t>{2147483647, 0}));
    sim_->ClearRecords();

    // Null arrays while there are tuners.
    EXPECT_FALSE(dev->GetFmFreq(nullptr, false));
    EXPECT_FALSE(dev->SetFmFreq(nullptr));
    EXPECT_FALSE(dev->GetFmQuality(nullptr, false));
    EXPECT_FALSE(dev->GetRdsData(nullptr, true));
    EXPECT_EQ(sim_->CountReceived("set_fm_freq"), 0u);
    EXPECT_EQ(sim_->CountReceived("get_rds_data"), 0u);
}

TEST_F(SdkRoad, ARefusedStartLeavesTheRunningCallbackAlone) {
    cfg_.tuners = 1;
    ASSERT_NO_FATAL_FAILURE(StartSim());
    std::unique_ptr<sdk::IQl468> dev(sdk::CreateQl468());
    ASSERT_TRUE(dev->Init(InitSettings()));
    Blocks first(0), second(0);
    ASSERT_TRUE(dev->Start(StartSettings(first)));
    ASSERT_TRUE(first.WaitForCalls(3));
    EXPECT_FALSE(dev->Start(StartSettings(second)));  // audio is running
    const size_t calls = first.Calls();
    EXPECT_TRUE(first.WaitForCalls(calls + 10));
    EXPECT_EQ(second.Calls(), 0u);
    // Deleting the object while audio runs stops it first.
    dev.reset();
    EXPECT_TRUE(sim_->WaitFor([&] { return sim_->StreamTargets() == std::vector<std::string>{""}; }, 10s));
}

}  // namespace
