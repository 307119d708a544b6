// Helpers of the RTP tests: RTP packets with chosen header fields and samples, a plain loopback
// socket as the device's end, a clock target that records its ticks, and bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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

// An RTP datagram built byte by byte, for packets the system never sends itself: any version, a
// CSRC list, a header extension and padding around the payload of MakeRtp(seq, ts, pt, frames,
// block). The fields after `block` bend the layout out of shape.
struct RawRtp {
    uint8_t version = 2;
    uint8_t pt = 100;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t frames = 192;
    uint32_t block = 0;
    uint8_t csrcs = 0;      // CSRC count (0-15); each CSRC is 4 bytes
    bool ext = false;       // a header extension of extWords 32-bit words follows
    uint16_t extWords = 0;  //
    uint8_t pad = 0;        // padding bytes after the payload, the last one holding the count
    int padValue = -1;      // the count written in the last byte, when not pad
    int extLength = -1;     // the extension's length field, when not extWords
    size_t extra = 0;       // junk bytes after the payload, outside any padding
    size_t cut = 0;         // bytes cut off the end of the datagram
};

inline std::unique_ptr<Packet> BuildRtp(const RawRtp& r) {
    std::unique_ptr<Packet> body = MakeRtp(r.seq, r.ts, r.pt, r.frames, r.block);
    std::vector<uint8_t> b(body->Data(), body->Data() + 12);
    b[0] = static_cast<uint8_t>((r.version & 3) << 6 | (r.pad != 0 || r.padValue >= 0 ? 0x20 : 0) | (r.ext ? 0x10 : 0) |
                                (r.csrcs & 0x0F));
    Network::WriteBE32(b.data() + 8, 0x5EED0001);  // an SSRC
    for (uint32_t i = 0; i < r.csrcs; ++i) b.insert(b.end(), {0xC0, 0x5C, 0x00, static_cast<uint8_t>(i)});
    if (r.ext) {
        const uint16_t len = r.extLength >= 0 ? static_cast<uint16_t>(r.extLength) : r.extWords;
        b.insert(b.end(), {0xBE, 0xDE, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
        b.insert(b.end(), 4 * static_cast<size_t>(r.extWords), 0xEE);
    }
    b.insert(b.end(), body->Data() + 12, body->Data() + body->Size());
    b.insert(b.end(), r.extra, 0x11);
    if (r.pad != 0) {
        b.insert(b.end(), r.pad - 1, 0);
        b.push_back(static_cast<uint8_t>(r.padValue >= 0 ? r.padValue : r.pad));
    } else if (r.padValue >= 0) {
        b.push_back(static_cast<uint8_t>(r.padValue));
    }
    b.resize(b.size() - std::min(r.cut, b.size()));
    auto p = Packet::Create(b.size());
    p->Resize(b.size());
    if (!b.empty()) std::memcpy(p->Data(), b.data(), b.size());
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
