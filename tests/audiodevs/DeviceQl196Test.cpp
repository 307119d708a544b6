// Tests of the Ql196 model against a scripted device on loopback: the connection with its input state
// and bypass query by control protocol, input selection and gain with their codes on the wire, the
// device frequency, bypass switching and reports, refused "state" replies, time-outs and Close. The
// life cycle it shares with the other models is in DeviceModelsTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audiodevs/KestruneDeviceQl196.h"
#include "audiodevs/ScriptedModels.h"
#include "core/StrUtils.h"
#include "net/INet.h"
#include "ql468-sim/SimJson.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using Kestrune::DeviceQl196;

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

using modeltest::PeerState;
using modeltest::ScriptedQl196;
using modeltest::StringMember;

// The three values of GetInputState.
struct Input {
    uint32_t select = 99, gain = 99, freq = 99;
    bool operator==(const Input&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Input& in) {
    return os << "select=" << in.select << " gain=" << in.gain << " freq=" << in.freq;
}

// Counts the messages the device has handled, by name, through its message hook, which runs after the
// handlers: a request that gave up on its reply returns before the reply may have been handled.
class HandledMessages {
public:
    std::function<void(const std::shared_ptr<Network::JsonMsg>&)> Hook() {
        return [this](const std::shared_ptr<Network::JsonMsg>& msg) {
            std::lock_guard<std::mutex> lock(mutex_);
            names_.push_back(msg->msg_type);
            changed_.notify_all();
        };
    }
    bool WaitFor(const std::wstring& name, size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(
            lock, 10s, [&] { return static_cast<size_t>(std::count(names_.begin(), names_.end(), name)) >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::wstring> names_;
};

// Holds the thread that writes a line containing `part` until Release, once armed: it is the sink of a
// log of the test's own, which hands every line over on the writing thread.
class LineHold : public ILogSink {
public:
    void Arm(std::wstring part) {
        std::lock_guard<std::mutex> lock(mutex_);
        part_ = std::move(part);
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        part_.clear();
        changed_.notify_all();
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return held_; });
    }
    void OnLogRecord(const std::wstring& record) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (part_.empty() || record.find(part_) == std::wstring::npos) return;
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 10s, [&] { return part_.empty(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::wstring part_;
    bool held_ = false;
};

// The model with the log it writes to set by the test.
class LoggedQl196 : public DeviceQl196 {
public:
    using DeviceQl196::DeviceQl196;
    void UseLog(std::shared_ptr<IDebugLog> log) { Log = std::move(log); }
};

class Ql196Road : public ::testing::Test {
protected:
    void SetUp() override {
        control_.reset(Network::CreateNetManager(L"ql196 control", true, 0));
        audio_.reset(Network::CreateNetManager(L"ql196 audio", true, 0));
        ASSERT_TRUE(control_ && audio_);
    }

    // Starts the device with the given control protocol and connects to it.
    void ConnectOk(uint32_t controlProtocol = 1, uint32_t responseMs = DeviceQl196::kDefaultTimeOutMs) {
        peer_.Change([&](PeerState& s) { s.control_protocol = controlProtocol; });
        ASSERT_TRUE(peer_.Start());
        dev_ = std::make_unique<LoggedQl196>(*control_, *audio_);
        if (holdDeviceLog_) {
            deviceLog_.Log()->SetLogSink(&deviceLogHold_);
            dev_->UseLog(deviceLog_.Log());
        }
        dev_->SetTimeOuts(DeviceQl196::kDefaultTimeOutMs, responseMs);
        Kestrune::DeviceInitSettings s;
        s.device_ip = L"127.0.0.1";
        s.device_port = peer_.Port();
        s.host_ip = L"127.0.0.1";
        s.msg_callback = handled_.Hook();
        ErrInfo err = dev_->Init(s);
        ASSERT_TRUE(err.IsOk()) << TextOf(err);
    }

    Input Stored() {
        Input in;
        EXPECT_TRUE(dev_->GetInputState(&in.select, &in.gain, &in.freq, false));
        return in;
    }

    uint32_t Bypass() {
        uint32_t b = 99;
        EXPECT_TRUE(dev_->GetBypass(&b, false));
        return b;
    }

    // Declared first so that it outlives everything that writes to the log.
    testsupport::LogCapture log_;
    std::unique_ptr<Network::INetManager> control_;
    std::unique_ptr<Network::INetManager> audio_;
    ScriptedQl196 peer_;
    HandledMessages handled_;  // outlives the device, whose connection calls its hook
    // The device's log where a test asks for it (holdDeviceLog_), else the environment's.
    LineHold deviceLogHold_;
    testsupport::LogCapture deviceLog_{testsupport::LogCapture::OwnLog{}};
    bool holdDeviceLog_ = false;
    std::unique_ptr<LoggedQl196> dev_;  // destroyed first
};

// The factory and the model's interface are among the life cycle tests every model shares.
TEST(Ql196Model, FactoryMadeModelHasItsDefaultsAndRefusesRequestsWithoutConnection) {
    std::unique_ptr<Network::INetManager> control(Network::CreateNetManager(L"ql196 factory", false, 0));
    ASSERT_TRUE(control);
    std::unique_ptr<Kestrune::IDevice> device(
        Kestrune::IDevice::CreateDevice(Kestrune::DeviceTypeQl196, *control, *control));
    ASSERT_NE(device, nullptr);
    Kestrune::IDeviceQl196* model = device->GetIDeviceQl196();
    ASSERT_NE(model, nullptr);

    uint32_t select = 9, gain = 9, freq = 9, bypass = 9;
    ASSERT_TRUE(model->GetInputState(&select, &gain, &freq, false));
    EXPECT_EQ(select, 0u);
    EXPECT_EQ(gain, 0u);
    EXPECT_EQ(freq, 48000u);
    ASSERT_TRUE(model->GetBypass(&bypass, false));
    EXPECT_EQ(bypass, 0u);
    // Null outputs are refused; without a connection every request fails at once.
    EXPECT_FALSE(model->GetInputState(nullptr, &gain, &freq, false));
    EXPECT_FALSE(model->GetInputState(&select, &gain, nullptr, false));
    EXPECT_FALSE(model->GetBypass(nullptr, false));
    EXPECT_FALSE(model->GetInputState(&select, &gain, &freq, true));
    EXPECT_FALSE(model->SetInput(1, 1));
    EXPECT_FALSE(model->SetDeviceFreq(44100));
    EXPECT_FALSE(model->SetBypass(true));
    EXPECT_EQ(TextOf(static_cast<DeviceQl196*>(model)->SendMsgGetState(true)), L"Device is not connected");

    // The one input made from the current select (analog) and gain (+4 dBu).
    Network::JsonMsgSetState msg;
    msg.inputs.resize(3);
    static_cast<DeviceQl196*>(model)->FillSetStateInputs(msg);
    ASSERT_EQ(msg.inputs.size(), 1u);
    EXPECT_EQ(msg.inputs[0].select, 2u);
    EXPECT_EQ(msg.inputs[0].gain, 2u);
    EXPECT_EQ(msg.inputs[0].freq, 0u);
}

TEST_F(Ql196Road, ProtocolOneConnectsWithoutBypassQueryAndSwitchesBypass) {
    ConnectOk(1);
    EXPECT_EQ(peer_.Names(), (std::vector<std::string>{"get_dev_info", "get_state"}));
    EXPECT_EQ(Stored(), (Input{0, 0, 44100}));
    EXPECT_EQ(dev_->GetSampleFreq(), 48000u);
    EXPECT_EQ(Bypass(), 0u);
    EXPECT_TRUE(log_.WaitFor(L"\"state\" from " + peer_.AddrText() +
                             L" Device.Freq=48000 Input.Freq=44100 Input.Select=Analog Analog.Gain=+4dBu"))
        << log_.Dump();

    ASSERT_TRUE(dev_->SetBypass(true));
    EXPECT_EQ(Bypass(), 3u);
    ASSERT_TRUE(dev_->SetBypass(false));
    EXPECT_EQ(Bypass(), 2u);
    EXPECT_EQ(peer_.Names(), (std::vector<std::string>{"get_dev_info", "get_state", "set_bypass", "get_bypass",
                                                       "set_bypass", "get_bypass"}));
    const std::vector<ScriptedQl196::Received> all = peer_.All();
    EXPECT_EQ(StringMember(all[2].json, "bypass"), "on") << all[2].text;
    EXPECT_EQ(StringMember(all[4].json, "bypass"), "off") << all[4].text;
    EXPECT_TRUE(log_.WaitFor(L"\"bypass\" status from " + peer_.AddrText() + L"; bypass is ON")) << log_.Dump();
    EXPECT_TRUE(log_.WaitFor(L"\"bypass\" status from " + peer_.AddrText() + L"; bypass is OFF")) << log_.Dump();
}

TEST_F(Ql196Road, LaterProtocolsAskTheBypassOnConnectAndRefuseToSwitchIt) {
    peer_.Change([](PeerState& s) { s.bypass = true; });
    ConnectOk(2);
    EXPECT_EQ(peer_.Names(), (std::vector<std::string>{"get_dev_info", "get_state", "get_bypass"}));
    EXPECT_EQ(Bypass(), 3u);

    EXPECT_FALSE(dev_->SetBypass(false));
    uint32_t b = 0;
    ASSERT_TRUE(dev_->GetBypass(&b, true));  // a round trip, after which a stray "set_bypass" would show
    EXPECT_EQ(b, 3u);
    EXPECT_EQ(peer_.Count("set_bypass"), 0u);

    // The device reports a change of its own at any time.
    ASSERT_TRUE(peer_.SendToHost("bypass", "\"bypass\":\"off\""));
    EXPECT_TRUE(WaitUntil([this] { return Bypass() == 2u; }));
}

TEST_F(Ql196Road, BypassStaysAskedWhileTheConnectionQueryIsUnanswered) {
    peer_.Change([](PeerState& s) { s.unanswered.insert("get_bypass"); });
    ConnectOk(3, 200);  // the query's reply wait is dropped; the connection stands
    EXPECT_EQ(dev_->GetState(), Kestrune::DeviceStateConnected);
    EXPECT_EQ(Bypass(), 1u);

    ASSERT_TRUE(peer_.SendToHost("bypass", "\"bypass\":\"on\""));
    EXPECT_TRUE(WaitUntil([this] { return Bypass() == 3u; }));
}

// Each (select, gain) of the interface, what "set_state" carries for it, and what is read back.
struct SetInputCase {
    uint32_t select, gain;
    std::string wireSelect, wireGain;
    uint32_t readSelect, readGain;
};

TEST_F(Ql196Road, SetInputSendsTheMappedCodesAndReadsTheStateBack) {
    ConnectOk();
    const SetInputCase cases[] = {
        {1, 0, "aes", "+4dBu", 1, 0},
        {0, 1, "analog", "-10dBu", 0, 1},
        {1, 1, "aes", "-10dBu", 1, 1},
        // Codes outside the interface are not written; the device keeps what it had.
        {5, 7, "<none>", "<none>", 1, 1},
    };
    for (const SetInputCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "SetInput(" << c.select << ", " << c.gain << ")");
        const size_t statesBefore = peer_.Count("get_state");
        ASSERT_TRUE(dev_->SetInput(c.select, c.gain));
        EXPECT_EQ(peer_.Count("get_state"), statesBefore + 1);
        const auto sent = peer_.Last("set_state");
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->json.Find("device_freq"), nullptr) << sent->text;
        const sim::JsonValue* inputs = sent->json.Find("inputs");
        ASSERT_TRUE(inputs != nullptr && inputs->IsArray()) << sent->text;
        ASSERT_EQ(inputs->items.size(), 1u) << sent->text;
        EXPECT_EQ(StringMember(inputs->items[0], "select"), c.wireSelect) << sent->text;
        EXPECT_EQ(StringMember(inputs->items[0], "gain"), c.wireGain) << sent->text;
        EXPECT_EQ(inputs->items[0].Find("freq"), nullptr) << sent->text;
        EXPECT_EQ(Stored(), (Input{c.readSelect, c.readGain, 44100}));
    }
    EXPECT_TRUE(log_.WaitFor(L"Input.Select=Digital(AES) Analog.Gain=-10dBu")) << log_.Dump();
}

TEST_F(Ql196Road, SetDeviceFreqSendsOnlyTheFrequencyAndTheSampleFrequencyFollows) {
    ConnectOk();
    ASSERT_TRUE(dev_->SetDeviceFreq(44100));
    const auto sent = peer_.Last("set_state");
    ASSERT_TRUE(sent);
    const sim::JsonValue* f = sent->json.Find("device_freq");
    ASSERT_TRUE(f != nullptr && f->IsInt()) << sent->text;
    EXPECT_EQ(f->integer, 44100);
    EXPECT_EQ(sent->json.Find("inputs"), nullptr) << sent->text;
    EXPECT_EQ(dev_->GetSampleFreq(), 44100u);
    EXPECT_EQ(dev_->GetDeviceInfo().device_freq, 44100u);
}

TEST_F(Ql196Road, ARequestAnsweredByStateFindsAllOfThatStateTaken) {
    // The device's worker is held in the line it writes about the "state" that answers the request,
    // past the request's first look: the request then sees its answer without a wake.
    holdDeviceLog_ = true;
    ConnectOk(1, 300);
    deviceLogHold_.Arm(L"Device.Freq=44100");
    const bool set = dev_->SetDeviceFreq(44100);
    const uint32_t sampleFreq = dev_->GetSampleFreq();
    const uint32_t deviceFreq = dev_->GetDeviceInfo().device_freq;
    EXPECT_TRUE(deviceLogHold_.WaitHeld());
    deviceLogHold_.Release();
    EXPECT_TRUE(set);
    EXPECT_EQ(sampleFreq, 44100u);
    EXPECT_EQ(deviceFreq, 44100u);
}

TEST_F(Ql196Road, StateWithEmptyInputsIsRefusedButItsFrequencyIsTaken) {
    ConnectOk(1, 300);
    peer_.Change([](PeerState& s) {
        s.inputs_literal = "[]";
        s.device_freq = 32000;
    });
    uint32_t select = 0, gain = 0, freq = 0;
    EXPECT_FALSE(dev_->GetInputState(&select, &gain, &freq, true));
    // The request gave up waiting for the reply before the device may have handled it: the frequency
    // is looked at once the reply's handling has ended (the second "state", after the one of Init).
    ASSERT_TRUE(handled_.WaitFor(L"state", 2));
    EXPECT_EQ(dev_->GetSampleFreq(), 32000u);
    EXPECT_EQ(Stored(), (Input{0, 0, 44100}));
    EXPECT_TRUE(log_.WaitFor(L"\"state\" from " + peer_.AddrText() + L" DeviceFreq=32000 contains empty inputs vector"))
        << log_.Dump();
    ErrInfo err = dev_->SendMsgGetState(true);
    EXPECT_EQ(TextOf(err), L"Device response timeout expired for expected \"state\"");
    EXPECT_STREQ(err.GetMethod(), "Kestrune::DeviceQl196::SendMsgGetState");
}

TEST_F(Ql196Road, UnknownInputCodesLeaveTheirFieldsAndAreNamedUndefined) {
    ConnectOk();
    ASSERT_TRUE(dev_->SetInput(1, 1));
    peer_.Change(
        [](PeerState& s) { s.inputs_literal = R"([{"freq":0,"gain":"0dB","select":"spdif"},{"select":"analog"}])"; });
    uint32_t select = 0, gain = 0, freq = 0;
    // The reply is taken (its id counts) although it changes nothing; only the first input is read.
    ASSERT_TRUE(dev_->GetInputState(&select, &gain, &freq, true));
    EXPECT_EQ((Input{select, gain, freq}), (Input{1, 1, 44100}));
    EXPECT_TRUE(log_.WaitFor(L"\"state\" from " + peer_.AddrText() +
                             L" Device.Freq=48000 Input.Freq=0 Input.Select=*undef* Analog.Gain=*undef*"))
        << log_.Dump();
}

TEST_F(Ql196Road, UnansweredRequestsTimeOutWithTheirTexts) {
    ConnectOk(1, 200);
    peer_.Change([](PeerState& s) { s.unanswered = {"get_state", "get_bypass"}; });
    ErrInfo err = dev_->SendMsgGetBypass(true);
    EXPECT_EQ(TextOf(err), L"Device response timeout expired for expected \"bypass\"");
    EXPECT_STREQ(err.GetMethod(), "Kestrune::DeviceQl196::SendMsgGetBypass");
    EXPECT_FALSE(dev_->SetInput(1, 0));   // acknowledged, then no "state"
    EXPECT_FALSE(dev_->SetBypass(true));  // acknowledged, then no "bypass"
    // Without the reply wait, the request succeeds on its acknowledgement.
    EXPECT_TRUE(dev_->SendMsgGetState(false).IsOk());
}

TEST_F(Ql196Road, CloseReturnsTheInputStateToItsDefaults) {
    ConnectOk();
    ASSERT_TRUE(dev_->SetInput(1, 1));
    ASSERT_TRUE(dev_->SetBypass(true));
    ASSERT_EQ(Stored(), (Input{1, 1, 44100}));
    dev_->Close();
    EXPECT_EQ(dev_->GetState(), Kestrune::DeviceStateDisconnected);
    EXPECT_EQ(Stored(), (Input{0, 0, 48000}));
    EXPECT_EQ(Bypass(), 0u);
    EXPECT_EQ(dev_->GetSampleFreq(), 0u);
    EXPECT_FALSE(dev_->SetInput(0, 0));

    // A new connection reads the state afresh.
    Kestrune::DeviceInitSettings s;
    s.device_ip = L"127.0.0.1";
    s.device_port = peer_.Port();
    s.host_ip = L"127.0.0.1";
    ErrInfo err = dev_->Init(s);
    ASSERT_TRUE(err.IsOk()) << TextOf(err);
    EXPECT_EQ(Stored(), (Input{1, 1, 44100}));
    EXPECT_EQ(Bypass(), 0u);
}

}  // namespace
