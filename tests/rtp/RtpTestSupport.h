// Helpers of the RTP tests: RTP packets with chosen header fields and samples, a plain loopback
// socket as the device's end, a clock target that records its ticks, and bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ErrInfo.h"
#include "net/SockAddr.h"
#include "platform/Socket.h"
#include "platform/SysError.h"
#include "rtp/ISync.h"
#include "rtp/RtpPacket.h"
#include "support/NetUdpPeer.h"

namespace rtptest {

using Network::Packet;
using Network::RtpHeader;
using Network::RtpPacket;
using Network::SockAddr;

inline constexpr auto kLong = std::chrono::seconds(10);

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = kLong) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void ExpectOk(ErrInfo err) {
    EXPECT_TRUE(err.IsOk()) << err.ToString();
    err.SetChecked();
}

inline void ExpectError(ErrInfo err, const std::wstring& text) {
    EXPECT_FALSE(err.IsOk());
    EXPECT_NE(err.GetErrStr().find(text), std::wstring::npos) << err.ToString();
    err.SetChecked();
}

// A sample value of channel j, frame i, in block `block` that every integer format holds exactly
// enough to be recognised after a round trip.
inline float SampleValue(uint32_t block, uint32_t chan, uint32_t frame) {
    const int v = static_cast<int>((block * 37 + chan * 11 + frame * 3) % 200) - 100;
    return static_cast<float>(v) / 128.0f;
}

// A packet of type pt with frames frames, the given header numbers and SampleValue samples.
inline std::unique_ptr<Packet> MakeRtp(uint16_t seq, uint32_t ts, uint8_t pt = 100, uint32_t frames = 192,
                                       uint32_t block = 0) {
    std::unique_ptr<Packet> p = RtpPacket::Create(pt, frames);
    RtpHeader h(p->Data());
    h.SetSeqNum(seq);
    h.SetTimestamp(ts);
    const uint32_t chans = RtpPacket::GetPayloadTypeChannels(pt);
    std::vector<float> buf(frames);
    for (uint32_t c = 0; c < chans; ++c) {
        for (uint32_t i = 0; i < frames; ++i) buf[i] = SampleValue(block, c, i);
        RtpPacket::PutChannel(*p, buf.data(), c, 1);
    }
    return p;
}

inline uint16_t SeqOf(const Packet& p) {
    return RtpHeader(const_cast<uint8_t*>(p.Data())).GetSeqNum();
}
inline uint32_t TsOf(const Packet& p) {
    return RtpHeader(const_cast<uint8_t*>(p.Data())).GetTimestamp();
}

// The device's end of a test: a UDP test peer bound to host on a system port.
using Peer = testsupport::NetUdpPeer;

// A loopback port that was free a moment ago (bound and released at once).
inline uint16_t FreePort(const wchar_t* host = L"127.0.0.1") {
    Peer probe(host);
    return probe.Addr().GetPort();
}

// A clock target that records every tick and runs an optional action inside it (on the thread that
// ticks). Thread-safe to read while ticks arrive.
class RecordingTarget : public Network::ISyncTarget {
public:
    struct Tick {
        Network::ISyncSource* source;
        int64_t pos;
        uint32_t freq;
    };
    std::function<void(int64_t)> action;

    void OnSync(Network::ISyncSource* source, int64_t syncPos, uint32_t syncFreq) override {
        if (action) action(syncPos);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ticks_.push_back({source, syncPos, syncFreq});
        }
        changed_.notify_all();
    }
    std::vector<Tick> Ticks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ticks_;
    }
    std::vector<int64_t> Positions() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int64_t> out;
        for (const auto& t : ticks_) out.push_back(t.pos);
        return out;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ticks_.size();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        ticks_.clear();
    }
    bool WaitCount(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLong, [&] { return ticks_.size() >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Tick> ticks_;
};

}  // namespace rtptest
