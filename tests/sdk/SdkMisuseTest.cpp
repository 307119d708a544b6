// What a careless host meets through the public header and the debug shared library: calls made from
// inside the audio callbacks, a delete made there, and connection settings that cannot work. None of
// them may end the process or leave the host waiting.
#include <gtest/gtest.h>
#include <kestrune/Ql468Sdk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ql468-sim/Ql468Sim.h"
#include "support/AddressSettingCases.h"
#include "support/Tolerances.h"

namespace {

using namespace std::chrono_literals;
namespace sdk = Kestrune::SDK;

class SdkMisuse : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_.tuners = 2;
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
    sdk::DeviceStartSettings StartSettings() const {
        sdk::DeviceStartSettings s;
        s.rtp_buf_size = testsupport::kHostRtpBufSize;
        s.rtp_buf_delay = testsupport::kHostRtpBufDelay;
        return s;
    }
    bool StreamsOff() const {
        return sim_->WaitFor([&] { return sim_->StreamTargets() == std::vector<std::string>{"", ""}; }, 10s);
    }

    sim::Ql468SimConfig cfg_;
    std::unique_ptr<sim::Ql468Sim> sim_;
};

// Counts calls of a callback and lets the test wait for a number of them.
class Calls {
public:
    void Add() {
        std::lock_guard<std::mutex> lock(mu_);
        ++n_;
        cv_.notify_all();
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return n_ >= n; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mu_);
        return n_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t n_ = 0;
};

// Called from inside either callback, Init, Start, Stop and Close, and every call that would wait for
// the device (FindActiveDevices, SetFmFreq, the tuner getters with refresh) are refused: nothing is sent,
// the audio runs on, the device still streams to the host, and the host's own Stop afterwards works. The
// getters without refresh work there and send nothing either.
TEST_F(SdkMisuse, LifecycleCallsFromInsideACallbackAreRefused) {
    struct Op {
        const char* name;
        const char* request;  // what the call would send to the device
        bool refused;
        bool hasResult;                          // false: a void call, known by its effects only
        std::function<bool(sdk::IQl468&)> call;  // the call's result
    };
    const sdk::DeviceInitSettings init = InitSettings();
    const uint16_t controlPort = sim_->ControlPort();
    const Op ops[] = {
        {"Stop", "set_inputs", true, false, [](sdk::IQl468& d) { return d.Stop(), false; }},
        {"Close", "set_inputs", true, false, [](sdk::IQl468& d) { return d.Close(), false; }},
        {"Start", "set_inputs", true, true, [](sdk::IQl468& d) { return d.Start(sdk::DeviceStartSettings()); }},
        {"Init", "get_dev_info", true, true, [&](sdk::IQl468& d) { return d.Init(init); }},
        {"FindActiveDevices", "dev_find", true, true,
         [&](sdk::IQl468&) {
             std::vector<sdk::DeviceInfoEx> found(1);  // emptied also when refused
             const bool ok = sdk::FindActiveDevices("127.0.0.1", 0, "127.0.0.1", controlPort, found);
             return ok || !found.empty();
         }},
        {"SetFmFreq", "set_fm_freq", true, true,
         [](sdk::IQl468& d) {
             const uint32_t freqs[2] = {90000, 90100};
             return d.SetFmFreq(freqs);
         }},
        {"GetFmFreq with refresh", "get_fm_freq", true, true,
         [](sdk::IQl468& d) {
             uint32_t freqs[2] = {};
             return d.GetFmFreq(freqs, true);
         }},
        {"GetFmQuality with refresh", "get_fm_quality", true, true,
         [](sdk::IQl468& d) {
             sdk::Ql468TunerQualityValues values[2];
             return d.GetFmQuality(values, true);
         }},
        {"GetRdsData with refresh", "get_rds_data", true, true,
         [](sdk::IQl468& d) {
             sdk::Ql468TunerRdsDataValues values[2];
             return d.GetRdsData(values, true);
         }},
        {"GetFmFreq without refresh", "get_fm_freq", false, true,
         [](sdk::IQl468& d) {
             uint32_t freqs[2] = {};
             return d.GetFmFreq(freqs, false) && freqs[0] == static_cast<uint32_t>(sim::InitialFreqKhz(0)) &&
                    freqs[1] == static_cast<uint32_t>(sim::InitialFreqKhz(1));
         }},
        {"GetFmQuality without refresh", "get_fm_quality", false, true,
         [](sdk::IQl468& d) {
             sdk::Ql468TunerQualityValues values[2];
             return d.GetFmQuality(values, false) && values[1].snr == static_cast<uint32_t>(sim::QualityValue(1, 1));
         }},
        {"GetRdsData without refresh", "get_rds_data", false, true,
         [](sdk::IQl468& d) {
             sdk::Ql468TunerRdsDataValues values[2];
             return d.GetRdsData(values, false) && !values[1].psrv.empty();
         }},
    };
    for (bool inRecvBuffersCallback : {false, true}) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(op.name) +
                         (inRecvBuffersCallback ? " in recv_buffers_callback" : " in audio_callback"));
            std::unique_ptr<sdk::IQl468> dev(sdk::CreateQl468());
            ASSERT_TRUE(dev->Init(InitSettings()));
            Calls calls;
            std::atomic<bool> started{false};  // the callbacks may begin before Start has returned
            std::atomic<int> result{-1};
            auto misuse = [&] {
                if (started && result.load() == -1) result = op.call(*dev) ? 1 : 0;
                calls.Add();
            };
            sdk::DeviceStartSettings start = StartSettings();
            if (inRecvBuffersCallback)
                start.recv_buffers_callback = [&](std::vector<float*>&, uint64_t) { misuse(); };
            else
                start.audio_callback = [&](const std::vector<float*>&, uint64_t) { misuse(); };
            ASSERT_TRUE(dev->Start(start));
            sim_->ClearRecords();
            started = true;
            ASSERT_TRUE(sim_->WaitFor([&] { return result.load() != -1; }, 10s));
            if (op.hasResult) {
                EXPECT_EQ(result.load(), op.refused ? 0 : 1);
            }
            // Nothing happened: nothing was sent, the audio runs on and the device still streams to
            // the host.
            EXPECT_TRUE(calls.WaitFor(calls.Count() + 5));
            EXPECT_EQ(sim_->CountReceived(op.request), 0u);
            EXPECT_EQ(dev->GetState(), sdk::RtpActive);
            EXPECT_EQ(dev->GetRecChansCount(), 2u);
            for (const std::string& target : sim_->StreamTargets()) EXPECT_NE(target, "");
            dev->Stop();
            EXPECT_EQ(dev->GetState(), sdk::Connected);
            EXPECT_TRUE(StreamsOff());
        }
    }
}

// A delete from inside a callback cannot be refused: no callback of the object runs after it, and the
// connection is closed (the device told to stop streaming) once the callback has returned. The first
// callbacks may come while Start still waits on the host's thread (here the device holds back its
// acknowledgements of "set_inputs" and of its read-back, within the host's repeat interval, so that
// they do): the release then waits for Start to end, and the audio is stopped all the same. Each case
// runs in several rounds, since a release that overlaps Start breaks only on some of them.
TEST_F(SdkMisuse, DeleteFromInsideACallbackClosesTheConnectionAfterwards) {
    struct Case {
        size_t atBlock;   // the callback that deletes, counted from 1
        int slowStartMs;  // how long the device holds back its acknowledgements of the two messages
    };
    const Case cases[] = {{1, 150}, {20, 150}, {1, 0}, {20, 0}};
    int deletesBeforeStartReturned = 0;
    for (int round = 0; round < 4; ++round) {
        for (const Case& c : cases) {
            const bool inRecvBuffersCallback = round % 2 == 1;
            SCOPED_TRACE("round " + std::to_string(round) + ": delete in the " + std::to_string(c.atBlock) +
                         ". call of " + (inRecvBuffersCallback ? "recv_buffers_callback" : "audio_callback") +
                         ", set_inputs and get_inputs acknowledged after " + std::to_string(c.slowStartMs) + " ms");
            sim::MsgFaults slow;
            slow.ack_delay_ms = c.slowStartMs;
            sim_->SetFaults("set_inputs", slow);
            sim_->SetFaults("get_inputs", slow);
            sdk::IQl468* dev = sdk::CreateQl468();
            ASSERT_TRUE(dev->Init(InitSettings()));
            sim_->ClearRecords();
            Calls deletes;
            std::atomic<size_t> blocks{0};
            std::atomic<bool> deleted{false};
            std::atomic<size_t> callsAfterDelete{0};
            auto misuse = [&] {
                if (deleted) {
                    ++callsAfterDelete;
                    return;
                }
                if (++blocks == c.atBlock) {
                    delete dev;
                    deleted = true;
                    deletes.Add();
                }
            };
            sdk::DeviceStartSettings start = StartSettings();
            if (inRecvBuffersCallback)
                start.recv_buffers_callback = [&](std::vector<float*>&, uint64_t) { misuse(); };
            else
                start.audio_callback = [&](const std::vector<float*>&, uint64_t) { misuse(); };
            // The object may be gone when Start returns: nothing of it is touched afterwards. With the
            // acknowledgements held back, a machine that stalls them past the host's repeats fails Start
            // (which then switches the inputs off itself); that is not what this looks at.
            const bool startedAudio = dev->Start(start);
            if (c.slowStartMs == 0) {
                EXPECT_TRUE(startedAudio);
            }
            if (deleted) ++deletesBeforeStartReturned;
            ASSERT_TRUE(deletes.WaitFor(1));
            // Switched on by Start, off by the release, and each time read back.
            EXPECT_TRUE(StreamsOff());
            if (startedAudio) {
                EXPECT_TRUE(sim_->WaitForMessage("get_inputs", 2, 10s));
            }
            EXPECT_EQ(sim_->CountReceived("set_inputs"), 2u);
            EXPECT_EQ(callsAfterDelete.load(), 0u);
        }
    }
    sim_->ClearFaults();
    // The slow cases delete while Start waits, unless the machine held the audio thread back.
    EXPECT_GT(deletesBeforeStartReturned, 0);
}

// Settings that cannot work fail at once, before anything is sent, rather than after the 2 s wait for
// an acknowledgement that cannot come or with the device told to stream where no host listens. No text
// here needs a name look-up. A host name is still taken for either setting.
TEST_F(SdkMisuse, UnusableAddressesFailInitAtOnce) {
    std::unique_ptr<sdk::IQl468> dev(sdk::CreateQl468());
    for (const testsupport::UnusableAddressCase& c : testsupport::UnusableAddressCases()) {
        SCOPED_TRACE("device_ip \"" + testsupport::PrintableSetting(c.device_ip) + "\", host_ip \"" +
                     testsupport::PrintableSetting(c.host_ip) + "\"");
        sdk::DeviceInitSettings s = InitSettings();
        s.device_ip = c.device_ip;
        s.host_ip = c.host_ip;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(dev->Init(s));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
        EXPECT_EQ(dev->GetState(), sdk::Disconnected);
    }
    EXPECT_EQ(sim_->CountReceived("get_dev_info"), 0u);
    // The same object connects once the settings are right, by name too.
    for (bool nameForDevice : {true, false}) {
        SCOPED_TRACE(nameForDevice ? "device_ip localhost" : "host_ip localhost");
        sdk::DeviceInitSettings s = InitSettings();
        (nameForDevice ? s.device_ip : s.host_ip) = "localhost";
        EXPECT_TRUE(dev->Init(s));
        EXPECT_EQ(dev->GetState(), sdk::Connected);
    }
}

// A search whose addresses cannot work fails at once, with nothing sent, rather than listening 3 s for
// answers that cannot come or sending where no device is. The wildcard host address is taken.
TEST_F(SdkMisuse, UnusableAddressesFailFindAtOnce) {
    for (const testsupport::UnusableFindCase& c : testsupport::UnusableFindCases()) {
        SCOPED_TRACE("host_ip \"" + testsupport::PrintableSetting(c.host_ip) + "\", broadcast_ip \"" +
                     testsupport::PrintableSetting(c.broadcast_ip) + "\"");
        std::vector<sdk::DeviceInfoEx> found(1);  // emptied
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(sdk::FindActiveDevices(c.host_ip, 0, c.broadcast_ip, sim_->ControlPort(), found));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
        EXPECT_TRUE(found.empty());
    }
    EXPECT_EQ(sim_->CountReceived("dev_find"), 0u);

    std::vector<sdk::DeviceInfoEx> found;
    ASSERT_TRUE(sdk::FindActiveDevices("0.0.0.0", 0, "127.0.0.1", sim_->ControlPort(), found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ip, "127.0.0.1");
    EXPECT_EQ(found[0].port, sim_->ControlPort());
}

}  // namespace
