// Tests of the whole control road of a Ql468 against the simulated device on loopback: Init with the
// record, state and tuner reads, every tuner request with and without refresh, setting frequencies,
// the time-outs with their texts, Close, the message hook, "get_time" (also in floods), the
// acknowledgement waits, the peer filter, strangers' datagrams in the log, the channel-count rules and
// destruction without Close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audiodevs/KestruneDeviceQl468.h"
#include "core/StrUtils.h"
#include "net/INet.h"
#include "ql468-sim/Ql468Sim.h"
#include "sim/SimTestClient.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/LoopbackTraits.h"

namespace {

using namespace std::chrono_literals;
using Kestrune::DeviceInfo;
using Kestrune::DeviceInitSettings;
using Kestrune::DeviceQl468;
using Kestrune::TunerQualityValues;
using Kestrune::TunerRdsDataValues;

constexpr wchar_t kExpired[] = L"Message response time has expired";
// The lock trace's lines, written whenever a lock was waited for or held 5 ms or more.
constexpr wchar_t kLockTrace[] = L"LOCK: ";
constexpr wchar_t kNotConnected[] = L"Device is not connected";

// The text of a record, which is then taken as checked.
std::wstring TextOf(ErrInfo err) {
    err.SetChecked();
    return err.GetErrStr();
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::vector<uint32_t> SimFreqs(uint32_t tuners) {
    std::vector<uint32_t> out;
    for (uint32_t t = 0; t < tuners; ++t) out.push_back(static_cast<uint32_t>(sim::InitialFreqKhz(t)));
    return out;
}

// Raw "dev_info" members with the simulator's record but the given counts and firmware.
std::string DevInfoMembers(uint32_t inputs, uint32_t outputs, uint32_t firmware) {
    return "\"audio_protocol\":2,\"control_protocol\":4,\"firmware\":" + std::to_string(firmware) +
           ",\"hardware\":3,\"inputs\":" + std::to_string(inputs) + ",\"outputs\":" + std::to_string(outputs) +
           ",\"rtp_port\":5000,\"software\":259,\"unit_id\":\"SIM468-0001\",\"unit_type\":\"QL468\"";
}

// Sends count messages from `from`, in batches of 20, each batch acknowledged before the next (unless
// the messages are such that the host acknowledges none), so that no socket buffer overflows.
void SendInBatches(simtest::Client& from, const sim::Addr& to, const char* name, uint32_t count, uint32_t& id,
                   const std::string& members, bool acknowledged = true) {
    for (uint32_t i = 0; i < count; i += 20) {
        for (uint32_t j = 0; j < 20; ++j) ASSERT_TRUE(from.Send(to, name, ++id, members));
        for (uint32_t j = 0; j < 20 && acknowledged; ++j) ASSERT_TRUE(from.Recv(10s).has_value());
    }
}

class Ql468Road : public ::testing::Test {
protected:
    void SetUp() override {
        control_.reset(Network::CreateNetManager(L"devs control", true, 0));
        audio_.reset(Network::CreateNetManager(L"devs audio", true, 0));
        ASSERT_TRUE(control_ && audio_);
        cfg_.tuners = 4;
        cfg_.outputs = 1;
    }

    void StartSim() {
        sim_ = std::make_unique<sim::Ql468Sim>(cfg_);
        ASSERT_TRUE(sim_->Start()) << sim_->LastError();
    }

    DeviceInitSettings Settings() const {
        DeviceInitSettings s;
        s.device_ip = L"127.0.0.1";
        s.device_port = sim_->ControlPort();
        s.host_ip = L"127.0.0.1";
        return s;
    }

    // A device object, with the given time-outs, initialised against the simulator.
    ErrInfo Connect(uint32_t ackMs = DeviceQl468::kDefaultTimeOutMs,
                    uint32_t responseMs = DeviceQl468::kDefaultTimeOutMs) {
        dev_ = std::make_unique<DeviceQl468>(*control_, *audio_);
        dev_->SetTimeOuts(ackMs, responseMs);
        return dev_->Init(Settings());
    }

    void ConnectOk() {
        ErrInfo err = Connect();
        ASSERT_TRUE(err.IsOk()) << TextOf(err);
    }

    bool NoSocketsLeft() {
        return WaitUntil([this] { return control_->GetNumSockets() == 0; });
    }

    std::vector<uint32_t> StoredFreqs() {
        std::vector<uint32_t> f(dev_->GetRecChansCount(), 0);
        EXPECT_TRUE(dev_->GetFmFreq(f.data(), false));
        return f;
    }

    // Declared first so that it outlives everything that writes to the log.
    testsupport::LogCapture log_;
    sim::Ql468SimConfig cfg_;
    std::unique_ptr<Network::INetManager> control_;
    std::unique_ptr<Network::INetManager> audio_;
    std::unique_ptr<sim::Ql468Sim> sim_;
    std::unique_ptr<DeviceQl468> dev_;  // destroyed first
};

TEST_F(Ql468Road, InitReadsRecordStateAndTuners) {
    StartSim();
    ConnectOk();
    EXPECT_EQ(dev_->GetState(), Kestrune::DeviceStateConnected);

    const DeviceInfo& info = dev_->GetDeviceInfo();
    EXPECT_EQ(info.unit_id, L"SIM468-0001");
    EXPECT_EQ(info.hardware, 3u);
    EXPECT_EQ(info.firmware, 17u);
    EXPECT_EQ(info.software, 259u);
    EXPECT_EQ(info.audio_protocol, 2u);
    EXPECT_EQ(info.control_protocol, 4u);
    EXPECT_EQ(info.rtp_port, sim_->RtpPort());
    EXPECT_EQ(info.device_freq, 48000u);
    EXPECT_EQ(dev_->GetRecChansCount(), 4u);
    EXPECT_EQ(dev_->GetPlayChansCount(), 1u);
    EXPECT_EQ(dev_->GetSampleFreq(), 48000u);

    const std::wstring dev = Utf8ToWide(sim_->ControlAddr().ToString());
    EXPECT_TRUE(log_.WaitFor(L"Unit SIM468-0001 : \"dev_info\" from " + dev +
                             L" type=QL468 id=SIM468-0001; rec.chans=4 play.chans=1"))
        << log_.Dump();
    EXPECT_TRUE(log_.WaitFor(L"Device connected: " + dev + L" type=QL468 id=SIM468-0001; rec.chans=4 play.chans=1"))
        << log_.Dump();

    std::vector<std::string> names;
    for (const auto& m : sim_->Received()) names.push_back(m.name);
    const std::vector<std::string> expected = {"get_dev_info", "get_state", "get_fm_freq", "get_fm_quality",
                                               "get_rds_data"};
    EXPECT_EQ(names, expected);

    // The values read during Init, handed out without asking the device again.
    EXPECT_EQ(StoredFreqs(), SimFreqs(4));
    std::vector<TunerQualityValues> q(4);
    ASSERT_TRUE(dev_->GetFmQuality(q.data(), false));
    for (uint32_t t = 0; t < 4; ++t) {
        EXPECT_EQ(q[t].rssi, static_cast<uint32_t>(sim::QualityValue(t, 0)));
        EXPECT_EQ(q[t].snr, static_cast<uint32_t>(sim::QualityValue(t, 1)));
        EXPECT_EQ(q[t].multipath, static_cast<uint32_t>(sim::QualityValue(t, 2)));
        EXPECT_EQ(q[t].pilot, static_cast<uint32_t>(sim::QualityValue(t, 3)));
        EXPECT_EQ(q[t].valid, static_cast<uint32_t>(sim::QualityValue(t, 4)));
    }
    std::vector<TunerRdsDataValues> rds(4);
    ASSERT_TRUE(dev_->GetRdsData(rds.data(), false));
    for (uint32_t t = 0; t < 4; ++t) {
        EXPECT_EQ(rds[t].psrv, Utf8ToWide(sim::RdsPsrv(t)));
        EXPECT_EQ(rds[t].text, Utf8ToWide(sim::RdsText(t)));
        EXPECT_EQ(rds[t].time, Utf8ToWide(sim::RdsTime(t)));
    }
    EXPECT_EQ(sim_->Received().size(), expected.size());
}

TEST_F(Ql468Road, RefreshAsksTheDeviceAndStoredValuesServeWithout) {
    StartSim();
    ConnectOk();
    // An unsolicited "fm_freq" replaces the stored list; only a refresh asks the device again.
    ASSERT_TRUE(sim_->SendToHost("fm_freq", "\"freq\":[1,2,3,4]"));
    ASSERT_TRUE(WaitUntil([this] { return StoredFreqs() == std::vector<uint32_t>{1, 2, 3, 4}; }));
    EXPECT_EQ(sim_->CountReceived("get_fm_freq"), 1u);

    std::vector<uint32_t> f(4, 0);
    ASSERT_TRUE(dev_->GetFmFreq(f.data(), true));
    EXPECT_EQ(f, SimFreqs(4));
    EXPECT_EQ(sim_->CountReceived("get_fm_freq"), 2u);

    ASSERT_TRUE(sim_->SendToHost("fm_quality",
                                 "\"multipath\":[0,0,0,0],\"pilot\":[0,0,0,0],\"rssi\":[7,7,7,7],"
                                 "\"snr\":[0,0,0,0],\"valid\":[0,0,0,0]"));
    std::vector<TunerQualityValues> q(4);
    ASSERT_TRUE(WaitUntil([&] { return dev_->GetFmQuality(q.data(), false) && q[3].rssi == 7; }));
    ASSERT_TRUE(dev_->GetFmQuality(q.data(), true));
    EXPECT_EQ(q[3].rssi, static_cast<uint32_t>(sim::QualityValue(3, 0)));
    EXPECT_EQ(sim_->CountReceived("get_fm_quality"), 2u);

    std::vector<TunerRdsDataValues> rds(4);
    ASSERT_TRUE(dev_->GetRdsData(rds.data(), true));
    EXPECT_EQ(rds[2].text, Utf8ToWide(sim::RdsText(2)));
    EXPECT_EQ(sim_->CountReceived("get_rds_data"), 2u);

    // A null array is refused without sending.
    EXPECT_FALSE(dev_->GetFmFreq(nullptr, true));
    EXPECT_FALSE(dev_->SetFmFreq(nullptr));
    EXPECT_FALSE(dev_->GetFmQuality(nullptr, false));
    EXPECT_FALSE(dev_->GetRdsData(nullptr, false));
    EXPECT_EQ(sim_->CountReceived("get_fm_freq"), 2u);
}

TEST_F(Ql468Road, SetFmFreqSetsAndReadsBack) {
    StartSim();
    ConnectOk();
    const std::vector<uint32_t> wanted = {88000, 89100, 90200, 107900};
    ASSERT_TRUE(dev_->SetFmFreq(wanted.data()));
    EXPECT_EQ(sim_->FmFreqs(), (std::vector<int32_t>{88000, 89100, 90200, 107900}));
    EXPECT_EQ(StoredFreqs(), wanted);

    const auto sets = sim_->Received("set_fm_freq");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_NE(sets[0].text.find("\"freq\":[88000,89100,90200,107900]"), std::string::npos) << sets[0].text;
    const auto all = sim_->Received();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2].name, "set_fm_freq");
    EXPECT_EQ(all.back().name, "get_fm_freq");

    // The set goes through but the read-back never comes: false.
    dev_->SetTimeOuts(2000, 300);
    sim::MsgFaults noReply;
    noReply.no_reply = true;
    sim_->SetFaults("get_fm_freq", noReply);
    const std::vector<uint32_t> other = {95000, 96000, 97000, 98000};
    EXPECT_FALSE(dev_->SetFmFreq(other.data()));
    EXPECT_EQ(sim_->FmFreqs(), (std::vector<int32_t>{95000, 96000, 97000, 98000}));
    EXPECT_EQ(StoredFreqs(), wanted);
}

TEST_F(Ql468Road, InitFailuresLeaveNoConnection) {
    struct Case {
        const char* what;
        std::function<void(sim::Ql468SimConfig&)> setup;
        const wchar_t* logLine;  // null: none expected
    };
    sim::MsgFaults noAck;
    noAck.no_ack = true;
    sim::MsgFaults noReply;
    noReply.no_reply = true;
    const Case cases[] = {
        {"silent device", [&](sim::Ql468SimConfig& c) { c.faults["*"] = noAck; }, nullptr},
        {"ack without reply", [&](sim::Ql468SimConfig& c) { c.faults["get_dev_info"] = noReply; }, nullptr},
        {"state not acknowledged", [&](sim::Ql468SimConfig& c) { c.faults["get_state"] = noAck; }, nullptr},
        {"wrong type", [](sim::Ql468SimConfig& c) { c.unit_type = "QL196"; },
         L"Unexpected device type: 'QL196' instead of 'QL468'"},
        {"no sample rate", [](sim::Ql468SimConfig& c) { c.send_sample_rate = false; }, nullptr},
        {"empty unit id", [](sim::Ql468SimConfig& c) { c.unit_id.clear(); }, nullptr},
        {"too many tuners", [](sim::Ql468SimConfig& c) { c.tuners = 65; },
         L"\"dev_info\" refused: rec.chans=65 play.chans=1, at most 64 are supported"},
        {"too many outputs", [](sim::Ql468SimConfig& c) { c.outputs = 65; },
         L"\"dev_info\" refused: rec.chans=4 play.chans=65, at most 64 are supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cfg_ = sim::Ql468SimConfig();
        cfg_.tuners = 4;
        cfg_.outputs = 1;
        c.setup(cfg_);
        StartSim();
        log_.Clear();
        ErrInfo err = Connect(400, 400);
        EXPECT_EQ(TextOf(err), kExpired);
        EXPECT_EQ(dev_->GetState(), Kestrune::DeviceStateDisconnected);
        EXPECT_TRUE(dev_->GetDeviceInfo().unit_id.empty());
        EXPECT_EQ(dev_->GetRecChansCount(), 0u);
        EXPECT_TRUE(NoSocketsLeft());
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log_.WaitFor(c.logLine)) << log_.Dump();
        }
        EXPECT_EQ(TextOf(dev_->SendMsgGetFmFreq(true)), kNotConnected);
        EXPECT_EQ(TextOf(dev_->RequestDevInfo(false)), kNotConnected);
        dev_.reset();
        sim_.reset();
    }
}

TEST_F(Ql468Road, TunerRequestFailuresAndRefusedReplies) {
    StartSim();
    ConnectOk();
    dev_->SetTimeOuts(400, 400);
    struct Case {
        const char* request;
        sim::MsgFaults faults;
        std::function<ErrInfo()> call;
        const wchar_t* text;
        const wchar_t* logLine;
    };
    sim::MsgFaults noReply;
    noReply.no_reply = true;
    sim::MsgFaults shortArray;
    shortArray.short_array = true;
    sim::MsgFaults noAck;
    noAck.no_ack = true;
    auto freq = [this] { return dev_->SendMsgGetFmFreq(true); };
    auto quality = [this] { return dev_->SendMsgGetFmQuality(true); };
    auto rds = [this] { return dev_->SendMsgGetRdsData(true); };
    const Case cases[] = {
        {"get_fm_freq", noReply, freq, L"Device response timeout expired for expected \"fm_freq\"", nullptr},
        {"get_fm_quality", noReply, quality, L"Device response timeout expired for expected \"fm_quality\"", nullptr},
        {"get_rds_data", noReply, rds, L"Device response timeout expired for expected \"rds_data\"", nullptr},
        {"get_fm_freq", shortArray, freq, L"Device response timeout expired for expected \"fm_freq\"",
         L"Freq list size is not correct"},
        {"get_fm_quality", shortArray, quality, L"Device response timeout expired for expected \"fm_quality\"",
         L"Fm quality list size is not correct"},
        {"get_rds_data", shortArray, rds, L"Device response timeout expired for expected \"rds_data\"",
         L"Fm RDS data list size is not correct"},
        {"get_fm_freq", noAck, freq, kExpired, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + (c.faults.no_ack     ? " no ack"
                                               : c.faults.no_reply ? " no reply"
                                                                   : " short"));
        sim_->ClearFaults();
        sim_->SetFaults(c.request, c.faults);
        log_.Clear();
        EXPECT_EQ(TextOf(c.call()), c.text);
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log_.WaitFor(c.logLine)) << log_.Dump();
        }
    }
    // The interface reports the same failures as false; a refused reply kept the stored values.
    sim_->ClearFaults();
    sim_->SetFaults("get_fm_freq", shortArray);
    std::vector<uint32_t> f(4, 0);
    EXPECT_FALSE(dev_->GetFmFreq(f.data(), true));
    EXPECT_EQ(StoredFreqs(), SimFreqs(4));

    // The connection is still good once the device behaves.
    sim_->ClearFaults();
    dev_->SetTimeOuts(5000, 5000);
    EXPECT_TRUE(dev_->GetFmFreq(f.data(), true));
    EXPECT_EQ(dev_->GetState(), Kestrune::DeviceStateConnected);
}

// A request waits for its acknowledgement within the acknowledgement limit of the send, and for the
// reply within the reply limit of the acknowledgement, whatever order the two arrive in.
TEST_F(Ql468Road, TheReplyLimitCountsFromTheAcknowledgement) {
    StartSim();
    ConnectOk();
    dev_->SetTimeOuts(800, 400);
    struct Case {
        int ackDelayMs;
        int replyDelayMs;
        bool replyFirst;
        const wchar_t* text;
    };
    const Case cases[] = {
        {300, 500, false, L""},  // the reply comes later than its limit after the send: still in time
        {300, 1100, false, L"Device response timeout expired for expected \"fm_freq\""},  // 400 ms late
        {500, 0, true, L""},        // the reply before its acknowledgement
        {1200, 0, true, kExpired},  // the acknowledgement 400 ms late, though the reply came
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ack after " << c.ackDelayMs << " ms, reply after " << c.replyDelayMs);
        sim::MsgFaults late;
        late.ack_delay_ms = c.ackDelayMs;
        late.reply_delay_ms = c.replyDelayMs;
        late.reply_before_ack = c.replyFirst;
        sim_->ClearFaults();
        sim_->SetFaults("get_fm_freq", late);
        EXPECT_EQ(TextOf(dev_->SendMsgGetFmFreq(true)), c.text);
        // Whatever of it came late lands before the next case.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max(c.ackDelayMs, c.replyDelayMs) + 100));
    }
}

TEST_F(Ql468Road, InitSucceedsWhenATunerReadFails) {
    sim::MsgFaults noReply;
    noReply.no_reply = true;
    cfg_.faults["get_fm_quality"] = noReply;
    StartSim();
    ErrInfo err = Connect(2000, 300);
    ASSERT_TRUE(err.IsOk()) << TextOf(err);
    EXPECT_EQ(dev_->GetState(), Kestrune::DeviceStateConnected);
    EXPECT_TRUE(log_.WaitFor(L"Device response timeout expired for expected \"fm_quality\"")) << log_.Dump();
    std::vector<TunerQualityValues> q(4);
    ASSERT_TRUE(dev_->GetFmQuality(q.data(), false));
    EXPECT_EQ(q[1].snr, 0u);
    // The tuners start at 100.5 MHz until the device reports; here it did.
    EXPECT_EQ(StoredFreqs(), SimFreqs(4));
    EXPECT_EQ(sim_->CountReceived("get_rds_data"), 1u);
}

TEST_F(Ql468Road, TunersStartAtTheInitialFrequency) {
    sim::MsgFaults noReply;
    noReply.no_reply = true;
    cfg_.faults["get_fm_freq"] = noReply;
    StartSim();
    ASSERT_TRUE(Connect(2000, 300).IsOk());
    EXPECT_EQ(StoredFreqs(), std::vector<uint32_t>(4, DeviceQl468::kInitialFreqKhz));
}

TEST_F(Ql468Road, NoTunersKeepsEveryListEmpty) {
    cfg_.tuners = 0;
    StartSim();
    ASSERT_TRUE(Connect(2000, 300).IsOk());
    uint32_t sentinel = 7;
    EXPECT_TRUE(dev_->GetFmFreq(&sentinel, false));
    EXPECT_EQ(sentinel, 7u);
    ASSERT_TRUE(sim_->SendToHost("fm_freq", "\"freq\":[1]"));
    EXPECT_TRUE(log_.WaitFor(L"Freq list size is not correct"));
}

TEST_F(Ql468Road, SecondInitFailsAndCloseReturnsToDisconnected) {
    StartSim();
    ConnectOk();
    EXPECT_EQ(TextOf(dev_->Init(Settings())), L"Can not init object, device already connected");
    EXPECT_EQ(dev_->GetState(), Kestrune::DeviceStateConnected);
    std::vector<uint32_t> f(4, 0);
    EXPECT_TRUE(dev_->GetFmFreq(f.data(), true));

    dev_->Close();
    EXPECT_EQ(dev_->GetState(), Kestrune::DeviceStateDisconnected);
    EXPECT_TRUE(dev_->GetDeviceInfo().unit_id.empty());
    EXPECT_EQ(dev_->GetRecChansCount(), 0u);
    EXPECT_EQ(dev_->GetSampleFreq(), 0u);
    EXPECT_TRUE(NoSocketsLeft());
    std::vector<uint32_t> sentinel(4, 5);
    EXPECT_TRUE(dev_->GetFmFreq(sentinel.data(), false));
    EXPECT_EQ(sentinel, std::vector<uint32_t>(4, 5));
    EXPECT_FALSE(dev_->GetFmFreq(sentinel.data(), true));
    EXPECT_FALSE(dev_->SetFmFreq(sentinel.data()));
    EXPECT_EQ(TextOf(dev_->RequestState(true)), kNotConnected);
    dev_->Close();  // nothing to do

    // The object connects again.
    const size_t before = sim_->CountReceived("get_dev_info");
    ErrInfo again = dev_->Init(Settings());
    ASSERT_TRUE(again.IsOk()) << TextOf(again);
    EXPECT_EQ(sim_->CountReceived("get_dev_info"), before + 1);
    EXPECT_EQ(StoredFreqs(), SimFreqs(4));
}

TEST_F(Ql468Road, MessageHookSeesEveryMessageAfterItsHandler) {
    StartSim();
    dev_ = std::make_unique<DeviceQl468>(*control_, *audio_);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    bool freqsStoredFirst = false;
    DeviceInitSettings s = Settings();
    s.msg_callback = [&](const std::shared_ptr<Network::JsonMsg>& msg) {
        bool stored = false;
        if (msg->msg_type == L"fm_freq") {
            std::vector<uint32_t> f(4, 0);
            stored = dev_->GetFmFreq(f.data(), false) && f == SimFreqs(4);
        }
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(WideToUtf8(msg->msg_type));
        if (msg->msg_type == L"fm_freq") freqsStoredFirst = stored;
        changed.notify_all();
    };
    ErrInfo err = dev_->Init(s);
    ASSERT_TRUE(err.IsOk()) << TextOf(err);
    {
        // The hook runs after the waiters were woken, so the last reply's call may follow Init's return.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 10s, [&] { return seen.size() >= 5; });
        EXPECT_EQ(seen, (std::vector<std::string>{"dev_info", "state", "fm_freq", "fm_quality", "rds_data"}));
        EXPECT_TRUE(freqsStoredFirst);
    }
    dev_->Close();  // no further calls into the hook's locals
}

TEST_F(Ql468Road, GetTimeIsAnsweredWithoutHoldingUpTheConnection) {
    StartSim();
    // Acknowledgement waits long enough that waiting on the worker thread would stall the answer.
    ErrInfo err = Connect(30000, 30000);
    ASSERT_TRUE(err.IsOk()) << TextOf(err);
    ASSERT_TRUE(sim_->SendToHost("get_time", ""));
    ASSERT_TRUE(sim_->WaitForMessage("cur_time", 1, 5s));
    const auto answers = sim_->Received("cur_time");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].json.Find("td"), nullptr) << answers[0].text;
    EXPECT_NE(answers[0].json.Find("utc"), nullptr) << answers[0].text;
    // Traffic goes on as usual.
    EXPECT_TRUE(dev_->SendMsgGetFmFreq(true).IsOk());
}

TEST_F(Ql468Road, FloodsOfGetTimeNeitherPileUpAnswersNorHoldUpTheHostsRequests) {
    StartSim();
    sim::MsgFaults noAck;
    noAck.no_ack = true;
    sim_->SetFaults("cur_time", noAck);  // answers that nobody acknowledges
    std::atomic<uint32_t> getTimes{0};
    dev_ = std::make_unique<DeviceQl468>(*control_, *audio_);
    dev_->SetTimeOuts(5000, 5000);
    DeviceInitSettings settings = Settings();
    settings.msg_callback = [&getTimes](const std::shared_ptr<Network::JsonMsg>& m) {
        if (m->msg_type == L"get_time") ++getTimes;
    };
    ErrInfo err = dev_->Init(settings);
    ASSERT_TRUE(err.IsOk()) << TextOf(err);
    const sim::Addr host = sim_->Received("get_dev_info")[0].from;

    // Another port of the device's address asks for the time again and again: each answer goes out
    // once, and the host's own request is not held up.
    simtest::Client stranger("127.0.0.1");
    ASSERT_TRUE(stranger.Ok());
    // In batches, each acknowledged before the next, so that no socket buffer overflows.
    constexpr uint32_t kBatch = 20;
    constexpr uint32_t kRequests = 15 * kBatch;
    for (uint32_t i = 0; i < kRequests; i += kBatch) {
        for (uint32_t j = 0; j < kBatch; ++j) ASSERT_TRUE(stranger.Send(host, "get_time", 100 + i + j));
        for (uint32_t j = 0; j < kBatch; ++j) {
            auto ack = stranger.Recv(10s);
            ASSERT_TRUE(ack.has_value());
            EXPECT_EQ(ack->Name(), "ack");
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return getTimes.load() >= kRequests; }));
    const std::vector<uint32_t> wanted = {88000, 89100, 90200, 107900};
    ASSERT_TRUE(dev_->SetFmFreq(wanted.data()));
    EXPECT_EQ(sim_->FmFreqs(), (std::vector<int32_t>{88000, 89100, 90200, 107900}));

    // The device itself asks as often: a few answers wait behind the host's requests, the rest are
    // dropped with one line.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(sim_->SendToHost("get_time", ""));
    ASSERT_TRUE(WaitUntil([&] { return getTimes.load() >= kRequests + 30; }));
    const std::vector<uint32_t> other = {95000, 96000, 97000, 98000};
    ASSERT_TRUE(dev_->SetFmFreq(other.data()));
    EXPECT_EQ(sim_->FmFreqs(), (std::vector<int32_t>{95000, 96000, 97000, 98000}));
    const std::wstring dropped = L"Info='KestruneDevice.JsonUdpConnect: replies dropped'";
    EXPECT_TRUE(log_.Contains(L"ErrState: Ok->Error, " + dropped + L", ErrCount = 1; \"cur_time\" answering " +
                              Utf8ToWide(sim_->ControlAddr().ToString()) + L": queue full"))
        << log_.Dump();
    EXPECT_LE(log_.CountContaining(dropped), 2u);  // two when a clock minute began meanwhile
}

TEST_F(Ql468Road, StrangersDatagramsAreSummedUpAndLeaveTheLogToTheHostsFailures) {
    StartSim();
    ConnectOk();
    const sim::Addr host = sim_->Received("get_dev_info")[0].from;
    // A small budget: a line per refused datagram would use it up before the host's own failure.
    log_.Log()->SetEntriesPerMinute(100);
    struct Case {
        const char* what;
        const char* ip;
        const wchar_t* summary;
    };
    const Case cases[] = {
        {"another address", "127.0.0.9", L"Info='KestruneDevice.JsonUdpConnect: datagrams from strangers ignored'"},
        {"another port of the device's address", "127.0.0.1",
         L"Info='KestruneDevice.JsonUdpConnect: received datagrams refused'"},
    };
    uint32_t mark = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.ip) != "127.0.0.1" && !testsupport::LoopbackAliasesKeepTheirSource()) continue;
        log_.Clear();
        simtest::Client stranger(c.ip);
        ASSERT_TRUE(stranger.Ok());
        const std::string oversized(3000, 'x');
        const std::string malformed = std::string("{\"msg\":") + '\0';
        for (int i = 0; i < 300; ++i) {
            ASSERT_TRUE(stranger.SendRaw(host, oversized));
            ASSERT_TRUE(stranger.SendRaw(host, malformed));
        }
        // The device's next message comes after them all: once it is taken, every one was read.
        ++mark;
        ASSERT_TRUE(sim_->SendToHost("fm_freq", "\"freq\":[1,2,3," + std::to_string(mark) + "]"));
        ASSERT_TRUE(WaitUntil([&] { return StoredFreqs() == std::vector<uint32_t>{1, 2, 3, mark}; }));

        const std::vector<uint32_t> tooHigh = {88000, 89100, 90200, Kestrune::kMaxFmFreqKhz + 1u};
        EXPECT_FALSE(dev_->SetFmFreq(tooHigh.data()));
        EXPECT_TRUE(log_.WaitFor(L"SetFmFreq refused, nothing sent: tuner 3")) << log_.Dump();
        // The strangers' datagrams: a line when the run begins (two when a clock minute began meanwhile).
        EXPECT_GE(log_.CountContaining(c.summary), 1u) << log_.Dump();
        EXPECT_LE(log_.CountContaining(c.summary), 2u) << log_.Dump();
        EXPECT_LE(log_.CountContaining(L"recv failed"), 2u) << log_.Dump();
        EXPECT_LE(log_.CountContaining(L"Bad message received"), 2u) << log_.Dump();
    }
}

// A device that keeps sending what the host refuses or did not ask for (replies of the wrong size, a
// record outside Init, records that lack their keys) leaves the first line of each kind as it stands
// and a summary of the rest, so that the host's next failure still finds room in a small log budget.
TEST_F(Ql468Road, ADevicesWrongMessagesAreSummedUpAndLeaveTheLogToTheHostsFailures) {
    StartSim();
    ConnectOk();
    const sim::Addr host = sim_->Received("get_dev_info")[0].from;
    log_.Clear();

    simtest::Client device("127.0.0.1");  // another port of the device's address
    ASSERT_TRUE(device.Ok());
    const struct {
        const char* name;
        std::string members;
        const wchar_t* firstLine;  // the line the first one leaves
    } kinds[] = {
        {"fm_freq", "\"freq\":[1,2,3]", L"Freq list size is not correct"},
        {"fm_quality",
         "\"multipath\":[0],\"pilot\":[0],\"rssi\":[7],\"snr\":[0],\"valid\":[0]",
         L"Fm quality list size is not correct"},
        {"rds_data", "\"psrv\":[\"A\"],\"text\":[\"B\"],\"time\":[\"C\"]", L"Fm RDS data list size is not correct"},
        {"dev_info", DevInfoMembers(4, 1, 17), L"Unit SIM468-0001 : \"dev_info\" from 127.0.0.1:"},
        {"dev_info", "\"inputs\":4,\"outputs\":1", L"Key 'unit_id' is missing or not a string"},
    };
    // The broken records are not acknowledged.
    constexpr uint32_t kEach = 60;
    uint32_t id = 500;
    for (const auto& k : kinds) {
        const bool broken = k.members.find("unit_id") == std::string::npos && std::string(k.name) == "dev_info";
        ASSERT_NO_FATAL_FAILURE(SendInBatches(device, host, k.name, kEach, id, k.members, !broken));
    }
    // The device's next message comes after them all: once it is taken, every one was read.
    ASSERT_TRUE(sim_->SendToHost("fm_freq", "\"freq\":[1,2,3,9]"));
    ASSERT_TRUE(WaitUntil([&] { return StoredFreqs() == std::vector<uint32_t>{1, 2, 3, 9}; }));

    // The host's own failure: the device acknowledges nothing more.
    dev_->SetTimeOuts(300, 300);
    sim::MsgFaults noAck;
    noAck.no_ack = true;
    sim_->SetFaults("set_fm_freq", noAck);
    const std::vector<uint32_t> wanted = {88000, 89100, 90200, 107900};
    EXPECT_FALSE(dev_->SetFmFreq(wanted.data()));
    ASSERT_TRUE(log_.WaitFor(kExpired)) << log_.Dump();

    // A log that takes at most 100 lines a minute still writes the failure's line. (The test
    // program's log writes every line at once and counts none, so the budget is checked here by the
    // place of that line. The lock trace's lines come with the machine's load, not with the device's
    // messages, and take no place.)
    constexpr size_t kBudget = 100;
    EXPECT_LT(log_.PlaceOf(kExpired, kLockTrace), kBudget) << log_.Dump();
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.firstLine);
        // The first of each kind as it stands (two when a clock minute began meanwhile).
        EXPECT_GE(log_.CountContaining(k.firstLine), 1u) << log_.Dump();
        EXPECT_LE(log_.CountContaining(k.firstLine), 2u) << log_.Dump();
    }
}

// While an Init waits for a "state" that never comes, another port of the device's address floods it
// with records: the record that answered the Init's request is written as it stands, the rest are
// summed up, and the failed Init still finds room in a small log budget.
TEST_F(Ql468Road, ARecordFloodDuringAFailingInitLeavesTheInitsLine) {
    StartSim();
    sim::MsgFaults noReply;
    noReply.no_reply = true;
    sim_->SetFaults("get_state", noReply);
    log_.Clear();
    std::atomic<uint32_t> records{0};
    DeviceInitSettings settings = Settings();
    settings.msg_callback = [&records](const std::shared_ptr<Network::JsonMsg>& m) {
        if (m->msg_type == L"dev_info") ++records;
    };
    dev_ = std::make_unique<DeviceQl468>(*control_, *audio_);
    dev_->SetTimeOuts(DeviceQl468::kDefaultTimeOutMs, 4000);
    // (A failure is left unchecked: it writes itself to the log. The future waits for the Init in
    // its destructor, whatever happens below.)
    std::future<bool> initOk = std::async(std::launch::async, [&] { return dev_->Init(settings).IsOk(); });
    ASSERT_TRUE(WaitUntil([&] { return !sim_->Received("get_state").empty(); }));
    ASSERT_EQ(records.load(), 1u);
    const sim::Addr host = sim_->Received("get_dev_info")[0].from;

    simtest::Client device("127.0.0.1");
    ASSERT_TRUE(device.Ok());
    constexpr uint32_t kFlood = 300;
    uint32_t id = 700;
    ASSERT_NO_FATAL_FAILURE(SendInBatches(device, host, "dev_info", kFlood, id, DevInfoMembers(4, 1, 17)));
    // Every record was taken before the Init gave up.
    ASSERT_TRUE(WaitUntil([&] { return records.load() == kFlood + 1; }));
    EXPECT_FALSE(initOk.get());
    ASSERT_TRUE(log_.WaitFor(kExpired)) << log_.Dump();

    constexpr size_t kBudget = 100;
    EXPECT_LT(log_.PlaceOf(kExpired, kLockTrace), kBudget) << log_.Dump();
    const std::wstring own = L"Unit SIM468-0001 : \"dev_info\" from " + Utf8ToWide(sim_->ControlAddr().ToString()) + L" ";
    EXPECT_EQ(log_.CountContaining(own), 1u) << log_.Dump();
    // The flood: its first record as it stands (two when a clock minute began meanwhile), then counted.
    EXPECT_GE(log_.CountContaining(L"Unit SIM468-0001 : \"dev_info\" from "), 2u) << log_.Dump();
    EXPECT_LE(log_.CountContaining(L"Unit SIM468-0001 : \"dev_info\" from "), 3u) << log_.Dump();
}

// A run of a device's wrong messages ends in the log a quiet minute after its last message, with its
// count, though neither the device nor the host sends anything more.
TEST_F(Ql468Road, ADevicesRunEndsInTheLogWhileEveryoneIsSilent) {
    testsupport::FakeClock clock;  // the quiet minute passes when the test moves the clock
    StartSim();
    ConnectOk();
    const sim::Addr host = sim_->Received("get_dev_info")[0].from;
    simtest::Client device("127.0.0.1");
    ASSERT_TRUE(device.Ok());
    constexpr uint32_t kEach = 40;
    uint32_t id = 900;
    ASSERT_NO_FATAL_FAILURE(SendInBatches(device, host, "fm_freq", kEach, id, "\"freq\":[1,2,3]"));
    // The device's next message comes after them all: once it is taken, every one was read.
    ASSERT_TRUE(sim_->SendToHost("fm_freq", "\"freq\":[1,2,3,9]"));
    ASSERT_TRUE(WaitUntil([&] { return StoredFreqs() == std::vector<uint32_t>{1, 2, 3, 9}; }));
    const std::wstring end =
        L"ErrState: Error->OK, Info='Device: \"fm_freq\" with a wrong list size', ErrCount = " +
        std::to_wstring(kEach);
    clock.AdvanceMs(59000);
    EXPECT_FALSE(log_.WaitFor(L"ErrState: Error->OK, Info='Device: \"fm_freq\"", 1, 300ms)) << log_.Dump();
    clock.AdvanceMs(1000);
    EXPECT_TRUE(log_.WaitFor(end)) << log_.Dump();
    EXPECT_EQ(log_.CountContaining(L"Info='Device: \"fm_freq\" with a wrong list size'"), 1u) << log_.Dump();
    dev_.reset();  // before the clock goes back
}

TEST_F(Ql468Road, AckWaitFindsItsIdAfterLaterAcks) {
    StartSim();
    ConnectOk();
    dev_->SetTimeOuts(300, 300);
    // Acknowledged before its waiter looked, with another acknowledgement after it.
    sim::MsgFaults noAck;
    noAck.no_ack = true;
    sim_->SetFaults("get_inputs", noAck);
    auto early = std::make_shared<Network::JsonMsgGetInputs>();
    dev_->OnSent(nullptr, early);
    dev_->OnSent(nullptr, std::make_shared<Network::JsonMsgGetState>());
    EXPECT_TRUE(dev_->SendMessageToDevice(early, true).IsOk());
    sim_->ClearFaults();

    // Two host threads sending at once both get their acknowledgements.
    dev_->SetTimeOuts(5000, 5000);
    std::atomic<int> failures{0};
    auto worker = [&] {
        for (int i = 0; i < 20; ++i)
            if (!dev_->RequestInputs(true).IsOk()) ++failures;
    };
    std::thread a(worker);
    std::thread b(worker);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(Ql468Road, MessagesOnlyFromTheDeviceAddress) {
    if (!testsupport::LoopbackAliasesKeepTheirSource()) GTEST_SKIP() << testsupport::kNoAliasSource;
    StartSim();
    ConnectOk();
    const auto requests = sim_->Received("get_dev_info");
    ASSERT_FALSE(requests.empty());
    const sim::Addr host = requests[0].from;

    simtest::Client stranger("127.0.0.2");
    ASSERT_TRUE(stranger.Ok());
    ASSERT_TRUE(stranger.Send(host, "fm_freq", 11, "\"freq\":[1,2,3,4]"));
    // The device's own message comes after it on the same socket: once the host has taken that one,
    // it has dealt with the stranger's too.
    ASSERT_TRUE(sim_->SendToHost("fm_quality",
                                 "\"multipath\":[0,0,0,0],\"pilot\":[0,0,0,0],\"rssi\":[7,7,7,7],"
                                 "\"snr\":[0,0,0,0],\"valid\":[0,0,0,0]"));
    std::vector<TunerQualityValues> q(4);
    ASSERT_TRUE(WaitUntil([&] { return dev_->GetFmQuality(q.data(), false) && q[3].rssi == 7; }));
    EXPECT_FALSE(stranger.Recv(300ms).has_value());  // no acknowledgement
    EXPECT_EQ(StoredFreqs(), SimFreqs(4));

    // Another port on the device's IP address passes.
    simtest::Client sameIp("127.0.0.1");
    ASSERT_TRUE(sameIp.Ok());
    ASSERT_TRUE(sameIp.Send(host, "fm_freq", 12, "\"freq\":[5,6,7,8]"));
    auto ack = sameIp.Recv(5s);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->Name(), "ack");
    EXPECT_TRUE(WaitUntil([this] { return StoredFreqs() == std::vector<uint32_t>{5, 6, 7, 8}; }));
}

TEST_F(Ql468Road, ChannelCountsStayWhileConnected) {
    StartSim();
    ConnectOk();
    ASSERT_TRUE(sim_->SendToHost("dev_info", DevInfoMembers(2, 3, 99)));
    ASSERT_TRUE(log_.WaitFor(L"\"dev_info\" with other channel counts ignored; rec.chans=4 play.chans=1 kept"))
        << log_.Dump();
    EXPECT_EQ(dev_->GetDeviceInfo().firmware, 99u);  // the rest of the record is taken
    EXPECT_EQ(dev_->GetRecChansCount(), 4u);
    EXPECT_EQ(dev_->GetPlayChansCount(), 1u);

    ASSERT_TRUE(sim_->SendToHost("dev_info", DevInfoMembers(65, 1, 100)));
    ASSERT_TRUE(log_.WaitFor(L"\"dev_info\" refused: rec.chans=65 play.chans=1")) << log_.Dump();
    EXPECT_EQ(dev_->GetDeviceInfo().firmware, 99u);
    EXPECT_EQ(dev_->GetRecChansCount(), 4u);
    std::vector<uint32_t> f(4, 0);
    EXPECT_TRUE(dev_->GetFmFreq(f.data(), true));
    EXPECT_EQ(f, SimFreqs(4));
}

TEST_F(Ql468Road, DeviceTextsAreLoggedWithoutControlCharacters) {
    cfg_.unit_id = "SIM\r\n468\x1b-1";
    cfg_.unit_type = "QL468";
    StartSim();
    ConnectOk();
    EXPECT_EQ(dev_->GetDeviceInfo().unit_id, L"SIM\r\n468\x1b-1");
    EXPECT_TRUE(log_.WaitFor(L"type=QL468 id=SIM468-1; rec.chans=4 play.chans=1")) << log_.Dump();
    for (const std::wstring& line : log_.Lines()) EXPECT_EQ(line.find(L'\x1b'), std::wstring::npos) << line;

    // The wrong-type line cleans the received type as well.
    log_.Clear();
    std::string members = DevInfoMembers(4, 1, 17);
    members.replace(members.find("\"QL468\""), 7, "\"QL\\u0007196\"");
    ASSERT_TRUE(sim_->SendToHost("dev_info", members));
    EXPECT_TRUE(log_.WaitFor(L"Unexpected device type: 'QL196' instead of 'QL468'")) << log_.Dump();
}

// A model that leaves closing to the base: its destructor does not call Close.
class BareDevice : public Kestrune::DeviceBase {
public:
    BareDevice(Network::INetManager& control, Network::INetManager& audio, std::atomic<int>& disconnects)
        : DeviceBase(control, audio), Disconnects(disconnects) {}
    Kestrune::DeviceType GetDeviceType() override { return Kestrune::DeviceTypeQl468; }
    uint32_t GetPacketSmplSize() override { return 192; }

protected:
    void OnConnected() override {}
    void OnDisconnected() override { ++Disconnects; }

private:
    std::atomic<int>& Disconnects;
};

TEST_F(Ql468Road, DestructionWithoutCloseMakesNoCallIntoTheGoneModel) {
    StartSim();
    std::atomic<int> disconnects{0};
    auto bare = std::make_unique<BareDevice>(*control_, *audio_, disconnects);
    ErrInfo err = bare->Init(Settings());
    ASSERT_TRUE(err.IsOk()) << TextOf(err);
    bare.reset();
    EXPECT_EQ(disconnects.load(), 0);
    EXPECT_TRUE(NoSocketsLeft());

    // A Ql468 destroyed while connected closes itself, its own part included.
    ConnectOk();
    dev_.reset();
    EXPECT_TRUE(NoSocketsLeft());
}

}  // namespace
