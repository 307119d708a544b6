// Tests of the Ql4 model against a scripted device on loopback: each "get_time" answered by one
// "cur_time" with the current local and UTC time and without holding back other traffic, and the time
// it sends on request. The life cycle it shares with the other models is in DeviceModelsTest.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audiodevs/KestruneDeviceQl4.h"
#include "audiodevs/ScriptedModels.h"
#include "net/INet.h"
#include "platform/Clock.h"
#include "ql468-sim/SimJson.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using Kestrune::DeviceQl4;

std::wstring TextOf(ErrInfo err) {
    err.SetChecked();
    return err.GetErrStr();
}

int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Milliseconds since 1970 of a "YYYY/MM/DD hh:mm:ss.mmm" text read as UTC; nothing when malformed.
std::optional<int64_t> TextToMs(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (text.size() != 23 ||
        std::sscanf(text.c_str(), "%4d/%2d/%2d %2d:%2d:%2d.%3d", &y, &mo, &d, &h, &mi, &s, &ms) != 7)
        return std::nullopt;
    const std::chrono::sys_days days{std::chrono::year{y} / mo / d};
    return std::chrono::duration_cast<std::chrono::milliseconds>(days.time_since_epoch()).count() +
           ((h * 60 + mi) * 60 + s) * 1000LL + ms;
}

// The local time zone's offset from UTC at that moment, in milliseconds.
int64_t LocalOffsetMs(int64_t wallMs) {
    const int64_t sec = wallMs / 1000;
    plat::CivilTime local;
    if (!plat::ToLocalTime(sec, local)) return 0;
    const std::chrono::sys_days days{std::chrono::year{local.year} / local.month / local.day};
    const int64_t localAsUtc = std::chrono::duration_cast<std::chrono::seconds>(days.time_since_epoch()).count() +
                               (local.hour * 60 + local.minute) * 60 + local.second;
    return (localAsUtc - sec) * 1000;
}

using modeltest::ScriptedQl4;

class Ql4Road : public ::testing::Test {
protected:
    void SetUp() override {
        control_.reset(Network::CreateNetManager(L"ql4 control", true, 0));
        audio_.reset(Network::CreateNetManager(L"ql4 audio", true, 0));
        ASSERT_TRUE(control_ && audio_);
        ASSERT_TRUE(peer_.Start());
        dev_ = std::make_unique<DeviceQl4>(*control_, *audio_);
    }

    void ConnectOk() {
        Kestrune::DeviceInitSettings s;
        s.device_ip = L"127.0.0.1";
        s.device_port = peer_.Port();
        s.host_ip = L"127.0.0.1";
        ErrInfo err = dev_->Init(s);
        ASSERT_TRUE(err.IsOk()) << TextOf(err);
        ASSERT_EQ(dev_->GetState(), Kestrune::DeviceStateConnected);
    }

    // Declared first so that it outlives everything that writes to the log.
    testsupport::LogCapture log_;
    std::unique_ptr<Network::INetManager> control_;
    std::unique_ptr<Network::INetManager> audio_;
    ScriptedQl4 peer_;
    std::unique_ptr<DeviceQl4> dev_;  // destroyed first
};

TEST_F(Ql4Road, EachGetTimeIsAnsweredAtOnceByOneCurrentTime) {
    ConnectOk();
    const int64_t before = WallMs();
    ASSERT_TRUE(peer_.SendToHost("get_time"));
    ASSERT_TRUE(peer_.WaitFor("cur_time", 1));
    const ScriptedQl4::Received answer = peer_.Of("cur_time").at(0);
    // Not held back by an acknowledgement wait on the connection's own thread (2000 ms).
    EXPECT_LT(answer.wallMs - before, 1500) << answer.text;

    const sim::JsonValue* td = answer.json.Find("td");
    const sim::JsonValue* utc = answer.json.Find("utc");
    ASSERT_TRUE(td != nullptr && td->IsString() && utc != nullptr && utc->IsString()) << answer.text;
    const std::optional<int64_t> utcMs = TextToMs(utc->text);
    const std::optional<int64_t> tdMs = TextToMs(td->text);
    ASSERT_TRUE(utcMs && tdMs) << answer.text;
    // Both taken between the request and the answer's arrival (milliseconds are truncated).
    EXPECT_GE(*utcMs, before - 1) << answer.text;
    EXPECT_LE(*utcMs, answer.wallMs) << answer.text;
    const int64_t tdAsUtc = *tdMs - LocalOffsetMs(*utcMs);
    EXPECT_GE(tdAsUtc, before - 1) << answer.text;
    EXPECT_LE(tdAsUtc, answer.wallMs) << answer.text;

    ASSERT_TRUE(peer_.SendToHost("get_time"));
    ASSERT_TRUE(peer_.SendToHost("get_time"));
    ASSERT_TRUE(peer_.WaitFor("cur_time", 3));
    // A round trip after the answers: any further "cur_time" would have arrived before its reply.
    EXPECT_TRUE(dev_->RequestState(true).IsOk());
    ASSERT_TRUE(peer_.WaitFor("get_state", 2));
    EXPECT_EQ(peer_.Of("cur_time").size(), 3u);
}

// The refusal while disconnected is among the life cycle tests every model shares.
TEST_F(Ql4Road, SendCurrentTimeCarriesTheTimeAndReturnsOnceAcknowledged) {
    ConnectOk();
    const int64_t before = WallMs();
    EXPECT_TRUE(dev_->SendCurrentTimeToDevice().IsOk());  // returns once acknowledged
    const std::vector<ScriptedQl4::Received> sent = peer_.Of("cur_time");
    ASSERT_EQ(sent.size(), 1u);
    const sim::JsonValue* utc = sent[0].json.Find("utc");
    ASSERT_TRUE(utc != nullptr && utc->IsString()) << sent[0].text;
    const std::optional<int64_t> utcMs = TextToMs(utc->text);
    ASSERT_TRUE(utcMs) << sent[0].text;
    EXPECT_GE(*utcMs, before - 1);
    EXPECT_LE(*utcMs, sent[0].wallMs);
}

}  // namespace
