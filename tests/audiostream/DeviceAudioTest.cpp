// Tests of a device's audio exchange against the simulated Ql468 on loopback: the "set_inputs" port
// layout, received samples against what the device sent (block n at callback n + delay), lost and
// duplicated packets, the sequence and timestamp wrap, a jump that relocks, host-supplied buffers,
// play audio and silence, payload types, Stop and the refusals of Start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audiodevs/KestruneDeviceQl468.h"
#include "net/INet.h"
#include "platform/Socket.h"
#include "ql468-sim/Ql468Sim.h"
#include "rtp/RtpChannels.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/Tolerances.h"
#include "support/UdpPeer.h"

namespace {

using namespace std::chrono_literals;
using Kestrune::DeviceStartSettings;

constexpr uint32_t kFrames = sim::kFramesPerPacket;

// The device with a view of the audio state that only Start and Stop change.
class AudioDevice : public Kestrune::DeviceQl468 {
public:
    using DeviceQl468::DeviceQl468;
    // Closes before the object changes its type on the way down, while the connection's thread may
    // still call into it.
    ~AudioDevice() override { Close(); }
    bool HasRtpManager() const { return RtpManager != nullptr; }
    size_t RecvBufferCount() const { return RecvBuffers.size(); }
    size_t PlayBufferCount() const { return PlayBuffers.size(); }
};

std::wstring TextOf(ErrInfo err) {
    err.SetChecked();
    return err.GetErrStr();
}

// Copies of the blocks the device hands to its audio callback: one vector of samples per audio channel
// (empty for a null buffer).
using Block = std::vector<std::vector<float>>;

class BlockRecorder {
public:
    explicit BlockRecorder(size_t capacity) : capacity_(capacity) {}

    void OnBlock(const std::vector<float*>& recv, uint64_t frames) {
        Block b(recv.size());
        for (size_t c = 0; c < recv.size(); ++c)
            if (recv[c] != nullptr) b[c].assign(recv[c], recv[c] + frames);
        bool audible = false;
        for (const auto& samples : b)
            for (float v : samples) audible |= v != 0.0f;
        std::lock_guard<std::mutex> lock(mu_);
        ++calls_;
        if (audible) ++audible_;
        if (blocks_.size() < capacity_) blocks_.push_back(std::move(b));
        cv_.notify_all();
    }

    bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return calls_ >= n; });
    }
    std::vector<Block> Blocks() {
        std::lock_guard<std::mutex> lock(mu_);
        return blocks_;
    }
    size_t Calls() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }
    // Calls whose block held a non-zero sample in any channel.
    size_t Audible() {
        std::lock_guard<std::mutex> lock(mu_);
        return audible_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t capacity_;
    size_t calls_ = 0;
    size_t audible_ = 0;
    std::vector<Block> blocks_;
};

// Whether the block holds, for this tuner, the device's samples of the stream block starting at frame
// index `frame`.
bool TunerHoldsExactly(const Block& b, uint32_t tuner, uint64_t frame) {
    for (uint32_t c = 0; c < 2; ++c) {
        const auto& samples = b.at(2 * tuner + c);
        if (samples.size() != kFrames) return false;
        for (uint32_t f = 0; f < kFrames; ++f)
            if (samples[f] != sim::SampleFloat(tuner, c, frame + f)) return false;
    }
    return true;
}

bool TunerSilent(const Block& b, uint32_t tuner) {
    for (uint32_t c = 0; c < 2; ++c)
        for (float v : b.at(2 * tuner + c))
            if (v != 0.0f) return false;
    return true;
}

// The audio is paced in real time. A packet that arrives more than the ring's delay after the first
// packet of its block (a sender or a machine that paused between them) comes after its block was read
// and counts as lost: a tuner may then be silent where it would hold its block. It must
// never hold the wrong audio, and nearly every block must hold its audio; the fixture checks the share
// of late blocks when a test ends.
constexpr double kMaxLateShare = testsupport::kMaxLateAudioShare;
// The ring of a host on a busy machine: the tests that check the audio block by block use it.
constexpr uint32_t kDelay = testsupport::kHostRtpBufDelay;
constexpr uint32_t kRing = testsupport::kHostRtpBufSize;

struct HoldCounts {
    size_t exact = 0;
    size_t late = 0;
};
HoldCounts g_holds;  // touched by the test thread only

bool TunerHolds(const Block& b, uint32_t tuner, uint64_t frame) {
    if (TunerHoldsExactly(b, tuner, frame)) {
        ++g_holds.exact;
        return true;
    }
    if (TunerSilent(b, tuner)) {
        ++g_holds.late;
        return true;
    }
    return false;
}

bool Holds(const Block& b, uint32_t tuners, uint64_t frame) {
    for (uint32_t t = 0; t < tuners; ++t)
        if (!TunerHolds(b, t, frame)) return false;
    return true;
}

// Whether the block holds the stream block at `frame` in at least one tuner, the others holding it too
// or silent. Counts nothing: for searches.
bool AudibleAt(const Block& b, uint32_t tuners, uint64_t frame) {
    bool any = false;
    for (uint32_t t = 0; t < tuners; ++t) {
        if (TunerHoldsExactly(b, t, frame))
            any = true;
        else if (!TunerSilent(b, t))
            return false;
    }
    return any;
}

bool Silent(const Block& b, uint32_t tuners) {
    for (uint32_t t = 0; t < tuners; ++t)
        if (!TunerSilent(b, t)) return false;
    return true;
}

// What a block holds, tuner by tuner, for failure messages: "-" for silence, the stream block number it
// holds (searched over the first 1000 blocks and 500 beyond), or "?".
std::string Describe(const Block& b, uint32_t tuners) {
    std::string out;
    for (uint32_t t = 0; t < tuners; ++t) {
        std::string what = "?";
        if (TunerSilent(b, t)) {
            what = "-";
        } else {
            for (uint64_t n = 0; n < 1500; ++n)
                if (TunerHoldsExactly(b, t, n * kFrames)) {
                    what = std::to_string(n);
                    break;
                }
        }
        out += (t == 0 ? "" : " ") + what;
    }
    return out;
}

// The blocks of every callback, for failure messages: "0:- - -  1:- - -  2:0 0 0 ...".
std::string DescribeAll(const std::vector<Block>& blocks, uint32_t tuners) {
    std::string out;
    for (size_t i = 0; i < blocks.size(); ++i)
        out += (i ? "  " : "") + std::to_string(i) + ":" + Describe(blocks[i], tuners);
    return out;
}

std::vector<std::string> SetInputsEntries(const sim::ReceivedMsg& m) {
    std::vector<std::string> out;
    if (const sim::JsonValue* list = m.json.Find("inputs"))
        for (const auto& e : list->items) out.push_back(e.text);
    return out;
}

class DeviceAudio : public ::testing::Test {
protected:
    void SetUp() override {
        control_.reset(Network::CreateNetManager(L"audio test control", true, 0));
        audio_.reset(Network::CreateNetManager(L"audio test audio", true, 0));
        ASSERT_TRUE(control_ && audio_);
        cfg_.tuners = 3;
        cfg_.outputs = 2;
        g_holds = HoldCounts();
    }
    void TearDown() override {
        device_.reset();
        if (sim_) sim_->Stop();
        const size_t checked = g_holds.exact + g_holds.late;
        // On the console too, where CTest keeps it: the share seen on a loaded machine sets the tolerance.
        RecordProperty("late_tuner_blocks", std::to_string(g_holds.late) + " of " + std::to_string(checked));
        std::printf("late tuner blocks: %zu of %zu\n", g_holds.late, checked);
        if (checked >= 12) {
            EXPECT_LE(static_cast<double>(g_holds.late), kMaxLateShare * static_cast<double>(checked))
                << g_holds.late << " of " << checked << " tuner blocks were silent where audio was due";
        }
    }

    // Starts the simulator with cfg_ and connects a new device to it.
    void Connect() {
        sim_ = std::make_unique<sim::Ql468Sim>(cfg_);
        ASSERT_TRUE(sim_->Start()) << sim_->LastError();
        device_ = std::make_unique<AudioDevice>(*control_, *audio_);
        // No test here waits for a time-out; generous ones keep a busy sanitizer build from failing a
        // request whose answer is merely late.
        device_->SetTimeOuts(10000, 10000);
        Kestrune::DeviceInitSettings s;
        s.device_ip = L"127.0.0.1";
        s.device_port = sim_->ControlPort();
        s.host_ip = L"127.0.0.1";
        ASSERT_EQ(TextOf(device_->Init(s)), L"");
        ASSERT_EQ(device_->GetState(), Kestrune::DeviceStateConnected);
    }

    // Start settings with a free port range, the host's ring and the recorder as audio callback.
    DeviceStartSettings Settings(BlockRecorder& rec, uint32_t size = kRing, uint32_t delay = kDelay) {
        DeviceStartSettings s;
        s.rtp_port = sim::FreeRtpBase(cfg_.tuners);
        EXPECT_NE(s.rtp_port, 0);
        s.rtp_buf_size = size;
        s.rtp_buf_delay = delay;
        s.audio_callback = [&rec](const std::vector<float*>& recv, std::vector<float*>&, uint64_t frames) {
            rec.OnBlock(recv, frames);
        };
        return s;
    }

    // One callback, and one play packet per play channel, for each of the due blocks made, and nothing
    // more once the stream has ended.
    void ExpectOnePerBlock(BlockRecorder& rec, uint64_t due) {
        const uint64_t playDue = due * cfg_.outputs;
        EXPECT_TRUE(rec.WaitForCalls(due, 30s)) << rec.Calls() << " callbacks for " << due << " blocks made";
        EXPECT_TRUE(sim_->WaitFor([&] { return sim_->Counters().play_packets >= playDue; }, 10s))
            << sim_->Counters().play_packets << " play packets for " << due << " blocks made";
        EXPECT_FALSE(rec.WaitForCalls(due + 1, 300ms));
        EXPECT_EQ(sim_->Counters().play_packets, playDue);
    }

    // A recorder that outlives the device, whose audio thread may still call it when a test ends.
    BlockRecorder& Recorder(size_t capacity) {
        recorders_.push_back(std::make_unique<BlockRecorder>(capacity));
        return *recorders_.back();
    }

    std::vector<std::unique_ptr<BlockRecorder>> recorders_;
    std::unique_ptr<Network::INetManager> control_;
    std::unique_ptr<Network::INetManager> audio_;
    sim::Ql468SimConfig cfg_;
    std::unique_ptr<sim::Ql468Sim> sim_;
    std::unique_ptr<AudioDevice> device_;
};

// The ports of the "set_inputs" entries ("127.0.0.1:50002" gives 50002; 0 for any other text).
std::vector<uint32_t> PortsOf(const std::vector<std::string>& entries) {
    std::vector<uint32_t> out;
    for (const auto& e : entries) {
        const size_t colon = e.rfind(':');
        out.push_back(colon == std::string::npos ? 0u : static_cast<uint32_t>(std::stoul(e.substr(colon + 1))));
    }
    return out;
}

TEST_F(DeviceAudio, SetInputsNamesOneReceivePortPerTunerAndPlayGoesToTheDevicesPorts) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    BlockRecorder& rec = Recorder(0);
    DeviceStartSettings s = Settings(rec);
    const uint32_t p = s.rtp_port;
    ASSERT_EQ(TextOf(device_->Start(s)), L"");
    EXPECT_EQ(device_->GetState(), Kestrune::DeviceStateRtpActive);
    EXPECT_EQ(device_->RecvBufferCount(), 6u);
    EXPECT_EQ(device_->PlayBufferCount(), 4u);

    const std::vector<std::string> expected = {"127.0.0.1:" + std::to_string(p + 2),
                                               "127.0.0.1:" + std::to_string(p + 4),
                                               "127.0.0.1:" + std::to_string(p + 6)};
    auto setInputs = sim_->Received("set_inputs");
    ASSERT_EQ(setInputs.size(), 1u);
    EXPECT_EQ(SetInputsEntries(setInputs[0]), expected);
    EXPECT_EQ(sim_->StreamTargets(), expected);
    // "get_inputs" follows "set_inputs".
    const auto all = sim_->Received();
    size_t setAt = all.size(), getAt = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].name == "set_inputs") setAt = i;
        if (all[i].name == "get_inputs") getAt = i;
    }
    EXPECT_LT(setAt, getAt);
    EXPECT_LT(getAt, all.size());

    // Both play channels reach the device's play ports, with the payload type of 48 kHz, protocol 2.
    ASSERT_TRUE(sim_->WaitFor(
        [&] {
            bool seen[2] = {false, false};
            for (const auto& pp : sim_->PlayPackets())
                if (pp.channel < 2) seen[pp.channel] = true;
            return seen[0] && seen[1];
        },
        10s));
    for (const auto& pp : sim_->PlayPackets()) {
        EXPECT_EQ(pp.header.payload_type, 100);
        EXPECT_EQ(pp.bytes.size(), sim::kRtpPacketSize);
        EXPECT_EQ(pp.from.IpText(), "127.0.0.1");
    }
}

TEST_F(DeviceAudio, BlockNArrivesAtCallbackNPlusDelayDespiteLossAndDuplicates) {
    cfg_.rtp.drop = {{1, 5}, {0, 7}, {2, 7}};
    cfg_.rtp.duplicate = {{-1, 6}, {1, 9}};
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_EQ(sim_->NextFrameIndex(), 0u);  // the first block streamed is block 0
    const uint32_t delay = kDelay;
    const size_t calls = delay + 20;
    BlockRecorder& rec = Recorder(calls);
    ASSERT_EQ(TextOf(device_->Start(Settings(rec, kRing, delay))), L"");
    ASSERT_TRUE(rec.WaitForCalls(calls));

    const auto blocks = rec.Blocks();
    SCOPED_TRACE("callbacks hold " + DescribeAll(blocks, 3));
    ASSERT_EQ(blocks.size(), calls);
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE("callback " + std::to_string(i));
        ASSERT_EQ(blocks[i].size(), 6u);
        if (i < delay) {
            EXPECT_TRUE(Silent(blocks[i], 3));
            continue;
        }
        const uint64_t n = i - delay;  // the stream block this callback holds
        for (uint32_t t = 0; t < 3; ++t) {
            const bool dropped = (n == 5 && t == 1) || (n == 7 && t != 1);
            if (dropped)
                EXPECT_TRUE(TunerSilent(blocks[i], t)) << "tuner " << t;
            else
                EXPECT_TRUE(TunerHolds(blocks[i], t, n * kFrames)) << "tuner " << t;
        }
    }
}

TEST_F(DeviceAudio, SequenceAndTimestampWrapKeepTheBlocksInOrder) {
    cfg_.rtp.first_seq = 65525;                     // 65535 -> 0 between blocks 10 and 11
    cfg_.rtp.first_ts = 0xFFFFFFFFu - 9 * kFrames;  // the timestamp wraps inside block 9
    ASSERT_NO_FATAL_FAILURE(Connect());
    BlockRecorder& rec = Recorder(kDelay + 16);
    ASSERT_EQ(TextOf(device_->Start(Settings(rec))), L"");
    ASSERT_TRUE(rec.WaitForCalls(kDelay + 16));
    const auto blocks = rec.Blocks();
    SCOPED_TRACE("callbacks hold " + DescribeAll(blocks, 3));
    // Every callback from the delay on holds the next block, across both wraps.
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i < kDelay)
            EXPECT_TRUE(Silent(blocks[i], 3)) << "callback " << i;
        else
            EXPECT_TRUE(Holds(blocks[i], 3, (i - kDelay) * kFrames)) << "callback " << i;
    }
}

TEST_F(DeviceAudio, AJumpRelocksAndTheAudioFollowsTheNewPosition) {
    const uint32_t delay = kDelay;
    const uint32_t jumpAt = delay + 8;  // the old position has played for a while
    cfg_.rtp.jump_at_block = jumpAt;
    cfg_.rtp.jump_packets = 500;  // far outside the ring: the sync is lost and found again
    ASSERT_NO_FATAL_FAILURE(Connect());
    const size_t calls = jumpAt + 3 * delay;
    BlockRecorder& rec = Recorder(calls);
    ASSERT_EQ(TextOf(device_->Start(Settings(rec, kRing, delay))), L"");
    ASSERT_TRUE(rec.WaitForCalls(calls));
    const auto blocks = rec.Blocks();
    SCOPED_TRACE("callbacks hold " + DescribeAll(blocks, 3));

    // Callback i runs when block i arrives and holds block i - delay, so up to the jump the old
    // position plays. The jumped stream's frame index includes the jump.
    for (size_t i = delay; i < jumpAt; ++i) EXPECT_TRUE(Holds(blocks[i], 3, (i - delay) * kFrames)) << i;
    auto frameAfterJump = [](uint64_t block) { return (block + 500) * kFrames; };
    size_t first = 0;
    for (size_t i = jumpAt; i < blocks.size() && first == 0; ++i)
        for (uint64_t b = jumpAt; b < jumpAt + calls; ++b)
            if (AudibleAt(blocks[i], 3, frameAfterJump(b))) {
                first = i;
                EXPECT_EQ(b, jumpAt) << "the first block after the jump is played first";
                break;
            }
    ASSERT_NE(first, 0u) << "the audio never followed the jump";
    // Relocking puts the read position `delay` packets behind the new one; until it gets there, what
    // plays is either silence or the rest of the old position in order, never anything else.
    EXPECT_LE(first, jumpAt + 2 * delay + 1);
    for (size_t i = jumpAt; i < first; ++i)
        EXPECT_TRUE(Silent(blocks[i], 3) || Holds(blocks[i], 3, (i - delay) * kFrames)) << i;
    for (size_t i = first; i < blocks.size(); ++i)
        EXPECT_TRUE(Holds(blocks[i], 3, frameAfterJump(jumpAt + i - first))) << i;
}

TEST_F(DeviceAudio, StopAndCloseTellTheDeviceToStreamNowhere) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    BlockRecorder& rec = Recorder(0);
    ASSERT_EQ(TextOf(device_->Start(Settings(rec))), L"");
    ASSERT_TRUE(rec.WaitForCalls(5));
    sim_->ClearRecords();

    device_->Stop();
    EXPECT_EQ(device_->GetState(), Kestrune::DeviceStateConnected);
    EXPECT_FALSE(device_->HasRtpManager());
    EXPECT_EQ(device_->RecvBufferCount(), 0u);
    EXPECT_EQ(device_->PlayBufferCount(), 0u);
    auto msgs = sim_->Received();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].name, "set_inputs");
    EXPECT_EQ(SetInputsEntries(msgs[0]), (std::vector<std::string>{"off", "off", "off"}));
    EXPECT_EQ(msgs[1].name, "get_inputs");
    EXPECT_EQ(sim_->StreamTargets(), (std::vector<std::string>{"", "", ""}));
    const size_t calls = rec.Calls();
    device_->Stop();  // a second Stop does nothing
    EXPECT_EQ(sim_->CountReceived("set_inputs"), 1u);

    // Audio starts again, and Close stops it the same way before it disconnects.
    ASSERT_EQ(TextOf(device_->Start(Settings(rec))), L"");
    ASSERT_TRUE(rec.WaitForCalls(calls + 5));
    sim_->ClearRecords();
    device_->Close();
    EXPECT_EQ(device_->GetState(), Kestrune::DeviceStateDisconnected);
    msgs = sim_->Received("set_inputs");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(SetInputsEntries(msgs[0]), (std::vector<std::string>{"off", "off", "off"}));
    EXPECT_EQ(sim_->CountReceived("get_inputs"), 1u);
}

TEST_F(DeviceAudio, PayloadTypeFollowsSampleRateAndAudioProtocol) {
    struct Case {
        uint32_t rate, protocol;
        uint8_t pt;
    };
    for (const Case& c : {Case{48000, 1, 72}, Case{48000, 2, 100}, Case{44100, 0, 74}, Case{44100, 3, 101}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, protocol " + std::to_string(c.protocol));
        cfg_.sample_rate = c.rate;
        cfg_.audio_protocol = c.protocol;
        cfg_.tuners = 1;
        cfg_.outputs = 1;
        ASSERT_NO_FATAL_FAILURE(Connect());
        BlockRecorder& rec = Recorder(kDelay + 2);
        ASSERT_EQ(TextOf(device_->Start(Settings(rec))), L"");
        ASSERT_TRUE(sim_->WaitFor([&] { return !sim_->PlayPackets().empty(); }, 10s));
        for (const auto& pp : sim_->PlayPackets()) EXPECT_EQ(pp.header.payload_type, c.pt);
        // The device streams with the same type, and its audio decodes.
        ASSERT_TRUE(rec.WaitForCalls(kDelay + 2));
        EXPECT_TRUE(Holds(rec.Blocks()[kDelay + 1], 1, 1 * kFrames));
        device_.reset();
        sim_->Stop();
    }
}

TEST_F(DeviceAudio, RefusedStartsSendNothingAndLeaveTheDeviceConnected) {
    struct Case {
        const char* what;
        uint32_t rate;
        uint16_t rtpPort;  // 0: a free range
        std::wstring text;
    };
    const Case cases[] = {
        {"32 kHz", 32000, 0, L"Cannot start: invalid sample frequency"},
        // Receive ports 65532, 65534, 65536: the last one is not a port.
        {"ports past 65535", 48000, 65530, L"Cannot start: RTP port out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cfg_.sample_rate = c.rate;
        ASSERT_NO_FATAL_FAILURE(Connect());
        BlockRecorder& rec = Recorder(0);
        DeviceStartSettings s = Settings(rec);
        if (c.rtpPort != 0) s.rtp_port = c.rtpPort;
        sim_->ClearRecords();
        EXPECT_EQ(TextOf(device_->Start(s)), c.text);
        EXPECT_EQ(device_->GetState(), Kestrune::DeviceStateConnected);
        EXPECT_FALSE(device_->HasRtpManager());
        EXPECT_TRUE(sim_->Received().empty());
        device_.reset();
        sim_->Stop();
    }
}

TEST_F(DeviceAudio, AStartThatCannotRunCleansUpAndLeavesTheDeviceConnected) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    BlockRecorder& rec = Recorder(0);

    // Not connected.
    AudioDevice unconnected(*control_, *audio_);
    EXPECT_EQ(TextOf(unconnected.Start(Settings(rec))), L"Cannot start: device not connected");

    // A receive port already taken: the receive channel cannot open its socket.
    DeviceStartSettings s = Settings(rec);
    testsupport::UdpPeer squatter;
    std::string error;
    ASSERT_TRUE(
        squatter.Bind({*sim::ParseIp("127.0.0.1"), static_cast<uint16_t>(s.rtp_port + 4)}, false, false, &error))
        << error;
    EXPECT_NE(TextOf(device_->Start(s)), L"");
    EXPECT_EQ(device_->GetState(), Kestrune::DeviceStateConnected);
    EXPECT_FALSE(device_->HasRtpManager());
    EXPECT_EQ(device_->RecvBufferCount(), 0u);
    EXPECT_EQ(sim_->StreamTargets(), (std::vector<std::string>{"", "", ""}));
    squatter.Close();

    // Ring settings that cannot play.
    for (auto [size, delay] : {std::pair<uint32_t, uint32_t>{0, 0}, {4, 4}, {4, 9}}) {
        DeviceStartSettings bad = Settings(rec, size, delay);
        EXPECT_NE(TextOf(device_->Start(bad)), L"") << size << "/" << delay;
        EXPECT_EQ(device_->GetState(), Kestrune::DeviceStateConnected);
        EXPECT_FALSE(device_->HasRtpManager());
    }

    // After all that, audio still starts; a second Start is refused and the first keeps running.
    BlockRecorder& running = Recorder(0);
    ASSERT_EQ(TextOf(device_->Start(Settings(running))), L"");
    ASSERT_TRUE(running.WaitForCalls(3));
    EXPECT_EQ(TextOf(device_->Start(Settings(rec))), L"Cannot start: device not connected");
    EXPECT_EQ(device_->GetState(), Kestrune::DeviceStateRtpActive);
    const size_t calls = running.Calls();
    EXPECT_TRUE(running.WaitForCalls(calls + 5));
    EXPECT_EQ(rec.Calls(), 0u);
}

TEST_F(DeviceAudio, HostSuppliedReceiveBuffersAreNullBeforeAndAfterEveryBlock) {
    cfg_.tuners = 2;
    ASSERT_NO_FATAL_FAILURE(Connect());
    BlockRecorder& rec = Recorder(kDelay + 10);
    std::vector<float> left(kFrames), right(kFrames);
    std::mutex mu;
    bool sawNonNull = false, sawWrongPointers = false;
    DeviceStartSettings s = Settings(rec);
    s.recv_buffers_callback = [&](std::vector<float*>& recv, uint64_t frames) {
        std::lock_guard<std::mutex> lock(mu);
        for (float* p : recv) sawNonNull |= p != nullptr;
        if (recv.size() == 4 && frames == kFrames) {
            recv[0] = left.data();  // tuner 0 only; tuner 1 is left null and receives nothing
            recv[1] = right.data();
        }
    };
    s.audio_callback = [&](const std::vector<float*>& recv, std::vector<float*>&, uint64_t frames) {
        {
            std::lock_guard<std::mutex> lock(mu);
            sawWrongPointers |= recv.size() != 4 || recv[0] != left.data() || recv[1] != right.data() ||
                                recv[2] != nullptr || recv[3] != nullptr;
        }
        rec.OnBlock(recv, frames);
    };
    ASSERT_EQ(TextOf(device_->Start(s)), L"");
    ASSERT_TRUE(rec.WaitForCalls(kDelay + 10));
    device_->Stop();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(sawNonNull);
    EXPECT_FALSE(sawWrongPointers);
    const auto blocks = rec.Blocks();
    for (size_t i = kDelay; i < blocks.size(); ++i) {
        EXPECT_TRUE(TunerHolds(blocks[i], 0, (i - kDelay) * kFrames)) << i;
        EXPECT_TRUE(blocks[i][2].empty() && blocks[i][3].empty());
    }
}

TEST_F(DeviceAudio, PlayChannelsCarryTheHostsAudioOrSilence) {
    cfg_.outputs = 1;
    ASSERT_NO_FATAL_FAILURE(Connect());
    auto samplesOf = [&](uint32_t channel) {
        std::vector<int32_t> out;
        for (const auto& pp : sim_->PlayPackets())
            for (uint32_t f = 0; f < kFrames; ++f) out.push_back(sim::ReadSample24(pp.bytes, f, channel));
        return out;
    };

    // Device-owned play buffers filled by the host's callback.
    BlockRecorder& rec = Recorder(0);
    DeviceStartSettings s = Settings(rec);
    s.audio_callback = [](const std::vector<float*>&, std::vector<float*>& play, uint64_t frames) {
        if (play.size() != 2 || play[0] == nullptr || play[1] == nullptr) return;
        for (uint64_t f = 0; f < frames; ++f) {
            play[0][f] = 0.25f;
            play[1][f] = -0.5f;
        }
    };
    ASSERT_EQ(TextOf(device_->Start(s)), L"");
    ASSERT_TRUE(sim_->WaitFor([&] { return sim_->PlayPackets().size() >= 20; }, 10s));
    device_->Stop();
    // The first packets may precede the first callback; the later ones carry its values.
    const auto left = samplesOf(0), right = samplesOf(1);
    ASSERT_GE(left.size(), 20u * kFrames);
    EXPECT_NEAR(left.back(), 0.25 * 8388607, 1.0);
    EXPECT_NEAR(right.back(), -0.5 * 8388607, 1.0);

    // Play buffers left to the caller, who sets none: null entries, so every play packet is silence.
    sim_->ClearRecords();
    std::mutex mu;
    bool sawPlayBuffer = false;
    s = Settings(rec);
    s.alloc_play_buffers = false;
    s.audio_callback = [&](const std::vector<float*>&, std::vector<float*>& play, uint64_t) {
        std::lock_guard<std::mutex> lock(mu);
        for (float* p : play) sawPlayBuffer |= p != nullptr;
    };
    ASSERT_EQ(TextOf(device_->Start(s)), L"");
    EXPECT_EQ(device_->PlayBufferCount(), 2u);
    ASSERT_TRUE(sim_->WaitFor([&] { return sim_->PlayPackets().size() >= 10; }, 10s));
    device_->Stop();
    for (int32_t v : samplesOf(0)) ASSERT_EQ(v, 0);
    for (int32_t v : samplesOf(1)) ASSERT_EQ(v, 0);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(sawPlayBuffer);
}

TEST_F(DeviceAudio, BasePortZeroChoosesFreeUnprivilegedReceivePortsAndAudioFlows) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("start " + std::to_string(round + 1));
        BlockRecorder& rec = Recorder(0);
        DeviceStartSettings s = Settings(rec);
        s.rtp_port = 0;
        sim_->ClearRecords();
        ASSERT_EQ(TextOf(device_->Start(s)), L"");

        // One even port per tuner, 2 apart, all in the dynamic range: no privilege is needed to bind them.
        const auto setInputs = sim_->Received("set_inputs");
        ASSERT_EQ(setInputs.size(), 1u);
        const std::vector<std::string> entries = SetInputsEntries(setInputs[0]);
        const std::vector<uint32_t> ports = PortsOf(entries);
        ASSERT_EQ(ports.size(), 3u);
        for (size_t i = 0; i < ports.size(); ++i) {
            EXPECT_EQ(entries[i].rfind("127.0.0.1:", 0), 0u) << entries[i];
            EXPECT_GE(ports[i], Kestrune::kDynamicPortFirst);
            EXPECT_LE(ports[i], 65535u);
            EXPECT_EQ(ports[i] % 2, 0u);
            EXPECT_EQ(ports[i], ports[0] + 2 * i);
        }
        EXPECT_EQ(sim_->StreamTargets(), entries);
        ASSERT_TRUE(rec.WaitForCalls(kDelay + 20));
        EXPECT_GT(rec.Audible(), 10u);
        device_->Stop();
    }
}

TEST_F(DeviceAudio, BasePortZeroReplacesALayoutWithATakenPortAndGivesUpAfterBoundedAttempts) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    BlockRecorder& rec = Recorder(0);
    const uint16_t taken = sim::FreeRtpBase(cfg_.tuners);
    const uint16_t free = sim::FreeRtpBase(cfg_.tuners);
    ASSERT_NE(taken, 0);
    ASSERT_NE(free, 0);
    ASSERT_NE(taken, free);
    sim::UdpSocket squatter;  // holds the second receive port of the first layout
    std::string error;
    ASSERT_TRUE(squatter.Bind({*sim::ParseIp("127.0.0.1"), static_cast<uint16_t>(taken + 4)}, false, false, &error))
        << error;

    // The first layout cannot open; the next one is used and is the only one the device hears of.
    std::vector<uint16_t> offered = {taken, free};
    size_t asked = 0;
    device_->SetRtpBaseChooser([&](uint32_t inputs) {
        EXPECT_EQ(inputs, 3u);
        return offered.at(std::min(asked++, offered.size() - 1));
    });
    DeviceStartSettings s = Settings(rec);
    s.rtp_port = 0;
    sim_->ClearRecords();
    ASSERT_EQ(TextOf(device_->Start(s)), L"");
    EXPECT_EQ(asked, 2u);
    const auto setInputs = sim_->Received("set_inputs");
    ASSERT_EQ(setInputs.size(), 1u);
    EXPECT_EQ(PortsOf(SetInputsEntries(setInputs[0])), (std::vector<uint32_t>{free + 2u, free + 4u, free + 6u}));
    ASSERT_TRUE(rec.WaitForCalls(5));
    device_->Stop();

    // Every layout taken, or outside the usable ports: Start gives up after a bounded number of layouts
    // and has told the device nothing.
    for (uint16_t always : {taken, uint16_t(0), uint16_t(65530)}) {
        SCOPED_TRACE("base " + std::to_string(always));
        asked = 0;
        offered = {always};
        sim_->ClearRecords();
        EXPECT_NE(TextOf(device_->Start(s)), L"");
        EXPECT_EQ(asked, Kestrune::kRtpPortAttempts);
        EXPECT_EQ(device_->GetState(), Kestrune::DeviceStateConnected);
        EXPECT_FALSE(device_->HasRtpManager());
        EXPECT_EQ(sim_->CountReceived("set_inputs"), 0u);
    }
}

TEST_F(DeviceAudio, AFailedStartOfASecondHostLeavesTheFirstHostsAudioRunning) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    BlockRecorder& first = Recorder(0);
    const DeviceStartSettings s = Settings(first);
    ASSERT_EQ(TextOf(device_->Start(s)), L"");
    ASSERT_TRUE(first.WaitForCalls(kDelay + 5));  // past the ring's delay: every callback is audible
    const std::vector<std::string> targets = sim_->StreamTargets();

    // A second host on the same device, with its own control socket, asks for the same receive ports.
    std::unique_ptr<Network::INetManager> control2(Network::CreateNetManager(L"second host control", true, 0));
    std::unique_ptr<Network::INetManager> audio2(Network::CreateNetManager(L"second host audio", true, 0));
    ASSERT_TRUE(control2 && audio2);
    auto second = std::make_unique<AudioDevice>(*control2, *audio2);
    second->SetTimeOuts(10000, 10000);
    Kestrune::DeviceInitSettings init;
    init.device_ip = L"127.0.0.1";
    init.device_port = sim_->ControlPort();
    init.host_ip = L"127.0.0.1";
    ASSERT_EQ(TextOf(second->Init(init)), L"");
    BlockRecorder& other = Recorder(0);
    DeviceStartSettings s2 = Settings(other);
    s2.rtp_port = s.rtp_port;
    sim_->ClearRecords();
    EXPECT_NE(TextOf(second->Start(s2)), L"");
    second->Close();
    second.reset();

    // The device heard nothing from the failed Start, and the first host's audio goes on.
    EXPECT_EQ(sim_->CountReceived("set_inputs"), 0u);
    EXPECT_EQ(sim_->StreamTargets(), targets);
    const size_t calls = first.Calls();
    const size_t audible = first.Audible();
    ASSERT_TRUE(first.WaitForCalls(calls + 50));
    EXPECT_GE(first.Audible() - audible, 40u);
    EXPECT_EQ(other.Calls(), 0u);
}

// A lossy road: the stream's first blocks arrive whole, then some of the next ones are lost on every
// tuner, as a congested link loses them.
struct LossyRoad {
    static constexpr uint64_t kWhole = 2 * kDelay;  // blocks before the loss begins
    static constexpr uint64_t kLossy = 500;         // two seconds of blocks, some of them lost

    const char* what;
    std::function<bool(uint64_t)> lost;  // by block of the lossy part, from 0

    // The blocks the device never sends, for the simulator.
    std::vector<sim::PacketRef> Drops() const {
        std::vector<sim::PacketRef> out;
        for (uint64_t b = 0; b < kLossy; ++b)
            if (lost(b)) out.push_back({-1, kWhole + b});
        return out;
    }
};

// A quarter of the blocks, picked at random with a fixed seed: single losses and short bursts.
std::function<bool(uint64_t)> QuarterLost() {
    auto lost = std::make_shared<std::vector<bool>>(LossyRoad::kLossy);
    std::mt19937 rng(35);
    for (size_t i = 0; i < lost->size(); ++i) (*lost)[i] = rng() % 4 == 0;
    return [lost](uint64_t b) { return (*lost)[b]; };
}

// The block a tuner's samples in a callback came from (the simulator's samples carry their frame
// index), -1 when the tuner is silent, -2 when its samples are not one block of the device's.
int64_t BlockOfTuner(const Block& b, uint32_t tuner) {
    if (TunerSilent(b, tuner)) return -1;
    const float first = b.at(2 * tuner).at(0);
    int64_t v = static_cast<int64_t>(std::lround(static_cast<double>(first) * 8388607.0));
    uint64_t frame = 0;
    if (v < 0) {
        v = -v - 1;
        frame = 0x10000;
    }
    frame |= static_cast<uint64_t>(v) & 0xFFFFu;
    if (frame % kFrames != 0 || !TunerHoldsExactly(b, tuner, frame)) return -2;
    return static_cast<int64_t>(frame / kFrames);
}

// Every block the device makes gives the host one callback and the device one play packet, whatever
// the road loses or reorders: a lost block is silence in its own place, and every block that arrives
// (but for the share a stalled host may read too late) plays in its place, on every tuner alike.
TEST_F(DeviceAudio, EveryBlockTheDeviceMakesGivesOneCallbackAndOnePlayPacket) {
    using Order = sim::RtpConfig::GroupOrder;
    struct Road {
        const char* what;
        std::function<bool(uint64_t)> lost;  // by block of the lossy part, from 0
        uint32_t groupBlocks;
        Order order;
    };
    auto tenth = std::make_shared<std::vector<bool>>(LossyRoad::kLossy);
    std::mt19937 rng(38);
    for (size_t i = 0; i < tenth->size(); ++i) (*tenth)[i] = rng() % 10 == 0;
    auto tenthLost = [tenth](uint64_t b) { return (*tenth)[b]; };
    const Road roads[] = {
        {"10 % lost", tenthLost, 0, Order::NewestFirst},
        {"adjacent blocks swapped", [](uint64_t) { return false; }, 2, Order::NewestFirst},
        {"adjacent blocks swapped, 10 % lost", tenthLost, 2, Order::NewestFirst},
        {"every second block lost, each tuner's packets three at a time", [](uint64_t b) { return b % 2 == 1; }, 6,
         Order::ByTuner},
        // Gaps that reach beyond the room ahead of the read position, but not across the ring.
        {"as many blocks lost in a row as the room ahead, every 100 blocks",
         [](uint64_t b) { return b % 100 >= 40 && b % 100 < 40 + kRing - kDelay; }, 0, Order::NewestFirst},
        {"one block less than the ring lost in a row, every 100 blocks",
         [](uint64_t b) { return b % 100 >= 40 && b % 100 < 40 + kRing - 1; }, 0, Order::NewestFirst},
    };
    constexpr uint64_t kMade = LossyRoad::kWhole + LossyRoad::kLossy;
    constexpr uint32_t kTuners = 4;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        cfg_.tuners = kTuners;
        // The last blocks arrive whole, so that the newest block made is the newest one read up to.
        const LossyRoad lossy{road.what, [&](uint64_t b) { return b + 10 < LossyRoad::kLossy && road.lost(b); }};
        cfg_.rtp.drop = lossy.Drops();
        cfg_.rtp.max_blocks = kMade;
        cfg_.rtp.group_blocks = road.groupBlocks;
        cfg_.rtp.group_order = road.order;
        ASSERT_NO_FATAL_FAILURE(Connect());
        BlockRecorder& rec = Recorder(kMade);
        ASSERT_EQ(TextOf(device_->Start(Settings(rec))), L"");
        // The sync locks on the first packet to arrive: the newest block of the first group, when the
        // newest goes first. From there on, one callback and one play packet per play channel for
        // every block made.
        const uint64_t lockBlock = road.order == Order::NewestFirst && road.groupBlocks > 1 ? road.groupBlocks - 1 : 0;
        const uint64_t due = kMade - lockBlock;
        ExpectOnePerBlock(rec, due);

        // Callback i reads the block the delay behind the lock's block, and i blocks on.
        const std::vector<Block> blocks = rec.Blocks();
        size_t misplaced = 0, arrivedSilent = 0, arrivedDue = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const int64_t standsFor = static_cast<int64_t>(i + lockBlock) - kDelay;
            for (uint32_t t = 0; t < kTuners; ++t) {
                const int64_t got = BlockOfTuner(blocks[i], t);
                const bool arrived =
                    standsFor >= 0 && (standsFor < static_cast<int64_t>(LossyRoad::kWhole) ||
                                       !lossy.lost(static_cast<uint64_t>(standsFor) - LossyRoad::kWhole));
                arrivedDue += arrived ? 1 : 0;
                if (got == -1 && arrived) ++arrivedSilent;
                if (got != -1 && got != standsFor) ++misplaced;
            }
        }
        EXPECT_EQ(misplaced, 0u) << "a tuner played a block in another block's place";
        // Only a block that the host's thread read after its place was played may be missing.
        EXPECT_LE(static_cast<double>(arrivedSilent), kMaxLateShare * static_cast<double>(arrivedDue))
            << arrivedSilent << " of " << arrivedDue << " arrived tuner blocks did not play";
        device_.reset();
        sim_->Stop();
    }
}

// Every block that the device made plays in its place on every tuner of a stream that arrived
// whole, but for the share a stalled host may read too late: the sync locks on block 0 and callback
// i reads block i - delay.
void ExpectEveryBlockInItsPlace(BlockRecorder& rec, uint32_t tuners) {
    const std::vector<Block> blocks = rec.Blocks();
    size_t misplaced = 0, arrived = 0;
    std::vector<size_t> silent(tuners, 0);
    for (size_t i = kDelay; i < blocks.size(); ++i) {
        ++arrived;
        for (uint32_t t = 0; t < tuners; ++t) {
            const int64_t got = BlockOfTuner(blocks[i], t);
            if (got == -1) {
                ++silent[t];
                ++g_holds.late;
            } else if (got == static_cast<int64_t>(i - kDelay)) {
                ++g_holds.exact;
            } else {
                ++misplaced;
            }
        }
    }
    EXPECT_EQ(misplaced, 0u) << "a tuner played a block in another block's place";
    for (uint32_t t = 0; t < tuners; ++t)
        EXPECT_LE(static_cast<double>(silent[t]), kMaxLateShare * static_cast<double>(arrived))
            << "tuner " << t << ": " << silent[t] << " of " << arrived << " arrived blocks did not play";
}

// A network that stalls and then lets a backlog go at once (every half second, floods of 21, 31 and 51
// blocks in the order made) changes nothing with the default ring: one callback and one play packet
// per block made, every block in its place, and every tuner plays the blocks of every flood (but for
// the share a stalled host may read too late).
TEST_F(DeviceAudio, AStallThenAFloodPlaysWholeOnEveryTuner) {
    constexpr uint32_t kTuners = 4;
    constexpr uint32_t kDefaultSize = 20, kDefaultDelay = 10;
    constexpr uint64_t kPeriod = 125;  // blocks from one flood to the next
    constexpr uint64_t kFloods = 4;
    // Normal blocks after the last flood, so that the read position passes all of it.
    constexpr uint64_t kMade = kFloods * kPeriod + 2 * kDefaultDelay;
    for (const uint32_t flood : {21u, 31u, 51u}) {
        SCOPED_TRACE("floods of " + std::to_string(flood) + " blocks");
        cfg_.tuners = kTuners;
        cfg_.rtp.max_blocks = kMade;
        cfg_.rtp.group_blocks = flood;
        cfg_.rtp.group_every = kPeriod;
        cfg_.rtp.group_order = sim::RtpConfig::GroupOrder::AsMade;
        ASSERT_NO_FATAL_FAILURE(Connect());
        BlockRecorder& rec = Recorder(kMade);
        ASSERT_EQ(TextOf(device_->Start(Settings(rec, kDefaultSize, kDefaultDelay))), L"");
        // The sync locks on block 0, which comes at its time; callback i reads block i - delay.
        ExpectOnePerBlock(rec, kMade);

        const std::vector<Block> blocks = rec.Blocks();
        size_t misplaced = 0;
        size_t arrived = 0, silent[kTuners] = {};
        size_t flooded = 0, floodSilent[kTuners] = {};
        for (size_t i = kDefaultDelay; i < blocks.size(); ++i) {
            const uint64_t standsFor = i - kDefaultDelay;
            const bool inFlood = standsFor % kPeriod + flood >= kPeriod;
            ++arrived;
            flooded += inFlood ? 1 : 0;
            for (uint32_t t = 0; t < kTuners; ++t) {
                const int64_t got = BlockOfTuner(blocks[i], t);
                if (got == -1) {
                    ++silent[t];
                    floodSilent[t] += inFlood ? 1 : 0;
                    ++g_holds.late;
                } else if (got == static_cast<int64_t>(standsFor)) {
                    ++g_holds.exact;
                } else {
                    ++misplaced;
                }
            }
        }
        ASSERT_EQ(flooded, kFloods * flood);
        EXPECT_EQ(misplaced, 0u) << "a tuner played a block in another block's place";
        for (uint32_t t = 0; t < kTuners; ++t) {
            SCOPED_TRACE("tuner " + std::to_string(t));
            EXPECT_LE(static_cast<double>(floodSilent[t]), kMaxLateShare * static_cast<double>(flooded))
                << floodSilent[t] << " of " << flooded << " blocks of the floods did not play";
            EXPECT_LE(static_cast<double>(silent[t]), kMaxLateShare * static_cast<double>(arrived))
                << silent[t] << " of " << arrived << " arrived blocks did not play";
        }
        device_.reset();
        sim_->Stop();
    }
}

// A stray packet on the first tuner every 0.4 s, numbered at the last slot of the room ahead of the read
// position and stamped with the newest block's time or behind it, costs nothing: one callback and one
// play packet per block made, every block in its place, and every tuner plays every block (but for the
// share a stalled host may read too late). The host's ring is the tests' own, with the margin a host on a
// busy machine gives itself; the RTP manager's tests cover every ring the host may choose.
TEST_F(DeviceAudio, AStrayPacketMovesNothing) {
    constexpr uint32_t kTuners = 4;
    constexpr uint64_t kMade = 600;
    for (const int64_t stamp : {int64_t{0}, int64_t{-2 * 192}}) {
        SCOPED_TRACE("stamped " + std::to_string(stamp) + " from the newest block");
        cfg_.tuners = kTuners;
        cfg_.rtp.max_blocks = kMade;
        cfg_.rtp.stray_every = 100;
        cfg_.rtp.stray_ahead = kRing - kDelay;
        cfg_.rtp.stray_ts = stamp;
        ASSERT_NO_FATAL_FAILURE(Connect());
        BlockRecorder& rec = Recorder(kMade);
        ASSERT_EQ(TextOf(device_->Start(Settings(rec))), L"");
        ExpectOnePerBlock(rec, kMade);

        ExpectEveryBlockInItsPlace(rec, kTuners);
        device_.reset();
        sim_->Stop();
    }
}

// A host whose audio callback holds the audio thread for 0.8 s once (200 blocks of every tuner wait
// meanwhile, more than a socket keeps by the system's default) loses nothing: the backlog is read as a
// flood, with one callback and one play packet per block made and every block in its place.
TEST_F(DeviceAudio, AHostThatHoldsTheAudioThreadLosesNoBlock) {
    {
        // The inputs' room for the backlog is the system's to grant (Linux caps it at
        // net.core.rmem_max).
        plat::SocketHandle h = plat::kInvalidSocket;
        ASSERT_EQ(plat::UdpSocketCreate(h), 0u);
        uint32_t granted = 0;
        const unsigned rc = plat::SocketSetRecvBufferSize(h, Network::kRtpInputSysBufBytes) == 0
                                ? plat::SocketRecvBufferSize(h, granted)
                                : 1u;
        plat::SocketClose(h);
        if (rc != 0 || granted < Network::kRtpInputSysBufBytes)
            GTEST_SKIP() << "the system grants an RTP input " << granted << " bytes only";
    }
    constexpr uint32_t kTuners = 4;
    constexpr uint64_t kMade = 500;
    constexpr uint64_t kHeldAt = 100;  // the callback that holds the thread
    cfg_.tuners = kTuners;
    cfg_.rtp.max_blocks = kMade;
    ASSERT_NO_FATAL_FAILURE(Connect());
    BlockRecorder& rec = Recorder(kMade);
    DeviceStartSettings s = Settings(rec);
    // Shared with the callback, which the audio thread may still call after this test's body.
    auto calls = std::make_shared<std::atomic<uint64_t>>(0);
    s.audio_callback = [&rec, calls](const std::vector<float*>& recv, std::vector<float*>&, uint64_t frames) {
        if (calls->fetch_add(1) == kHeldAt) std::this_thread::sleep_for(800ms);
        rec.OnBlock(recv, frames);
    };
    ASSERT_EQ(TextOf(device_->Start(s)), L"");
    ExpectOnePerBlock(rec, kMade);
    ExpectEveryBlockInItsPlace(rec, kTuners);
    device_.reset();
    sim_->Stop();
}

// A run of gaps in the stream ends in the log a quiet minute after its last gap, also when no packet
// comes any more: the connection's periodic poll ends it, not only the next block.
TEST_F(DeviceAudio, ARunOfGapsEndsInTheLogWhileNoPacketComes) {
    testsupport::FakeClock clock;  // the quiet minute passes when the test moves the clock
    testsupport::LogCapture log(2u);
    log.Log()->SetLogStreamState(L"RtpStreams", true);
    cfg_.tuners = 1;
    constexpr uint64_t kMade = 160;
    for (uint64_t b = 40; b < 140; b += 2) cfg_.rtp.drop.push_back({-1, b});
    cfg_.rtp.max_blocks = kMade;
    ASSERT_NO_FATAL_FAILURE(Connect());
    BlockRecorder& rec = Recorder(0);
    ASSERT_EQ(TextOf(device_->Start(Settings(rec))), L"");
    // The last callback reads block 139: every gap has been read, and the stream has ended.
    ASSERT_TRUE(rec.WaitForCalls(kMade, 30s)) << rec.Calls();
    ASSERT_EQ(log.CountContaining(L"KestruneDevice.RtpManager.Recv[0]: Stream ERROR"), 1u) << log.Dump();
    const wchar_t kRun[] = L"Info='KestruneDevice.RtpManager.Recv[0]: stream gaps'";
    clock.AdvanceMs(59000);
    EXPECT_FALSE(log.WaitFor(kRun, 1, 300ms)) << log.Dump();
    clock.AdvanceMs(1000);
    EXPECT_TRUE(
        log.WaitFor(L"ErrState: Error->OK, Info='KestruneDevice.RtpManager.Recv[0]: stream gaps', ErrCount = 50"))
        << log.Dump();
    EXPECT_EQ(log.CountContaining(kRun), 1u);
    device_.reset();  // before the clock goes back
}

// A lossy road, or a device whose numbering jumps far ahead every second block (each jump confirmed by
// the next packet), leaves the first lines of its runs and a count of the rest: the host's next
// failure still finds its line near the top of the log. (The test program's log writes every line at
// once and counts none, so the budget is checked by the place of that line, as for the device's
// wrong messages.)
TEST_F(DeviceAudio, NeitherLossNorAJumpingNumberingCrowdsTheHostsFailureOutOfTheLog) {
    struct Case {
        const char* what;
        LossyRoad road;
        uint32_t jumpEvery;  // blocks between jumps of the numbering in the lossy part; 0: none
    };
    const Case cases[] = {
        {"a quarter lost", {"a quarter lost", QuarterLost()}, 0},
        {"a numbering that jumps every second block", {"no loss", [](uint64_t) { return false; }}, 2},
    };
    constexpr wchar_t kExpired[] = L"Message response time has expired";
    constexpr size_t kBudget = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogCapture log(2u);
        cfg_.tuners = 4;
        cfg_.rtp.drop = c.road.Drops();
        cfg_.rtp.max_blocks = LossyRoad::kWhole + LossyRoad::kLossy;
        if (c.jumpEvery != 0) {
            cfg_.rtp.jump_at_block = LossyRoad::kWhole;
            cfg_.rtp.jump_every = c.jumpEvery;
            cfg_.rtp.jump_packets = 500;  // far beyond the ring
        }
        ASSERT_NO_FATAL_FAILURE(Connect());
        BlockRecorder& rec = Recorder(0);
        // Emptied before the stream can begin: the runs' first lines may come before Start returns.
        log.Clear();
        ASSERT_EQ(TextOf(device_->Start(Settings(rec))), L"");
        // One callback per block made; with the jumps, one per jump (the second packet relocks).
        const uint64_t due = c.jumpEvery == 0 ? LossyRoad::kWhole + LossyRoad::kLossy
                                              : LossyRoad::kWhole + LossyRoad::kLossy / c.jumpEvery;
        EXPECT_TRUE(rec.WaitForCalls(due * 9 / 10, 30s)) << rec.Calls() << " callbacks for " << due;

        // The host's own failure: the device acknowledges nothing more.
        device_->SetTimeOuts(300, 300);
        sim::MsgFaults noAck;
        noAck.no_ack = true;
        sim_->SetFaults("set_fm_freq", noAck);
        const std::vector<uint32_t> wanted = {88000, 89100, 90200, 107900};
        EXPECT_FALSE(device_->SetFmFreq(wanted.data()));
        ASSERT_TRUE(log.WaitFor(kExpired)) << log.Dump();
        EXPECT_LT(log.PlaceOf(kExpired, L"LOCK: "), kBudget) << log.Dump();  // the lock trace takes no place
        // The first lines of the runs as they stand (two when a clock minute began meanwhile): the
        // jumps' sync losses, the lost blocks' gaps in the stream.
        EXPECT_LE(log.CountContaining(L"RTP sync LOST"), 2u) << log.Dump();
        if (c.jumpEvery == 0) {
            EXPECT_TRUE(log.Contains(L"KestruneDevice.RtpManager.Recv[3]: Stream ERROR")) << log.Dump();
            EXPECT_LE(log.CountContaining(L"KestruneDevice.RtpManager.Recv[3]: Stream ERROR"), 2u) << log.Dump();
        } else {
            EXPECT_GE(log.CountContaining(L"RTP sync LOST"), 1u) << log.Dump();
        }
        device_.reset();
        sim_->Stop();
    }
}

}  // namespace
