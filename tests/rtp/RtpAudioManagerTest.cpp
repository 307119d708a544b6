// Tests of the RTP audio manager: the block read into per-channel buffers (filled, lost, mismatched
// packets as silence, wrong buffer counts, null entries), the block sent from buffers (packet size,
// silent channels, invalid types), the payload-type byte layouts on the wire, the ticks passed on,
// and the whole road over loopback with a lost and a duplicated packet.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "net/NetManager.h"
#include "rtp/IRtpManager.h"
#include "rtp/RtpAudioManager.h"
#include "rtp/RtpTestSupport.h"
#include "support/LogCapture.h"

using namespace Network;
using namespace rtptest;
using testsupport::LogCapture;

namespace {

constexpr uint32_t kFrames = 192;
constexpr float kSentinel = 9.0f;

RtpManagerInfo Settings(size_t recvChans, std::vector<uint8_t> sendTypes = {}) {
    RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = kFrames;
    info.RecvBufSize = 4;
    info.RecvBufDelay = 1;
    info.RecvChans.resize(recvChans);
    for (uint8_t pt : sendTypes) {
        RtpSendChanInfo s;
        s.PayloadType = pt;
        info.SendChans.push_back(s);
    }
    return info;
}

// Audio buffers of one block: `count` entries of kFrames floats.
struct Buffers {
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;

    explicit Buffers(size_t count) : data(count, std::vector<float>(kFrames, kSentinel)) {
        for (auto& d : data) ptrs.push_back(d.data());
    }
};

// True when buf holds block `block`, channel `chan` of SampleValue within the format's precision.
bool HoldsBlock(const std::vector<float>& buf, uint32_t block, uint32_t chan, float tolerance = 1e-4f) {
    for (uint32_t i = 0; i < kFrames; ++i)
        if (std::fabs(buf[i] - SampleValue(block, chan, i)) > tolerance) return false;
    return true;
}
bool AllZero(const std::vector<float>& buf) {
    for (float v : buf)
        if (v != 0.0f) return false;
    return true;
}
bool AllSentinel(const std::vector<float>& buf) {
    for (float v : buf)
        if (v != kSentinel) return false;
    return true;
}

// Records what the audio manager stamps and would send, and sends nothing.
class CaptureHook : public IRtpPacketHook {
public:
    bool OnSendPacket(RtpPacket& packet, std::vector<RtpPacket>&) override {
        const auto p = packet.GetPacket();
        sent.emplace_back(p->Data(), p->Data() + p->Size());
        return false;
    }
    std::vector<std::vector<uint8_t>> sent;
};

class RtpAudioManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture_.Log()->SetEntriesPerMinute(0);
        net_ = std::make_unique<NetManager>(L"rtpaudio", true);
        am_.reset(CreateRtpAudioManager(ComponentInfo(L"A"), *net_));
        audio_ = dynamic_cast<RtpAudioManager*>(am_.get());
        ASSERT_NE(audio_, nullptr);
        am_->AddTarget(&device_);
    }
    void TearDown() override {
        am_.reset();
        net_.reset();
    }
    // A new audio manager in the old one's place, with the device target registered.
    void FreshManager() {
        am_.reset(CreateRtpAudioManager(ComponentInfo(L"A"), *net_));
        audio_ = dynamic_cast<RtpAudioManager*>(am_.get());
        am_->AddTarget(&device_);
    }
    void Feed(uint32_t chan, std::unique_ptr<Packet> p) {
        RtpManager& rtp = audio_->GetRtpManager();
        rtp.OnRtpPacket(rtp.GetRecvChan(chan).get(), std::move(p), SockAddr());
    }

    LogCapture capture_{2u};
    std::unique_ptr<NetManager> net_;
    std::unique_ptr<IRtpAudioManager> am_;
    RtpAudioManager* audio_ = nullptr;
    RecordingTarget device_;
};

}  // namespace

// Channel 1 always carries a good packet; channel 0's packet of the read block varies. Whatever it
// is, every buffer is written: decoded audio, or silence for a packet that is not one of the
// channel's stream (dropped on arrival, so the block counts as lost).
TEST_F(RtpAudioManagerTest, ReceivedBlockFillsEveryEntryOrSilence) {
    struct Case {
        const char* what;
        bool present;
        uint8_t pt;
        uint32_t frames;
        bool decoded;
        float tolerance;
    };
    const Case cases[] = {
        {"24-bit stereo", true, 100, kFrames, true, 1e-6f},
        {"16-bit stereo of the stream's rate", true, 95, kFrames, true, 1e-4f},
        {"legacy 24-bit stereo", true, 72, kFrames, true, 1e-6f},
        {"lost", false, 100, kFrames, false, 0},
        {"191 frames", true, 100, kFrames - 1, false, 0},
        {"mono", true, 110, kFrames, false, 0},
        {"no audio format", true, 80, kFrames, false, 0},
        {"16-bit stereo of another rate", true, 94, kFrames, false, 0},
        {"24-bit stereo of another rate", true, 101, kFrames, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshManager();
        ExpectOk(am_->Init(Settings(2)));
        Buffers bufs(4);
        device_.action = [&](int64_t pos) {
            if (pos >= 0) am_->RecvAudio(bufs.ptrs, kFrames);
        };
        // Block 0 is the one read at the second valid tick (delay 1), when block 1 arrives.
        if (c.present) Feed(0, MakeRtp(100, 0, c.pt, c.frames, 0));
        Feed(1, MakeRtp(100, 0, 100, kFrames, 0));
        for (auto& d : bufs.data) std::fill(d.begin(), d.end(), kSentinel);
        Feed(0, MakeRtp(101, 192, 100, kFrames, 1));
        if (c.decoded) {
            EXPECT_TRUE(HoldsBlock(bufs.data[0], 0, 0, c.tolerance));
            EXPECT_TRUE(HoldsBlock(bufs.data[1], 0, 1, c.tolerance));
        } else {
            EXPECT_TRUE(AllZero(bufs.data[0]));
            EXPECT_TRUE(AllZero(bufs.data[1]));
        }
        EXPECT_TRUE(HoldsBlock(bufs.data[2], 0, 0, 1e-6f)) << "the other channel carries on";
        EXPECT_TRUE(HoldsBlock(bufs.data[3], 0, 1, 1e-6f));
        EXPECT_EQ(am_->GetStreamState(0), c.decoded) << "a dropped packet leaves its block lost";
        EXPECT_EQ(audio_->GetRtpManager().GetInvalidPacketCount(), c.present && !c.decoded ? 1u : 0u);
    }
}

TEST_F(RtpAudioManagerTest, WrongBufferCountReadsNothingAndNullEntriesAreSkipped) {
    ExpectOk(am_->Init(Settings(2)));
    Buffers three(3);
    Buffers four(4);
    four.ptrs[1] = nullptr;
    int call = 0;
    device_.action = [&](int64_t pos) {
        if (pos < 0) return;
        am_->RecvAudio(call++ == 1 ? three.ptrs : four.ptrs, kFrames);
    };
    for (uint32_t b = 0; b < 3; ++b) {
        Feed(0, MakeRtp(static_cast<uint16_t>(b), 192 * b, 100, kFrames, b));
        Feed(1, MakeRtp(static_cast<uint16_t>(b), 192 * b, 100, kFrames, b));
    }
    ASSERT_EQ(call, 3);
    for (const auto& d : three.data) EXPECT_TRUE(AllSentinel(d));
    // The third call read block 1: the second call had still moved the read position on.
    EXPECT_TRUE(HoldsBlock(four.data[0], 1, 0, 1e-6f));
    EXPECT_TRUE(AllSentinel(four.data[1]));
    EXPECT_TRUE(HoldsBlock(four.data[2], 1, 0, 1e-6f));
    EXPECT_TRUE(HoldsBlock(four.data[3], 1, 1, 1e-6f));
}

TEST_F(RtpAudioManagerTest, SentBlockSizesSilenceAndCounters) {
    // The second send channel has no valid type: it gets no packet and takes no buffers.
    ExpectOk(am_->Init(Settings(0, {101, 0})));
    CaptureHook hook;
    am_->SetPacketHook(&hook);
    Buffers bufs(2);
    for (uint32_t i = 0; i < kFrames; ++i) bufs.data[0][i] = SampleValue(3, 0, i);

    Buffers wrong(3);
    am_->SendAudio(wrong.ptrs, kFrames);
    EXPECT_TRUE(hook.sent.empty()) << "a wrong buffer count sends nothing";

    bufs.ptrs[1] = nullptr;
    am_->SendAudio(bufs.ptrs, kFrames);
    am_->SendAudio(bufs.ptrs, kFrames);
    ASSERT_EQ(hook.sent.size(), 2u);
    for (uint32_t n = 0; n < 2; ++n) {
        const std::vector<uint8_t>& bytes = hook.sent[n];
        ASSERT_EQ(bytes.size(), 1164u);  // 12 + 192 x 2 x 3
        EXPECT_EQ(ReadBE16(bytes.data() + 2), n) << "the refused call did not advance the counters";
        EXPECT_EQ(ReadBE32(bytes.data() + 4), 192 * n);
        auto copy = std::make_shared<Packet>(bytes.size());
        copy->Resize(bytes.size());
        std::memcpy(copy->Data(), bytes.data(), bytes.size());
        std::vector<float> left(kFrames), right(kFrames, kSentinel);
        RtpPacket::GetChannel(*copy, left.data(), 0, 1, 0, 0);
        RtpPacket::GetChannel(*copy, right.data(), 1, 1, 0, 0);
        EXPECT_TRUE(HoldsBlock(left, 3, 0, 1e-6f));
        EXPECT_TRUE(AllZero(right)) << "a null entry sends silence";
    }
}

// Full scale in each sample format, as the bytes go on the wire: 24-bit big-endian, 16-bit
// little-endian, and the legacy type number in the header's second byte.
TEST_F(RtpAudioManagerTest, PayloadLayoutsOnTheWire) {
    struct Case {
        uint8_t pt;
        uint8_t byte1;
        std::vector<uint8_t> firstTwoSamples;  // frame 0 and frame 1 of the left channel
        size_t frameBytes;
    };
    const Case cases[] = {
        {100, 0x64, {0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00}, 6},
        {72, 0xC8, {0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00}, 6},
        {101, 0x65, {0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00}, 6},
        {95, 0x5F, {0xFF, 0x7F, 0x01, 0x80}, 4},
    };
    Peer device;
    std::vector<uint8_t> types;
    for (const Case& c : cases) types.push_back(c.pt);
    RtpManagerInfo info = Settings(0, types);
    for (auto& s : info.SendChans) s.Addr = device.Addr();
    ExpectOk(am_->Init(info));

    Buffers bufs(2 * types.size());
    for (auto& d : bufs.data) std::fill(d.begin(), d.end(), 0.0f);
    for (size_t ch = 0; ch < types.size(); ++ch) {
        bufs.data[2 * ch][0] = 1.0f;
        bufs.data[2 * ch][1] = -1.0f;
    }
    am_->SendAudio(bufs.ptrs, kFrames);
    std::vector<std::vector<uint8_t>> got(types.size());
    for (size_t i = 0; i < types.size(); ++i) ASSERT_TRUE(device.Recv(got[i]));
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.pt));
        const std::vector<uint8_t>* match = nullptr;
        for (const auto& g : got)
            if (g.size() > 1 && g[1] == c.byte1) match = &g;
        ASSERT_NE(match, nullptr);
        EXPECT_EQ(match->size(), 12 + kFrames * c.frameBytes);
        EXPECT_EQ((*match)[0], 0x80) << "version 2";
        const size_t half = c.firstTwoSamples.size() / 2;
        // Frame 0 and frame 1 of the left channel; a frame holds both channels.
        EXPECT_EQ(std::vector<uint8_t>(match->begin() + 12, match->begin() + 12 + half),
                  std::vector<uint8_t>(c.firstTwoSamples.begin(), c.firstTwoSamples.begin() + half));
        EXPECT_EQ(std::vector<uint8_t>(match->begin() + 12 + c.frameBytes, match->begin() + 12 + c.frameBytes + half),
                  std::vector<uint8_t>(c.firstTwoSamples.begin() + half, c.firstTwoSamples.end()));
    }
}

TEST_F(RtpAudioManagerTest, TicksArePassedOnWithTheAudioManagerAsSource) {
    ExpectOk(am_->Init(Settings(1)));
    Feed(0, MakeRtp(50, 1000));
    Feed(0, MakeRtp(51, 1192));
    const auto ticks = device_.Ticks();
    ASSERT_EQ(ticks.size(), 3u);
    const std::vector<int64_t> positions = {-1, 1000, 1192};
    for (size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i].pos, positions[i]);
        EXPECT_EQ(ticks[i].source, static_cast<ISyncSource*>(am_.get()));
        EXPECT_EQ(ticks[i].freq, 48000u);
    }
    ExpectOk(am_->DelTarget(&device_));
    ExpectError(am_->DelTarget(&device_), L"Sync target not found");
}

// The device streams ten blocks, block 5 lost and block 3 sent twice; the host reads each block and
// echoes it on its play channel. Block n is read at the tick of block n + 1 (delay 1); block 6 ticks
// twice, for the two blocks its timestamp advanced, so the lost block reads as silence in its own
// place and every block of the device's timeline gets its callback and its play packet.
TEST_F(RtpAudioManagerTest, LoopbackRoadWithLossAndDuplicate) {
    Peer device;
    RtpManagerInfo info = Settings(1, {100});
    info.SendChans[0].Addr = device.Addr();
    SockAddr recvAddr;
    bool opened = false;
    for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
        recvAddr = SockAddr(L"127.0.0.1", FreePort());
        info.RecvChans[0].Addr = recvAddr;
        ErrInfo err = am_->Init(info);
        opened = err.IsOk();
        err.SetChecked();
    }
    ASSERT_TRUE(opened);

    Buffers bufs(2);
    std::mutex mutex;
    std::vector<std::vector<float>> heard;  // channel 0 of every callback
    device_.action = [&](int64_t pos) {
        if (pos < 0) return;
        am_->RecvAudio(bufs.ptrs, kFrames);
        {
            std::lock_guard<std::mutex> lock(mutex);
            heard.push_back(bufs.data[0]);
        }
        am_->SendAudio(bufs.ptrs, kFrames);
    };
    ExpectOk(am_->Start());

    std::vector<uint8_t> play;
    std::vector<std::vector<uint8_t>> echoes;
    for (uint32_t b = 0; b < 10; ++b) {
        if (b == 5) continue;
        device.Send(recvAddr, *MakeRtp(static_cast<uint16_t>(700 + b), 192 * b, 100, kFrames, b));
        if (b == 3) device.Send(recvAddr, *MakeRtp(703, 192 * 3, 100, kFrames, 3));
        for (int k = b == 6 ? 2 : 1; k > 0; --k) {
            ASSERT_TRUE(device.Recv(play)) << "block " << b;
            echoes.push_back(play);
        }
    }
    EXPECT_FALSE(device.Recv(play, std::chrono::milliseconds(50))) << "the duplicate gives no extra block";
    am_->Stop();

    const int expected[] = {-1, 0, 1, 2, 3, 4, -1, 6, 7, 8};  // -1: silence
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(heard.size(), 10u);
    ASSERT_EQ(echoes.size(), 10u);
    for (size_t k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        if (expected[k] < 0)
            EXPECT_TRUE(AllZero(heard[k]));
        else
            EXPECT_TRUE(HoldsBlock(heard[k], static_cast<uint32_t>(expected[k]), 0, 1e-6f));
        // The echo went out stamped with the host's own numbering.
        EXPECT_EQ(ReadBE16(echoes[k].data() + 2), k);
        EXPECT_EQ(ReadBE32(echoes[k].data() + 4), 192 * k);
    }
}

// Over the real socket path, from the device's own address: a valid packet 30000 numbers ahead, a
// 12-byte datagram of version 0 and a block carried with a CSRC, an extension and padding arrive
// among the blocks of the stream. Every block gives one callback with its own audio, none is
// skipped or silenced, and the sync is never lost.
TEST_F(RtpAudioManagerTest, StrayAndOddDatagramsLeaveTheStreamUnbroken) {
    Peer device;
    RtpManagerInfo info = Settings(1, {100});
    info.SendChans[0].Addr = device.Addr();
    info.PeerAddr = SockAddr(L"127.0.0.1", 0);
    SockAddr recvAddr;
    bool opened = false;
    for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
        recvAddr = SockAddr(L"127.0.0.1", FreePort());
        info.RecvChans[0].Addr = recvAddr;
        ErrInfo err = am_->Init(info);
        opened = err.IsOk();
        err.SetChecked();
    }
    ASSERT_TRUE(opened);

    Buffers bufs(2);
    std::mutex mutex;
    std::vector<std::vector<float>> heard;  // both channels of every callback
    device_.action = [&](int64_t pos) {
        if (pos < 0) return;
        am_->RecvAudio(bufs.ptrs, kFrames);
        {
            std::lock_guard<std::mutex> lock(mutex);
            heard.push_back(bufs.data[0]);
            heard.push_back(bufs.data[1]);
        }
        am_->SendAudio(bufs.ptrs, kFrames);
    };
    ExpectOk(am_->Start());

    constexpr uint32_t kBlocks = 16;
    std::vector<uint8_t> play;
    for (uint32_t b = 0; b < kBlocks; ++b) {
        const uint16_t seq = static_cast<uint16_t>(700 + b);
        if (b == 4) {
            RawRtp stray;
            stray.seq = static_cast<uint16_t>(seq + 30000);
            stray.ts = 192 * (b + 30000);
            stray.block = 99;
            device.Send(recvAddr, *BuildRtp(stray));
        }
        if (b == 6) {
            RawRtp v0;
            v0.version = 0;
            v0.frames = 0;
            device.Send(recvAddr, *BuildRtp(v0));
        }
        RawRtp block;
        block.seq = seq;
        block.ts = 192 * b;
        block.block = b;
        if (b == 8) {
            block.csrcs = 1;
            block.ext = true;
            block.extWords = 2;
            block.pad = 4;
        }
        device.Send(recvAddr, *BuildRtp(block));
        // Paced by the answers: each block's play packet comes back before the next is sent, so
        // every callback is accounted for.
        ASSERT_TRUE(device.Recv(play)) << "block " << b;
        EXPECT_EQ(ReadBE16(play.data() + 2), b) << "one callback per block, none skipped";
    }
    EXPECT_FALSE(device.Recv(play, std::chrono::milliseconds(50))) << "no callback for the odd datagrams";
    am_->Stop();

    EXPECT_FALSE(capture_.Contains(L"RTP sync LOST")) << capture_.Dump();
    EXPECT_EQ(capture_.CountContaining(L"RTP sync LOCK"), 1u);
    EXPECT_TRUE(capture_.Contains(L"RTP packets dropped, not RTP version 2"));
    EXPECT_EQ(audio_->GetRtpManager().GetInvalidPacketCount(), 1u);
    EXPECT_EQ(audio_->GetRtpManager().GetStrayPacketCount(), 1u);
    // Block n is heard at the callback of block n + 1 (delay 1); the first callback reads nothing.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(heard.size(), 2 * kBlocks);
    EXPECT_TRUE(AllZero(heard[0]));
    for (uint32_t k = 1; k < kBlocks; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(HoldsBlock(heard[2 * k], k - 1, 0, 1e-6f));
        EXPECT_TRUE(HoldsBlock(heard[2 * k + 1], k - 1, 1, 1e-6f));
    }
}
