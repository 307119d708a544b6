// The library's log as a host reads it: every failure of Init, Start, SetFmFreq and FindActiveDevices
// leaves one line at level 0, which every logging level writes, naming its cause; so do the calls
// refused inside a callback and the exceptions caught at the API's boundary.
#include <gtest/gtest.h>
#include <kestrune/Ql468Sdk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Ql468Seam.h"
#include "ql468-sim/Ql468Sim.h"
#include "support/AddressSettingCases.h"
#include "support/LogCapture.h"
#include "support/UdpPeer.h"

namespace {

using namespace std::chrono_literals;
namespace sdk = Kestrune::SDK;

// Matches the factory signature but throws before any device exists, so the exception rises
// through Init itself, which has to turn it into a false result and one log line.
Kestrune::IDevice* ThrowingFactory(Kestrune::DeviceType, Network::INetManager&, Network::INetManager&) {
    throw std::bad_alloc();
}

// Puts the library's own factory back when the scope ends, however it ends. The factory is set
// through a static call and not on an object, so a leftover one would reach the cases and tests
// that follow.
struct FactoryGuard {
    ~FactoryGuard() { Kestrune::SdkSeam::SetDeviceFactory(nullptr); }
};

// Gives each test its own simulated device and one occupied port. The tests pass plain arrays of
// two without a length, so the simulator's tuner count and those arrays must change together.
class SdkLog : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test's body from running, so the tests may use sim_ and
    // taken_ without checking them.
    void SetUp() override {
        sim::Ql468SimConfig cfg;
        cfg.tuners = 2;
        sim_ = std::make_unique<sim::Ql468Sim>(cfg);
        ASSERT_TRUE(sim_->Start()) << sim_->LastError();
        std::string error;
        ASSERT_TRUE(taken_.Bind(testsupport::Loopback(), false, false, &error)) << error;
    }
    // Settings that do connect. Callers change only the fields under test, so a failed Init can be
    // put down to those fields.
    sdk::DeviceInitSettings InitSettings() const {
        sdk::DeviceInitSettings s;
        s.device_ip = "127.0.0.1";
        s.device_port = sim_->ControlPort();
        s.host_ip = "127.0.0.1";
        return s;
    }

    std::unique_ptr<sim::Ql468Sim> sim_;
    testsupport::UdpPeer taken_;  // a bound port that answers nothing
};

TEST_F(SdkLog, EveryFailureLeavesOneLineNamingItsCause) {
    // The port is known only at run time, so the expected texts are built from it; they are wide
    // because the captured lines are.
    const std::wstring takenPort = std::to_wstring(taken_.Port());
    // One failing call and what the log must say of it. The first text is counted over the whole
    // capture, so it must be specific enough to fit just the one line; the others are looked for
    // in that same line.
    struct Case {
        const char* what;
        bool connected;  // the call is made on a connected object
        std::function<bool(sdk::IQl468&)> call;
        std::vector<std::wstring> line;  // texts of the one line; the first one marks it
    };
    const Case cases[] = {
        {"Init: device that does not answer",
         false,
         [&](sdk::IQl468& d) {
             sdk::DeviceInitSettings s = InitSettings();
             // Since the port is bound, the request is not turned away as it would be at a closed
             // port; it simply gets no answer, which leads to the response timeout named below.
             s.device_port = taken_.Port();
             return d.Init(s);
         },
         {L"Kestrune::SDK::Ql468::Init: failed for device 127.0.0.1:" + takenPort,
          L"Message response time has expired"}},
        {"Init: empty device_ip",
         false,
         [&](sdk::IQl468& d) {
             sdk::DeviceInitSettings s = InitSettings();
             s.device_ip = "";
             return d.Init(s);
         },
         {L"Kestrune::SDK::Ql468::Init: failed", L"device_ip is empty"}},
        {"Init: malformed device_ip",
         false,
         [&](sdk::IQl468& d) {
             sdk::DeviceInitSettings s = InitSettings();
             s.device_ip = "1.2.3";
             return d.Init(s);
         },
         {L"Kestrune::SDK::Ql468::Init: failed", L"device_ip \"1.2.3\""}},
        {"Init: empty host_ip",
         false,
         [&](sdk::IQl468& d) {
             sdk::DeviceInitSettings s = InitSettings();
             s.host_ip = "";
             return d.Init(s);
         },
         {L"Kestrune::SDK::Ql468::Init: failed", L"host_ip is empty"}},
        {"Init: exception below the API",
         false,
         [&](sdk::IQl468& d) {
             // Made before the factory is replaced and destroyed after Init's result is computed,
             // so the throwing factory is in force for exactly this one call.
             FactoryGuard guard;
             Kestrune::SdkSeam::SetDeviceFactory(ThrowingFactory);
             return d.Init(InitSettings());
         },
         {L"Kestrune::SDK::Ql468::Init: failed: exception", L"bad_alloc"}},
        {"Start before Init",
         false,
         [](sdk::IQl468& d) { return d.Start(sdk::DeviceStartSettings()); },
         {L"Kestrune::SDK::Ql468::Start: Cannot start: device not connected"}},
        {"Start: receive port taken",
         true,
         [&](sdk::IQl468& d) {
             sdk::DeviceStartSettings s;
             // The clash is not on the first port. With taken_ on 50002, Start is given 50000, and
             // the expected line still names 50002, so a failure at a later port of the same Start
             // must be reported too.
             s.rtp_port = static_cast<uint16_t>(taken_.Port() - 2);
             return d.Start(s);
         },
         {L"Kestrune::SDK::Ql468::Start: failed", L"bind() has failed to \"127.0.0.1:" + takenPort + L"\"",
          L"Error: "}},
        {"Start: ring too large",
         true,
         [](sdk::IQl468& d) {
             sdk::DeviceStartSettings s;
             // The largest 32-bit value, where adding even 1 in 32 bits wraps to 0. The refusal
             // must quote the number as it was given.
             s.rtp_buf_size = 4294967295u;
             return d.Start(s);
         },
         {L"Kestrune::SDK::Ql468::Start: Cannot start: rtp_buf_size 4294967295"}},
        {"Start: delay too large",
         true,
         [](sdk::IQl468& d) {
             sdk::DeviceStartSettings s;
             // Only the delay is changed and the ring size keeps its default, so the line has to
             // name the delay.
             s.rtp_buf_delay = 20;
             return d.Start(s);
         },
         {L"Kestrune::SDK::Ql468::Start: Cannot start: rtp_buf_delay 20"}},
        {"SetFmFreq before Init",
         false,
         [](sdk::IQl468& d) {
             // Both frequencies are ordinary ones that other tests could set, which leaves the
             // absent connection as the reason for the refusal.
             const uint32_t freqs[2] = {98700, 98700};
             return d.SetFmFreq(freqs);
         },
         {L"Kestrune::SDK::Ql468::SetFmFreq: refused: device not connected"}},
        {"SetFmFreq: frequency the protocol cannot carry",
         true,
         [](sdk::IQl468& d) {
             // 2147483648 is 2^31, one more than a signed 32-bit integer holds. The first entry is
             // valid, so the line must point to index 1, counted from 0, and the valid tuner must
             // not be set on its own.
             const uint32_t freqs[2] = {98700, 2147483648u};
             return d.SetFmFreq(freqs);
         },
         {L"SetFmFreq refused, nothing sent: tuner 1: 2147483648 kHz"}},
        {"FindActiveDevices: empty host_ip",
         false,
         [](sdk::IQl468&) {
             std::vector<sdk::DeviceInfoEx> found;
             return sdk::FindActiveDevices("", 0, "127.255.255.255", 15001, found);
         },
         {L"Kestrune::SDK::FindActiveDevices: failed: host_ip is empty"}},
        {"FindActiveDevices: host port taken",
         false,
         [&](sdk::IQl468&) {
             std::vector<sdk::DeviceInfoEx> found;
             return sdk::FindActiveDevices("127.0.0.1", taken_.Port(), "127.255.255.255", 15001, found);
         },
         {L"Kestrune::SDK::FindActiveDevices: failed from host 127.0.0.1:" + takenPort,
          L"bind() has failed to \"127.0.0.1:" + takenPort + L"\"", L"Error: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new object for each case, so no connection or failed call carries over into the next
        // one.
        std::unique_ptr<sdk::IQl468> dev(sdk::CreateQl468());
        if (c.connected) {
            ASSERT_TRUE(dev->Init(InitSettings()));
        }
        // Clears what connecting may have recorded, so the count at the end of the loop speaks
        // only of the failing call.
        sim_->ClearRecords();
        // Level 0: only the lines written whatever the logging level.
        testsupport::LogCapture log(0u);
        EXPECT_FALSE(c.call(*dev));
        // Counts over the whole capture, so a cause reported twice fails just as a missing one
        // does.
        EXPECT_EQ(log.CountContaining(c.line.front()), 1u) << log.Dump();
        for (const std::wstring& line : log.Lines()) {
            if (line.find(c.line.front()) == std::wstring::npos) continue;
            for (const std::wstring& part : c.line) EXPECT_NE(line.find(part), std::wstring::npos) << line;
        }
        // The sum is zero only if both counts are. A refused frequency must not reach the device,
        // and neither may a failed Start leave set_inputs behind.
        EXPECT_EQ(sim_->CountReceived("set_fm_freq") + sim_->CountReceived("set_inputs"), 0u);
    }
}

// An address setting that cannot work leaves exactly one line, written whatever the logging level, that
// names the setting and why; nothing reaches the device. A search refuses the texts that name no
// address in the same words, and the addresses that cannot serve it in its own.
TEST_F(SdkLog, UnusableAddressIsNamedInOneLine) {
    // One object serves all the cases, so each refused Init must also leave it fit to refuse the
    // next with the right cause.
    std::unique_ptr<sdk::IQl468> dev(sdk::CreateQl468());
    for (const testsupport::UnusableAddressCase& c : testsupport::UnusableAddressCases()) {
        SCOPED_TRACE("device_ip \"" + testsupport::PrintableSetting(c.device_ip) + "\", host_ip \"" +
                     testsupport::PrintableSetting(c.host_ip) + "\"");
        sdk::DeviceInitSettings s = InitSettings();
        s.device_ip = c.device_ip;
        s.host_ip = c.host_ip;
        testsupport::LogCapture log(0u);
        EXPECT_FALSE(dev->Init(s));
        // Besides the reports of the two socket service managers that Init makes first: one line, and
        // no error record that logged itself, but for a refused priority of a thread (run without the
        // right to real-time scheduling).
        EXPECT_EQ(log.CountContaining(L"Kestrune::SDK::Ql468::Init"), 1u) << log.Dump();
        for (const std::wstring& line : log.Lines()) {
            if (line.find(L"Can not set realtime priority") != std::wstring::npos) continue;
            EXPECT_EQ(line.find(L"ErrType="), std::wstring::npos) << line;
        }
        for (const std::wstring& line : log.Lines()) {
            // With position 0, rfind can match only at the start of the line, so this is a prefix
            // test; find would also accept the text further in.
            if (line.rfind(L"Kestrune::SDK::Ql468::Init: failed", 0) != 0) continue;
            for (const std::wstring& part : c.cause) EXPECT_NE(line.find(part), std::wstring::npos) << line;
        }
    }
    // The records are not cleared in this test, so one zero here covers all the Init cases above.
    EXPECT_EQ(sim_->CountReceived("get_dev_info"), 0u);

    for (const testsupport::UnusableFindCase& f : testsupport::UnusableFindCases()) {
        SCOPED_TRACE("host_ip \"" + testsupport::PrintableSetting(f.host_ip) + "\", broadcast_ip \"" +
                     testsupport::PrintableSetting(f.broadcast_ip) + "\"");
        testsupport::LogCapture log(0u);
        // Starts with one entry, so the emptiness check below proves that a refused search clears
        // the caller's list.
        std::vector<sdk::DeviceInfoEx> found(1);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(sdk::FindActiveDevices(f.host_ip, 0, f.broadcast_ip, sim_->ControlPort(), found));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
        EXPECT_TRUE(found.empty());
        // The service threads of the connections above report their start on their own time, so a
        // "NetManager" line of theirs (or their refused priority) may still come in here; any other
        // line is one too many.
        size_t lines = 0;
        for (const std::wstring& line : log.Lines())
            if (line.rfind(L"NetManager \"", 0) != 0 &&
                line.find(L"Can not set realtime priority") == std::wstring::npos)
                ++lines;
        EXPECT_EQ(lines, 1u) << log.Dump();
        // The first cause must follow "failed: " directly; the remaining ones may stand anywhere
        // in the line.
        const std::wstring first = L"Kestrune::SDK::FindActiveDevices: failed: " + f.cause.front();
        EXPECT_EQ(log.CountContaining(first), 1u) << log.Dump();
        for (const std::wstring& line : log.Lines()) {
            if (line.find(first) == std::wstring::npos) continue;
            for (const std::wstring& part : f.cause) EXPECT_NE(line.find(part), std::wstring::npos) << line;
        }
    }
    EXPECT_EQ(sim_->CountReceived("dev_find"), 0u);
}

// A call refused inside a callback, and an exception thrown by a callback, are logged once; the audio
// runs on. The getters without refresh, which work there, write nothing.
TEST_F(SdkLog, MisuseInsideACallbackIsLogged) {
    // The results of the calls are dropped, and the log alone shows that each was refused. The
    // method text must equal the start of the logged line.
    struct Refused {
        const wchar_t* method;
        std::function<void(sdk::IQl468&)> call;
    };
    const sdk::DeviceInitSettings init = InitSettings();
    const Refused refused[] = {
        {L"Kestrune::SDK::Ql468::Stop", [](sdk::IQl468& d) { d.Stop(); }},
        {L"Kestrune::SDK::Ql468::Close", [](sdk::IQl468& d) { d.Close(); }},
        {L"Kestrune::SDK::Ql468::Start", [](sdk::IQl468& d) { d.Start(sdk::DeviceStartSettings()); }},
        {L"Kestrune::SDK::Ql468::Init", [&](sdk::IQl468& d) { d.Init(init); }},
        {L"Kestrune::SDK::FindActiveDevices",
         [](sdk::IQl468&) {
             std::vector<sdk::DeviceInfoEx> found;
             sdk::FindActiveDevices("127.0.0.1", 0, "127.255.255.255", 15001, found);
         }},
        {L"Kestrune::SDK::Ql468::SetFmFreq",
         [](sdk::IQl468& d) {
             const uint32_t freqs[2] = {90000, 90100};
             d.SetFmFreq(freqs);
         }},
        {L"Kestrune::SDK::Ql468::GetFmFreq",
         [](sdk::IQl468& d) {
             uint32_t freqs[2] = {};
             d.GetFmFreq(freqs, true);
         }},
        {L"Kestrune::SDK::Ql468::GetFmQuality",
         [](sdk::IQl468& d) {
             sdk::Ql468TunerQualityValues values[2];
             d.GetFmQuality(values, true);
         }},
        {L"Kestrune::SDK::Ql468::GetRdsData",
         [](sdk::IQl468& d) {
             sdk::Ql468TunerRdsDataValues values[2];
             d.GetRdsData(values, true);
         }},
    };
    std::unique_ptr<sdk::IQl468> dev(sdk::CreateQl468());
    ASSERT_TRUE(dev->Init(InitSettings()));
    // Begins after the connection is made, so the lines of a normal Init stay out of the counts.
    testsupport::LogCapture log(0u);
    // Holds the misuse back until Start has returned on the test's thread; blocks that come
    // earlier are ignored and not counted.
    std::atomic<bool> started{false};
    std::atomic<int> calls{0};
    sdk::DeviceStartSettings s;
    s.audio_callback = [&](const std::vector<float*>&, uint64_t) {
        if (!started) return;
        // Only the first counted block makes the calls, which is why exactly one line per method
        // is expected later. Stop and Close head the list, so the later calls also show that those
        // two left the object running.
        if (++calls == 1) {
            for (const Refused& r : refused) r.call(*dev);
            uint32_t freqs[2] = {};
            sdk::Ql468TunerQualityValues quality[2];
            sdk::Ql468TunerRdsDataValues rds[2];
            dev->GetFmFreq(freqs, false);
            dev->GetFmQuality(quality, false);
            dev->GetRdsData(rds, false);
        }
        // Thrown from every counted block, so at least ten times in all, while the check at the
        // end allows a single line for it.
        throw std::runtime_error("host failure");
    };
    ASSERT_TRUE(dev->Start(s));
    started = true;
    // Waits at most 1000 times 10 ms, about 10 s. Reaching ten blocks shows that neither the
    // refusals nor the exceptions stopped the audio.
    for (int i = 0; i < 1000 && calls < 10; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(calls.load(), 10);
    dev->Stop();
    for (const Refused& r : refused) {
        EXPECT_EQ(log.CountContaining(std::wstring(r.method) +
                                      L": refused: called from inside audio_callback, on the library's audio "
                                      L"thread; nothing was done. Call it from a thread of the host."),
                  1u)
            << log.Dump();
    }
    // The total equals the nine listed calls, so the getters without refresh and the Stop from the
    // test's own thread added no refusal.
    EXPECT_EQ(log.CountContaining(L"refused"), std::size(refused)) << log.Dump();
    EXPECT_EQ(log.CountContaining(L"audio_callback: failed: exception host failure"), 1u) << log.Dump();
}

}  // namespace
