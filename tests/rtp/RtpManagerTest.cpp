// Tests of the RTP manager: sync lock and loss with their log lines, one tick per block of timestamp advance,
// the read position behind the newest packet, duplicates, loss and reordering on every channel, the 16-bit
// wrap, relocking after jumps and gaps, short datagrams, send stamping and the hook, the settings and
// index errors, a failed input open, and the road over loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/StrUtils.h"
#include "net/NetManager.h"
#include "rtp/IRtpManager.h"
#include "rtp/RtpManager.h"
#include "rtp/RtpTestSupport.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

using namespace Network;
using namespace rtptest;
using testsupport::LogCapture;

namespace {

RtpManagerInfo Settings(size_t recvChans, size_t sendChans = 0, uint32_t bufSize = 20, uint32_t delay = 10) {
    RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = 192;
    info.RecvBufSize = bufSize;
    info.RecvBufDelay = delay;
    info.RecvChans.resize(recvChans);
    info.SendChans.resize(sendChans);
    for (auto& s : info.SendChans) s.PayloadType = 100;
    return info;
}

// Sequence number of each packet read per tick, -1 for an empty slot.
using Reads = std::vector<std::vector<int>>;

class RtpManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture_.Log()->SetEntriesPerMinute(0);
        net_ = std::make_unique<NetManager>(L"rtpmgr", true);
        rtp_ = std::make_unique<RtpManager>(ComponentInfo(L"M"), *net_);
        // The device's way: read one block on every valid tick.
        target_.action = [this](int64_t pos) {
            if (pos < 0) return;
            std::vector<std::shared_ptr<Packet>> out;
            rtp_->GetRecvPackets(out);
            std::vector<int> row;
            for (const auto& p : out) row.push_back(p ? SeqOf(*p) : -1);
            std::lock_guard<std::mutex> lock(readsMutex_);
            reads_.push_back(row);
        };
        rtp_->AddTarget(&target_);
    }
    void TearDown() override {
        rtp_.reset();
        net_.reset();
    }
    // A new manager in the old one's place, with the recording target and nothing recorded.
    void FreshManager() {
        rtp_ = std::make_unique<RtpManager>(ComponentInfo(L"M"), *net_);
        rtp_->AddTarget(&target_);
        ClearAll();
    }
    void Init(const RtpManagerInfo& info) { ExpectOk(rtp_->Init(info)); }
    void Feed(uint16_t seq, uint32_t ts, uint32_t chan = 0) {
        rtp_->OnRtpPacket(rtp_->GetRecvChan(chan).get(), MakeRtp(seq, ts), SockAddr());
    }
    // Packets first..last (inclusive, 16-bit wrap) at one block each, timestamps following.
    void FeedRun(uint32_t first, uint32_t count, uint32_t firstTs) {
        for (uint32_t i = 0; i < count; ++i) Feed(static_cast<uint16_t>(first + i), firstTs + 192 * i);
    }
    // The first channel's column of the reads.
    std::vector<int> Column() {
        std::lock_guard<std::mutex> lock(readsMutex_);
        std::vector<int> out;
        for (const auto& row : reads_) out.push_back(row.empty() ? -2 : row[0]);
        return out;
    }
    void ClearAll() {
        target_.Clear();
        capture_.Clear();
        std::lock_guard<std::mutex> lock(readsMutex_);
        reads_.clear();
    }

    LogCapture capture_{2u};
    std::unique_ptr<NetManager> net_;
    std::unique_ptr<RtpManager> rtp_;
    RecordingTarget target_;
    std::mutex readsMutex_;
    Reads reads_;
};

std::vector<int> Range(int first, int count) {
    std::vector<int> v;
    for (int i = 0; i < count; ++i) v.push_back(first + i);
    return v;
}
std::vector<int> Empties(int count) {
    return std::vector<int>(count, -1);
}
std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST_F(RtpManagerTest, FirstPacketLocksAndTheReadPositionTrailsByTheDelay) {
    Init(Settings(1));
    Feed(1000, 0);
    EXPECT_TRUE(capture_.Contains(L"M: RTP sync LOCK: SeqNumPos=990, SeqNum=1000, PosInBuf=10"));
    EXPECT_EQ(target_.Positions(), (std::vector<int64_t>{-1, 0}));
    const auto ticks = target_.Ticks();
    EXPECT_EQ(ticks[1].source, static_cast<ISyncSource*>(rtp_.get()));
    EXPECT_EQ(ticks[1].freq, 48000u);

    FeedRun(1001, 19, 192);
    // One tick per packet; each read returns the packet ten numbers older, after ten empty reads.
    EXPECT_EQ(target_.Count(), 21u);
    EXPECT_EQ(Column(), Concat(Empties(10), Range(1000, 10)));
    EXPECT_TRUE(rtp_->GetStreamState(0));
    EXPECT_FALSE(rtp_->GetStreamState(1)) << "an index beyond the channels reads as no stream";
    EXPECT_FALSE(capture_.Contains(L"RTP sync LOST"));
}

TEST_F(RtpManagerTest, DuplicatesAndLatePacketsGiveNoTickAndFillTheirSlot) {
    Init(Settings(1));
    // 1001 arrives after 1002 (reordered within the ring); 1002 comes twice.
    Feed(1000, 0);
    Feed(1002, 384);
    Feed(1001, 192);
    Feed(1002, 384);
    EXPECT_EQ(target_.Positions(), (std::vector<int64_t>{-1, 0, 192, 384})) << "a tick for each block of the advance";
    FeedRun(1003, 20, 576);
    const auto col = Column();
    ASSERT_GE(col.size(), 14u);
    EXPECT_EQ(std::vector<int>(col.begin() + 10, col.begin() + 14), (std::vector<int>{1000, 1001, 1002, 1003}));
    EXPECT_FALSE(capture_.Contains(L"RTP sync LOST"));
}

TEST_F(RtpManagerTest, SequenceAndTimestampWrapAreFollowed) {
    Init(Settings(1));
    // Sequence numbers cross 65535 -> 0 and the timestamp crosses 2^32 in the same run.
    const uint32_t firstTs = 0xFFFFFFFFu - 192 * 14;
    FeedRun(65530, 30, firstTs);
    EXPECT_FALSE(capture_.Contains(L"RTP sync LOST")) << capture_.Dump();
    EXPECT_EQ(target_.Count(), 31u) << "one tick per block across both wraps";
    std::vector<int> expected = Empties(10);
    for (int i = 0; i < 20; ++i) expected.push_back((65530 + i) % 65536);
    EXPECT_EQ(Column(), expected);
}

TEST_F(RtpManagerTest, JumpAheadRelocksOnceTwoPacketsAgree) {
    Init(Settings(1));
    FeedRun(1000, 5, 0);
    ClearAll();
    Feed(1034, 192 * 34);
    EXPECT_FALSE(capture_.Contains(L"RTP sync")) << "one packet alone does not move the sync";
    EXPECT_EQ(target_.Count(), 0u);
    Feed(1035, 192 * 35);
    EXPECT_TRUE(
        capture_.Contains(L"M: RTP sync LOST: SeqNumPos=995, SeqNum=1035, seq_num=1035, old_seq_num=1004, "
                          L"PosInBuf=40"))
        << capture_.Dump();
    EXPECT_TRUE(capture_.Contains(L"M: RTP sync LOCK: SeqNumPos=1025, SeqNum=1035, PosInBuf=10"));
    EXPECT_EQ(target_.Positions(), (std::vector<int64_t>{-1, 192 * 35}));
    // The stream goes on from the new numbering, both packets of the run filed. The rings are not
    // cleared: the packets filed before the loss are read at the positions that the new numbering
    // gives their slots (1004's slot now holds 1034).
    ClearAll();
    FeedRun(1036, 10, 192 * 36);
    EXPECT_FALSE(capture_.Contains(L"RTP sync LOST"));
    EXPECT_EQ(Column(), Concat(Concat(Empties(4), Range(1000, 4)), {1034, 1035}));
    EXPECT_EQ(rtp_->GetStrayPacketCount(), 0u);
}

// After a short jump the stream left lies near the new one: a later gap in the new stream, ahead of
// the left stream's last block, is the new stream's own and relocks as any gap does.
TEST_F(RtpManagerTest, AGapSoonAfterAShortJumpRelocksOnTheNewStream) {
    Init(Settings(1));
    FeedRun(1000, 5, 0);
    FeedRun(1034, 2, 192 * 34);
    ASSERT_TRUE(capture_.Contains(L"M: RTP sync LOCK: SeqNumPos=1025, SeqNum=1035")) << capture_.Dump();
    ClearAll();
    // A second loss within the minute leaves no lines of its own (the run of losses is counted): the
    // relock shows in the ticks and in the reads, which reach 1056 and 1057 ten blocks later.
    FeedRun(1056, 2, 192 * 56);
    EXPECT_EQ(target_.Positions(), (std::vector<int64_t>{-1, 192 * 57}));
    FeedRun(1058, 10, 192 * 58);
    const std::vector<int> col = Column();
    ASSERT_EQ(col.size(), 11u);
    EXPECT_EQ(std::vector<int>(col.end() - 2, col.end()), (std::vector<int>{1056, 1057}));
    EXPECT_EQ(rtp_->GetStrayPacketCount(), 0u);
}

// A single packet far from the stream, ahead or behind, with any timestamp: dropped, counted, and
// the stream's ticks and reads go on as if it had never come.
TEST_F(RtpManagerTest, StrayPacketsNeverMoveTheSync) {
    struct Case {
        const char* what;
        int seqOffset;
        int64_t tsOffset;
    };
    const Case cases[] = {
        {"30000 ahead", 30000, 30000LL * 192},
        {"just past the ring", 11, 11 * 192},
        {"far behind", -5000, -5000LL * 192},
        {"half the numbering away", 32768, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshManager();
        Init(Settings(1));
        FeedRun(1000, 20, 0);
        capture_.Clear();
        // The stray arrives between 1019 and 1020.
        Feed(static_cast<uint16_t>(1019 + c.seqOffset), static_cast<uint32_t>(192 * 19 + c.tsOffset));
        FeedRun(1020, 15, 192 * 20);
        EXPECT_FALSE(capture_.Contains(L"RTP sync")) << capture_.Dump();
        EXPECT_EQ(target_.Count(), 36u) << "one tick per block, none for the stray";
        EXPECT_EQ(Column(), Concat(Empties(10), Range(1000, 25)));
        EXPECT_EQ(rtp_->GetStrayPacketCount(), 1u);
    }
}

TEST_F(RtpManagerTest, BackwardRestartRelocksAndLatePacketsAreDropped) {
    Init(Settings(1));
    FeedRun(5000, 30, 0);
    capture_.Clear();
    // A packet 5 behind the read position is a late one: dropped without a word.
    Feed(5015, 192 * 15);
    EXPECT_FALSE(capture_.Contains(L"RTP sync"));
    // The device restarts its numbering from 10 with a small timestamp.
    Feed(10, 1920);
    EXPECT_FALSE(capture_.Contains(L"RTP sync"));
    Feed(11, 2112);
    EXPECT_TRUE(capture_.Contains(L"M: RTP sync LOCK: SeqNumPos=1, SeqNum=11, PosInBuf=10")) << capture_.Dump();
    const size_t before = target_.Count();
    FeedRun(12, 5, 2304);
    EXPECT_EQ(target_.Count(), before + 5) << "the new numbering ticks on every block";
}

// The stream jumps while inputs lag: the first input's new packets move the sync, and the other
// inputs' backlog of the old stream, read afterwards, is dropped: it never leads the sync back, so
// every channel plays the new numbering from then on. When the first input lost the old stream's
// last blocks, the backlog holds blocks newer than any the sync saw of that stream: they are strays
// too.
TEST_F(RtpManagerTest, AnInputsBacklogOfTheOldStreamDoesNotUndoAJump) {
    struct Case {
        const char* what;
        uint32_t inputs;
        uint32_t lostByFirst;  // the old stream's last blocks that never reached the first input
    };
    const Case cases[] = {
        {"two inputs", 2, 0},
        {"four inputs", 4, 0},
        {"two inputs, the first lost the last two old blocks", 2, 2},
        {"four inputs, the first lost the last two old blocks", 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshManager();
        Init(Settings(c.inputs));
        for (uint32_t i = 0; i < 12; ++i)
            for (uint32_t in = 0; in < c.inputs; ++in) Feed(static_cast<uint16_t>(1000 + i), 192 * i, in);
        // The device sends 1012..1015, then jumps to 3000. Input 0 is read up to the jump first.
        for (uint32_t i = 12; i < 16 - c.lostByFirst; ++i) Feed(static_cast<uint16_t>(1000 + i), 192 * i, 0);
        Feed(3000, 192 * 2000, 0);
        Feed(3001, 192 * 2001, 0);
        ASSERT_TRUE(capture_.Contains(L"M: RTP sync LOCK: SeqNumPos=2991, SeqNum=3001")) << capture_.Dump();
        capture_.Clear();
        const uint64_t strays = rtp_->GetStrayPacketCount();
        // The other inputs' backlog: the old stream's last blocks, then the new ones.
        for (uint32_t in = 1; in < c.inputs; ++in) {
            for (uint32_t i = 12; i < 16; ++i) Feed(static_cast<uint16_t>(1000 + i), 192 * i, in);
            Feed(3000, 192 * 2000, in);
            Feed(3001, 192 * 2001, in);
        }
        EXPECT_FALSE(capture_.Contains(L"RTP sync")) << capture_.Dump();
        EXPECT_EQ(rtp_->GetStrayPacketCount(), strays + 4 * (c.inputs - 1));
        ClearAll();
        for (uint32_t i = 2; i < 14; ++i)
            for (uint32_t in = 0; in < c.inputs; ++in) Feed(static_cast<uint16_t>(3000 + i), 192 * (2000 + i), in);
        EXPECT_FALSE(capture_.Contains(L"RTP sync")) << capture_.Dump();
        std::lock_guard<std::mutex> lock(readsMutex_);
        EXPECT_GE(reads_.size(), 12u);
        if (reads_.empty()) continue;
        // Blocks 3000..3003 are read with the twelfth tick: every channel plays the same block.
        for (const auto& row : reads_) {
            EXPECT_EQ(row.size(), c.inputs);
            if (*std::max_element(row.begin(), row.end()) >= 3000) {
                EXPECT_EQ(std::count(row.begin(), row.end(), row[0]), static_cast<std::ptrdiff_t>(c.inputs));
            }
        }
        EXPECT_EQ(reads_.back(), std::vector<int>(c.inputs, 3003));
    }
}

// Nine lost packets leave the next one within the ring: it ticks for the ten blocks its timestamp
// advanced, the lost ones reading as silence in their places. After ten, the next packet lies beyond
// the ring, and the sync follows only once a second one agrees.
// A gap shorter than the ring is read as silence in its place once the stream goes on: at once when the
// packet after it lies within the room ahead of the read position, at the second packet when it lies
// beyond; the blocks waiting in the ring play first, in their places. A gap as long as the ring is a
// loss of the sync.
TEST_F(RtpManagerTest, AGapShorterThanTheRingIsSilenceInItsPlaceOneAsLongIsALoss) {
    for (const uint32_t lost : {9u, 10u, 15u, 19u, 20u}) {
        SCOPED_TRACE(lost);
        FreshManager();
        Init(Settings(1));
        FeedRun(1000, 30, 0);
        ClearAll();
        Feed(static_cast<uint16_t>(1030 + lost), 192 * (30 + lost));
        EXPECT_EQ(target_.Count(), lost < 10 ? lost + 1 : 0u);
        FeedRun(1031 + lost, 19, 192 * (31 + lost));
        if (lost < 20) {
            std::vector<int64_t> ticks;
            for (int64_t b = 30; b < 50 + lost; ++b) ticks.push_back(192 * b);
            EXPECT_EQ(target_.Positions(), ticks);
            EXPECT_EQ(Column(), Concat(Concat(Range(1020, 10), Empties(static_cast<int>(lost))),
                                       Range(1030 + static_cast<int>(lost), 10)));
            EXPECT_FALSE(capture_.Contains(L"RTP sync")) << capture_.Dump();
        } else {
            EXPECT_TRUE(
                capture_.Contains(L"M: RTP sync LOST: SeqNumPos=1020, SeqNum=1051, seq_num=1051, old_seq_num=1029, "
                                  L"PosInBuf=31"))
                << capture_.Dump();
            EXPECT_TRUE(capture_.Contains(L"M: RTP sync LOCK: SeqNumPos=1041, SeqNum=1051, PosInBuf=10"));
        }
    }
}

// A packet whose timestamp runs ahead of what its number allows moves the stream's time only as far as
// its number: the reads go on one per block with the same delay, the packet plays in its block's
// place, and a later gap reads as it would without it.
TEST_F(RtpManagerTest, ATimestampAheadOfItsNumberMovesTheStreamNoFurther) {
    const struct {
        const char* what;
        int64_t ahead;  // samples beyond the timestamp that its number gives
    } cases[] = {{"100000 blocks", 100000LL * 192}, {"five blocks", 5 * 192}, {"one sample", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshManager();
        Init(Settings(2));
        for (uint32_t b = 0; b < 30; ++b)
            for (uint32_t ch = 0; ch < 2; ++ch) Feed(static_cast<uint16_t>(1000 + b), 192 * b, ch);
        ClearAll();
        // Block 30's packet of the second channel comes first, with its timestamp ahead.
        Feed(1030, static_cast<uint32_t>(192 * 30 + c.ahead), 1);
        Feed(1030, 192 * 30, 0);
        // The stream goes on; blocks 60 to 65 are lost.
        for (uint32_t b = 31; b < 86; ++b)
            if (b < 60 || b > 65)
                for (uint32_t ch = 0; ch < 2; ++ch) Feed(static_cast<uint16_t>(1000 + b), 192 * b, ch);
        std::vector<int64_t> ticks;
        for (int64_t b = 30; b < 86; ++b) ticks.push_back(192 * b);
        EXPECT_EQ(target_.Positions(), ticks);
        const std::vector<int> played = Concat(Concat(Range(1020, 40), Empties(6)), Range(1066, 10));
        std::lock_guard<std::mutex> lock(readsMutex_);
        for (uint32_t ch = 0; ch < 2; ++ch) {
            std::vector<int> column;
            for (const auto& row : reads_) column.push_back(row[ch]);
            EXPECT_EQ(column, played) << "channel " << ch;
        }
        EXPECT_FALSE(capture_.Contains(L"RTP sync")) << capture_.Dump();
        EXPECT_EQ(rtp_->GetStrayPacketCount(), 0u);
    }
}

// A device whose timestamp moved on for good (it left out blocks of its time) is followed from the
// second block that shows it: the reads go on one per block, and a later gap as long as the room
// ahead still keeps the timeline.
TEST_F(RtpManagerTest, ATimestampThatMovedOnForGoodIsFollowedFromItsSecondBlock) {
    Init(Settings(1));
    FeedRun(1000, 30, 0);
    ClearAll();
    // From block 30 on the timestamps are five blocks later; blocks 60 to 74 are lost.
    for (uint32_t b = 30; b < 100; ++b)
        if (b < 60 || b > 74) Feed(static_cast<uint16_t>(1000 + b), 192 * (b + 5));
    std::vector<int64_t> ticks{192 * 30};
    for (int64_t b = 31; b < 100; ++b) ticks.push_back(192 * (b + 5));
    EXPECT_EQ(target_.Positions(), ticks);
    EXPECT_EQ(Column(), Concat(Concat(Range(1020, 40), Empties(15)), Range(1075, 15)));
    EXPECT_FALSE(capture_.Contains(L"RTP sync")) << capture_.Dump();
}

// A stray inside the window (a packet from the device's address that is not the stream's, or one of the
// device's own packets stamped wrongly) costs at most its own slot, whatever its timestamp: ahead of what
// its number gives, equal to the newest block's, or behind it. Every distance within the room ahead of
// the read position, on rings from the smallest to one with no room behind the newest block, across the
// 16-bit and 32-bit wraps: the stream's reads go on one per block, in their places, with no relock.
TEST_F(RtpManagerTest, AStrayWithinTheWindowMovesNothingWhateverItsTimestamp) {
    const struct {
        uint32_t size, delay;
    } rings[] = {{20, 10}, {20, 5}, {40, 10}, {64, 32}, {11, 10}, {20, 19}, {2, 1}, {8, 0}};
    const struct {
        const char* what;
        // The stray's timestamp from the newest block's (ahead: from the one its number gives).
        int64_t fromNewest;
        bool fromItsNumber;
    } kinds[] = {{"ahead of its number", 3 * 192, true},
                 {"one sample ahead of its number", 1, true},
                 {"equal to the newest", 0, false},
                 {"behind the newest", -2 * 192, false}};
    constexpr uint32_t kBlocks = 200, kEvery = 25;
    // Both wraps fall within the run, at different blocks.
    constexpr uint16_t kFirstSeq = 65535 - 80;
    constexpr uint32_t kFirstTs = 0xFFFFFFFFu - 192 * 120 - 7;
    for (const auto& ring : rings)
        for (const auto& kind : kinds)
            for (uint32_t d = 1; d <= ring.size - ring.delay; ++d) {
                SCOPED_TRACE(testing::Message() << "ring " << ring.size << "/" << ring.delay << ", " << kind.what
                                                << ", " << d << " ahead of the newest block");
                FreshManager();
                Init(Settings(2, 0, ring.size, ring.delay));
                const auto feedBlock = [&](uint32_t b, uint32_t ch) {
                    Feed(static_cast<uint16_t>(kFirstSeq + b), kFirstTs + 192 * b, ch);
                };
                for (uint32_t ch = 0; ch < 2; ++ch) feedBlock(0, ch);
                ClearAll();
                for (uint32_t b = 1; b < kBlocks; ++b) {
                    for (uint32_t ch = 0; ch < 2; ++ch) feedBlock(b, ch);
                    // Between two blocks, on the first channel.
                    if (b % kEvery == 0 && b + d < kBlocks) {
                        const int64_t base = kind.fromItsNumber ? 192 * int64_t{b + d} : 192 * int64_t{b};
                        Feed(static_cast<uint16_t>(kFirstSeq + b + d),
                             static_cast<uint32_t>(kFirstTs + base + kind.fromNewest), 0);
                    }
                }
                // The first fault of the case, if any, so that a table shows every case that fails.
                const auto fault = [&]() -> std::string {
                    if (capture_.Contains(L"RTP sync")) return "a sync line";
                    const std::vector<int64_t> positions = target_.Positions();
                    if (positions.size() != kBlocks - 1) return std::to_string(positions.size()) + " ticks";
                    for (size_t i = 0; i < positions.size(); ++i)
                        if (positions[i] != int64_t{kFirstTs} + 192 * int64_t(i + 1))
                            return "tick " + std::to_string(i) + " off the timeline";
                    std::lock_guard<std::mutex> lock(readsMutex_);
                    for (size_t i = 0; i < reads_.size(); ++i) {
                        // Each read gives the block the delay behind the one whose arrival made it due.
                        // Without a delay a block is read as its first packet arrives: the second
                        // channel's always comes late.
                        const int64_t block = int64_t(i) + 1 - ring.delay;
                        const int want = block < 0 ? -1 : static_cast<uint16_t>(kFirstSeq + block);
                        if (reads_[i] != std::vector<int>{want, ring.delay == 0 ? -1 : want})
                            return "read " + std::to_string(i) + " out of place";
                    }
                    return "";
                };
                EXPECT_EQ(fault(), "");
            }
}

namespace {

// One packet of the device's timeline: the block's number (sequence number 1000 + block, timestamp
// 192 per block) on a receive channel.
struct Arrival {
    uint32_t chan;
    uint32_t block;
};

// What a schedule of arrivals gave, from the ticks and the reads of every channel.
struct Outcome {
    size_t relocks = 0;
    size_t ticksOffTimeline = 0;  // ticks since the last lock whose position is not the next block's
    size_t reads = 0;             // since the last lock
    int64_t newest = -1;          // newest block arrived
    int64_t lockedAt = -1;        // the block of the last lock
    size_t arrivedDue = 0;        // arrived packets of blocks the reads have passed
    size_t arrivedPlayed = 0;     // of those, the ones read
    size_t misplaced = 0;         // reads since the last lock of a block other than the one they stand for
    size_t mixedReads = 0;        // reads in which two channels gave different blocks
    size_t outOfOrder = 0;        // reads of a block at or before one the channel gave already
};

}  // namespace

// The device's timeline, kept through loss, reordering, batches and outages: every block by which the
// stream's time advanced is read once, at its own position; each packet that arrives before its
// block is read plays, in its block's place; a read never mixes two blocks, and no channel plays a
// block before one it played already, also across a relock.
TEST_F(RtpManagerTest, EveryBlockOfTheTimelineIsReadInItsPlaceWhateverTheRoad) {
    constexpr uint32_t kChans = 4, kBlocks = 2000;
    using Schedule = std::vector<Arrival>;
    std::mt19937 rng(468);
    auto chance = [&](uint32_t percent) { return rng() % 100 < percent; };
    // All channels' packets of each block, blocks in the given order.
    auto byBlock = [&](const std::vector<uint32_t>& blocks) {
        Schedule out;
        for (uint32_t b : blocks)
            for (uint32_t c = 0; c < kChans; ++c) out.push_back({c, b});
        return out;
    };
    auto blocksWhere = [&](const std::function<bool(uint32_t)>& keep) {
        std::vector<uint32_t> out;
        for (uint32_t b = 0; b < kBlocks; ++b)
            if (keep(b)) out.push_back(b);
        return out;
    };
    auto swapPairs = [](std::vector<uint32_t> blocks) {
        for (size_t i = 0; i + 1 < blocks.size(); i += 2) std::swap(blocks[i], blocks[i + 1]);
        return blocks;
    };
    struct Case {
        std::string what;
        Schedule schedule;
        int relocks;  // -1: as many as come, and only the rules are checked
        // Arrived packets not played, of the blocks the reads passed: at a relock onto a new stream the
        // blocks of the stream left play first, up to the slot where the new stream's first block goes.
        size_t unplayed = 0;
        // Reads after the last lock that give blocks of the stream left, which play first.
        size_t misplaced = 0;
        uint32_t delay = 10;  // of a ring of 20
    };
    std::vector<Case> cases;
    cases.push_back({"10 % of the blocks lost", byBlock(blocksWhere([&](uint32_t) { return !chance(10); })), 0});
    cases.push_back({"adjacent blocks swapped", byBlock(swapPairs(blocksWhere([](uint32_t) { return true; }))), 0});
    cases.push_back({"adjacent blocks swapped, 10 % lost",
                     byBlock(swapPairs(blocksWhere([&](uint32_t) { return !chance(10); }))), 0});
    {
        Schedule own;
        for (uint32_t b = 0; b < kBlocks; ++b)
            for (uint32_t c = 0; c < kChans; ++c)
                if (b == 0 || !chance(10)) own.push_back({c, b});
        cases.push_back({"each channel losing 10 % on its own", own, 0});
    }
    {
        // Every second block lost, and each channel's packets coming three blocks at a time.
        Schedule batched;
        for (uint32_t b = 0; b + 4 < kBlocks; b += 6)
            for (uint32_t c = 0; c < kChans; ++c)
                for (uint32_t k = 0; k < 3; ++k) batched.push_back({c, b + 2 * k});
        cases.push_back({"every second block lost, each channel's packets in threes", batched, 0});
    }
    // After a gap longer than the ring, the ten blocks waiting in it play first: nine of them, since
    // the new stream's first block takes the tenth one's slot.
    cases.push_back({"a gap longer than the ring",
                     byBlock(blocksWhere([](uint32_t b) { return b < 1000 || b >= 1025; })), 1, kChans, 9});
    // Ten seconds without a packet, then the stream resumes where the device's clock stands: in order;
    // with adjacent blocks swapped (the run's blocks 3501, 3500 and 3503 put the new stream's first
    // slot three before the end of the ten waiting blocks); with each channel's packets in threes,
    // each channel losing on its own.
    const std::vector<uint32_t> beforeOutage = blocksWhere([](uint32_t b) { return b < 1000; });
    auto resumed = [&](std::vector<uint32_t> after) {
        std::vector<uint32_t> blocks = beforeOutage;
        blocks.insert(blocks.end(), after.begin(), after.end());
        return blocks;
    };
    std::vector<uint32_t> afterOutage;
    for (uint32_t b = 3500; b < 4500; ++b) afterOutage.push_back(b);
    cases.push_back({"an outage, then the stream resumes", byBlock(resumed(afterOutage)), 1, kChans, 9});
    cases.push_back({"an outage, then the stream resumes with adjacent blocks swapped",
                     byBlock(resumed(swapPairs(afterOutage))), 1, 3 * kChans, 7});
    {
        Schedule batched = byBlock(beforeOutage);
        for (uint32_t b = 3500; b + 2 < 4500; b += 3)
            for (uint32_t c = 0; c < kChans; ++c)
                for (uint32_t k = 0; k < 3; ++k)
                    if (!chance(10)) batched.push_back({c, b + k});
        cases.push_back({"an outage, then each channel's packets in threes, each losing 10 % on its own", batched, -1});
    }
    // Gaps that reach beyond the room ahead of the read position but are shorter than the ring: the
    // stream keeps its timeline, whatever the delay.
    cases.push_back({"every seventh block lost, a ring with no room ahead",
                     byBlock(blocksWhere([](uint32_t b) { return b % 7 != 6; })), 0, 0, 0, 19});
    cases.push_back({"5 % of the blocks lost, a ring with no room ahead",
                     byBlock(blocksWhere([&](uint32_t b) { return b == 0 || !chance(5); })), 0, 0, 0, 19});
    for (const uint32_t gap : {10u, 11u, 19u})
        for (const uint32_t delay : {10u, 19u, 1u}) {
            cases.push_back({"gaps of " + std::to_string(gap) + " blocks, delay " + std::to_string(delay),
                             byBlock(blocksWhere([&](uint32_t b) { return b % 250 < 200 || b % 250 >= 200 + gap; })), 0,
                             0, 0, delay});
        }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshManager();
        Init(Settings(kChans, 0, 20, c.delay));
        std::vector<std::vector<bool>> arrived(kChans);
        Outcome out;
        for (const Arrival& a : c.schedule) {
            Feed(static_cast<uint16_t>(1000 + a.block), 192 * a.block, a.chan);
            if (arrived[a.chan].size() <= a.block) arrived[a.chan].resize(a.block + 1);
            arrived[a.chan][a.block] = true;
            out.newest = std::max<int64_t>(out.newest, a.block);
        }
        // Ticks and reads since the last lock, each read with the block it stands for (the lock's block
        // is read at the lock's first tick, the delay behind it).
        const std::vector<int64_t> positions = target_.Positions();
        std::lock_guard<std::mutex> lock(readsMutex_);
        size_t read = 0, sinceLock = 0;
        int64_t expectTs = -1;
        std::vector<int> lastPlayed(kChans, -1);
        std::vector<std::vector<bool>> played(kChans);
        for (size_t i = 0; i < positions.size(); ++i) {
            if (positions[i] < 0) {
                if (i > 0) ++out.relocks;
                expectTs = -1;
                sinceLock = 0;
                out.misplaced = 0;
                continue;
            }
            if (expectTs >= 0 && positions[i] != expectTs) ++out.ticksOffTimeline;
            if (expectTs < 0) out.lockedAt = positions[i] / 192;
            expectTs = positions[i] + 192;
            const int64_t standsFor = out.lockedAt - c.delay + static_cast<int64_t>(sinceLock);
            ++sinceLock;
            ASSERT_LT(read, reads_.size());
            const std::vector<int>& row = reads_[read++];
            int block = -1;
            for (uint32_t ch = 0; ch < kChans; ++ch) {
                if (row[ch] < 0) continue;
                const int b = row[ch] - 1000;
                if (b != standsFor && block < 0) ++out.misplaced;
                if (block >= 0 && b != block) ++out.mixedReads;
                block = b;
                if (b <= lastPlayed[ch]) ++out.outOfOrder;
                lastPlayed[ch] = b;
                if (played[ch].size() <= static_cast<size_t>(b)) played[ch].resize(b + 1);
                played[ch][b] = true;
            }
        }
        out.reads = sinceLock;
        // The blocks the reads have passed: up to the one the last read stands for, the delay behind the
        // newest block.
        const int64_t lastDue = out.lockedAt - c.delay + static_cast<int64_t>(sinceLock) - 1;
        for (uint32_t ch = 0; ch < kChans; ++ch)
            for (int64_t b = 0; b <= lastDue; ++b) {
                if (static_cast<size_t>(b) >= arrived[ch].size() || !arrived[ch][b]) continue;
                ++out.arrivedDue;
                if (static_cast<size_t>(b) < played[ch].size() && played[ch][b]) ++out.arrivedPlayed;
            }

        EXPECT_EQ(out.ticksOffTimeline, 0u) << "each tick stands for the next block of the device's timeline";
        EXPECT_EQ(out.reads, static_cast<size_t>(out.newest - out.lockedAt + 1)) << "one read per block made";
        EXPECT_EQ(out.mixedReads, 0u);
        EXPECT_EQ(out.outOfOrder, 0u);
        if (c.relocks >= 0) {
            EXPECT_EQ(out.relocks, static_cast<size_t>(c.relocks)) << capture_.Dump();
            EXPECT_EQ(out.misplaced, c.misplaced) << "blocks read in another block's place";
            EXPECT_EQ(out.arrivedPlayed + c.unplayed, out.arrivedDue);
            EXPECT_EQ(rtp_->GetStrayPacketCount(), 0u);
        } else {
            // Two blocks lost in a row put the next one on probation, where a third lost block leaves
            // it a stray: only the rules hold there, not every arrived block.
            EXPECT_GT(out.relocks, 0u);
        }
    }
}

// A packet beyond the ring a few numbers after the newest one, whose timestamp did not advance with
// its number, is not taken for the stream's next block: it waits for a second packet like any jump.
TEST_F(RtpManagerTest, APacketBeyondTheRingWhoseTimestampDidNotFollowWaitsForASecond) {
    const struct {
        const char* what;
        int64_t tsOffset;  // from the timestamp that would follow the numbering
    } cases[] = {{"one sample more", 1}, {"a block less", -192}, {"the newest block's timestamp", -2 * 192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshManager();
        // A ring with no room ahead of the read position: after one lost packet, 1021 lies just
        // beyond it.
        Init(Settings(1, 0, 20, 19));
        FeedRun(1000, 20, 0);
        ASSERT_FALSE(capture_.Contains(L"RTP sync LOST"));
        Feed(1021, static_cast<uint32_t>(192 * 21 + c.tsOffset));
        EXPECT_FALSE(capture_.Contains(L"RTP sync LOST")) << capture_.Dump();
        EXPECT_EQ(rtp_->GetStrayPacketCount(), 0u) << "held on probation";
        Feed(1022, 192 * 22);
        EXPECT_TRUE(capture_.Contains(L"M: RTP sync LOST")) << capture_.Dump();
    }
}

// Sync losses and stream gaps leave the first lines of their runs as they stand, then a count at the
// first one of each new clock minute, and the run's end once a minute passed without one: the block
// tick ends the runs while the stream plays on, the periodic poll while no packet arrives, and Stop
// when the audio stops.
TEST_F(RtpManagerTest, LossesLeaveTheFirstLinesOfARunThenACountAMinuteThenItsEnd) {
    testsupport::FakeClock clock;
    clock.SetWallTime(testsupport::FakeClock::kStartWallSec + 10);
    capture_.Log()->SetLogStreamState(L"RtpStreams", true);  // another test may have left it off
    FreshManager();
    Init(Settings(1));
    FeedRun(1000, 20, 0);
    uint32_t block = 20;
    // Of every 40 blocks, 26 in a row are lost (longer than the ring: the sync is lost, and two
    // packets later relocked), then every second one (gaps in the stream).
    auto lossy = [&](uint32_t blocks) {
        for (uint32_t end = block + blocks; block < end; ++block) {
            const uint32_t phase = block % 40;
            if (phase == 25 || phase == 26 || (phase > 26 && phase % 2 == 0))
                Feed(static_cast<uint16_t>(1000 + block), 192 * block);
        }
    };
    auto losses = [&] {
        const auto pos = target_.Positions();
        return std::count(pos.begin(), pos.end(), -1) - 1;  // the first lock is no loss
    };
    auto ends = [&](int64_t syncLosses) {
        EXPECT_EQ(capture_.CountContaining(Format(L"ErrState: Error->OK, Info='M: RTP sync lost', ErrCount = %d",
                                                  static_cast<int>(syncLosses))),
                  1u)
            << capture_.Dump();
        EXPECT_EQ(capture_.CountContaining(L"ErrState: Error->OK, Info='M.Recv[0]: stream gaps', ErrCount = "), 1u);
    };
    lossy(280);
    ASSERT_GT(losses(), 5);
    EXPECT_EQ(capture_.CountContaining(L"M: RTP sync LOST"), 1u) << capture_.Dump();
    EXPECT_EQ(capture_.CountContaining(L"M: RTP sync LOCK"), 2u) << "the first lock and the first relock";
    EXPECT_EQ(capture_.CountContaining(L"M.Recv[0]: Stream ERROR"), 1u);
    EXPECT_EQ(capture_.CountContaining(L"M.Recv[0]: Stream OK"), 2u) << "the start and the first gap's end";
    EXPECT_FALSE(capture_.Contains(L"ErrState")) << capture_.Dump();

    clock.SetWallTime(testsupport::FakeClock::kStartWallSec + 61);
    lossy(40);
    EXPECT_EQ(capture_.CountContaining(L"ErrState: Error->Error, Info='M: RTP sync lost', ErrCount = "), 1u)
        << capture_.Dump();
    EXPECT_EQ(capture_.CountContaining(L"ErrState: Error->Error, Info='M.Recv[0]: stream gaps', ErrCount = "), 1u);
    EXPECT_EQ(capture_.CountContaining(L"M: RTP sync LOST"), 2u) << "the count's line names the loss";

    // The stream plays on whole: the runs end a minute after their last loss, at a block's tick.
    FeedRun(1000 + block, 30, 192 * block);
    block += 30;
    EXPECT_FALSE(capture_.Contains(L"Error->OK"));
    clock.AdvanceMs(60000);
    FeedRun(1000 + block, 1, 192 * block);
    ++block;
    ends(losses());

    // A new run, its first lines again; then no packet comes: the periodic poll ends the runs a
    // minute after their last event.
    capture_.Clear();
    auto before = losses();
    lossy(120);
    EXPECT_EQ(capture_.CountContaining(L"M: RTP sync LOST"), 1u) << capture_.Dump();
    EXPECT_EQ(capture_.CountContaining(L"M.Recv[0]: Stream ERROR"), 1u);
    clock.AdvanceMs(59000);
    rtp_->PollLogRuns();
    EXPECT_FALSE(capture_.Contains(L"Error->OK"));
    clock.AdvanceMs(1000);
    rtp_->PollLogRuns();
    ends(losses() - before);

    // And once more; when the audio stops, the runs end at once with their counts.
    capture_.Clear();
    before = losses();
    block += 400;  // the stream resumes later in the device's time
    lossy(120);
    EXPECT_EQ(capture_.CountContaining(L"M: RTP sync LOST"), 1u) << capture_.Dump();
    rtp_->Stop();
    ends(losses() - before);
}

TEST_F(RtpManagerTest, SameTimestampOnAnotherChannelIsStoredWithoutATick) {
    Init(Settings(2));
    for (uint32_t i = 0; i < 12; ++i) {
        Feed(static_cast<uint16_t>(2000 + i), 192 * i, 0);
        Feed(static_cast<uint16_t>(2000 + i), 192 * i, 1);
    }
    EXPECT_EQ(target_.Count(), 13u);
    std::lock_guard<std::mutex> lock(readsMutex_);
    ASSERT_EQ(reads_.size(), 12u);
    // Read 10 is block 2000 on both channels: the second channel's packet arrived after the tick of
    // its block, and was read a block later like the first's.
    EXPECT_EQ(reads_[10], (std::vector<int>{2000, 2000}));
    EXPECT_EQ(reads_[11], (std::vector<int>{2001, 2001}));
}

// Channel 1 carries packets that are not of its stream: its blocks are lost while channel 0 plays
// on, and the bad stream is logged once, with what arrived and what was expected.
TEST_F(RtpManagerTest, BadStreamIsLoggedOnceAndItsBlocksAreLost) {
    Init(Settings(2));
    auto chan1 = rtp_->GetRecvChan(1);
    for (uint32_t i = 0; i < 30; ++i) {
        Feed(static_cast<uint16_t>(2000 + i), 192 * i, 0);
        rtp_->OnRtpPacket(chan1.get(), MakeRtp(static_cast<uint16_t>(2000 + i), 192 * i, 100, 191), SockAddr());
    }
    EXPECT_EQ(capture_.CountContaining(L"RTP packets dropped"), 1u) << capture_.Dump();
    EXPECT_TRUE(
        capture_.Contains(L"M.Recv[1]: RTP packets dropped, wrong frame count: got 1158 bytes, version 2, payload "
                          L"type 100, 1146 payload bytes; expected version 2, a 48000 Hz payload type, 2 channels, "
                          L"192 frames"));
    EXPECT_EQ(rtp_->GetInvalidPacketCount(), 30u);
    EXPECT_TRUE(rtp_->GetStreamState(0));
    EXPECT_FALSE(rtp_->GetStreamState(1));
    std::lock_guard<std::mutex> lock(readsMutex_);
    ASSERT_EQ(reads_.size(), 30u) << "channel 0 ticks on every block";
    for (size_t i = 10; i < reads_.size(); ++i)
        EXPECT_EQ(reads_[i], (std::vector<int>{static_cast<int>(1990 + i), -1}));
}

TEST_F(RtpManagerTest, InvalidPacketsNeverLockTheSync) {
    Init(Settings(1));
    RawRtp version0;
    version0.version = 0;
    version0.frames = 0;
    RawRtp otherRate;
    otherRate.pt = 101;
    for (const RawRtp& r : {version0, otherRate})
        rtp_->OnRtpPacket(rtp_->GetRecvChan(0).get(), BuildRtp(r), SockAddr());
    EXPECT_EQ(target_.Count(), 0u);
    EXPECT_FALSE(capture_.Contains(L"RTP sync"));
    EXPECT_TRUE(capture_.Contains(L"M.Recv[0]: RTP packets dropped, not RTP version 2: got 12 bytes, version 0"));
    EXPECT_EQ(rtp_->GetInvalidPacketCount(), 2u);
    Feed(500, 0);
    EXPECT_TRUE(capture_.Contains(L"SeqNumPos=490, SeqNum=500, PosInBuf=10"));
}

TEST_F(RtpManagerTest, ShortDatagramsNeverTouchTheSyncState) {
    Init(Settings(1));
    auto chan = rtp_->GetRecvChan(0);
    for (size_t n : {0, 1, 11}) {
        auto p = Packet::Create(n);
        p->Resize(n);
        rtp_->OnRtpPacket(chan.get(), std::move(p), SockAddr());
    }
    rtp_->OnRtpPacket(chan.get(), nullptr, SockAddr());
    EXPECT_EQ(target_.Count(), 0u);
    EXPECT_FALSE(capture_.Contains(L"RTP sync"));
    Feed(500, 0);
    EXPECT_TRUE(capture_.Contains(L"SeqNumPos=490, SeqNum=500, PosInBuf=10"));
}

// A target that takes the receive lock on a loss tick as well: the loss must be reported after the
// lock is released, and before the new position.
TEST_F(RtpManagerTest, LossIsReportedOutsideTheLockThenTheNewPosition) {
    Init(Settings(1));
    RecordingTarget reader;
    reader.action = [this](int64_t) {
        std::vector<std::shared_ptr<Packet>> out;
        rtp_->GetRecvPackets(out);
        (void)rtp_->GetStreamState(0);
    };
    rtp_->AddTarget(&reader);
    Feed(10, 1920);
    Feed(100, 19200);
    Feed(101, 19392);
    EXPECT_EQ(reader.Positions(), (std::vector<int64_t>{-1, 1920, -1, 19392}));
}

TEST_F(RtpManagerTest, TargetsAreASet) {
    Init(Settings(1));
    RecordingTarget other;
    rtp_->AddTarget(&other);
    rtp_->AddTarget(&other);
    Feed(1, 0);
    EXPECT_EQ(other.Count(), 2u);
    ExpectOk(rtp_->DelTarget(&other));
    ExpectError(rtp_->DelTarget(&other), L"Sync target not found");
    Feed(2, 192);
    EXPECT_EQ(other.Count(), 2u);
    EXPECT_EQ(target_.Count(), 3u) << "the remaining target still ticks";
}

TEST_F(RtpManagerTest, SendPacketsStampsEveryChannelAlikeAndSkipsEmptyEntries) {
    Init(Settings(0, 2));
    std::vector<std::vector<uint32_t>> stamps;
    for (int call = 0; call < 3; ++call) {
        std::vector<std::shared_ptr<Packet>> packets;
        packets.emplace_back(RtpPacket::Create(100, 192));
        // The second entry is empty on the second call, and the vector is short on the third.
        if (call == 0) packets.emplace_back(RtpPacket::Create(100, 192));
        if (call == 1) packets.emplace_back(nullptr);
        rtp_->SendPackets(packets);
        for (const auto& p : packets)
            if (p) stamps.push_back({SeqOf(*p), TsOf(*p)});
    }
    const std::vector<std::vector<uint32_t>> expected = {{0, 0}, {0, 0}, {1, 192}, {2, 384}};
    EXPECT_EQ(stamps, expected);
}

TEST_F(RtpManagerTest, IndexAndSettingsErrors) {
    ExpectError(rtp_->Init(RtpManagerInfo()), L"SampleFreq con not be 0");
    Init(Settings(1, 2));
    RtpManagerInfo bad = Settings(3, 3);
    bad.PacketSmplSize = 0;
    ExpectError(rtp_->Init(bad), L"PacketSmplSize rate con not be 0");
    EXPECT_EQ(rtp_->GetRecvChanCount(), 1u) << "a refused Init changes nothing";
    EXPECT_EQ(rtp_->GetSendChanCount(), 2u);

    ExpectError(rtp_->SetPayloadType(5, 100), L"Incorrect channel index");
    ExpectError(rtp_->SetSendChanAddr(2, SockAddr(), SockAddr()), L"Incorrect channel index");
    ExpectError(rtp_->SetSendChanAddr2(2, SockAddr(), SockAddr()), L"Incorrect channel index");
    ExpectOk(rtp_->SetPayloadType(1, 95));
    EXPECT_EQ(rtp_->GetSendChanPayloadType(1), 95);
    EXPECT_EQ(rtp_->GetSendChanAudioChans(1), 2u);
    EXPECT_EQ(rtp_->GetRecvChanAudioChans(0), 2u) << "a receive type not set counts as stereo";
    EXPECT_EQ(rtp_->GetRecvChanAudioChans(7), 0u);

    EXPECT_FALSE(rtp_->IsStarted());
    ExpectOk(rtp_->Start());
    EXPECT_TRUE(rtp_->IsStarted());
    EXPECT_TRUE(capture_.Contains(L"RtpManager \"M\": Started"));
    rtp_->Stop();
    EXPECT_FALSE(rtp_->IsStarted());
    EXPECT_EQ(rtp_->GetRecvChanCount(), 0u);
    EXPECT_EQ(rtp_->GetSendChanCount(), 0u);
    EXPECT_TRUE(capture_.Contains(L"RtpManager \"M\": Stopped"));
}

TEST_F(RtpManagerTest, InitFailsWhenAnInputCannotOpenUnlessItReopensItself) {
    Peer holder;  // keeps the port taken
    RtpManagerInfo info = Settings(1);
    info.RecvChans[0].Addr = holder.Addr();
    ErrInfo err = rtp_->Init(info);
    ExpectError(err, L"RtpManager \"M\": Init: RTP input of channel 0 could not be opened");
    EXPECT_EQ(rtp_->GetRecvChanCount(), 0u);

    info.AutoReopen = true;
    ExpectOk(rtp_->Init(info));
    EXPECT_EQ(rtp_->GetRecvChanCount(), 1u);
    rtp_->Stop();
}

// The road over loopback: a device streams to the receive port, the target reads each block and sends
// one back; the play packets arrive stamped 0, 1, 2, ... with the block's timestamps.
TEST_F(RtpManagerTest, LoopbackStreamInAndStampedPacketsOut) {
    Peer device;
    RtpManagerInfo info = Settings(1, 1, 4, 1);
    info.SendChans[0].Addr = device.Addr();
    info.PeerAddr = SockAddr(L"127.0.0.1", 0);
    SockAddr recvAddr;
    bool opened = false;
    for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
        recvAddr = SockAddr(L"127.0.0.1", FreePort());
        info.RecvChans[0].Addr = recvAddr;
        ErrInfo err = rtp_->Init(info);
        opened = err.IsOk();
        err.SetChecked();
    }
    ASSERT_TRUE(opened);
    target_.action = [this](int64_t pos) {
        if (pos < 0) return;
        std::vector<std::shared_ptr<Packet>> in;
        rtp_->GetRecvPackets(in);
        std::vector<std::shared_ptr<Packet>> out;
        out.emplace_back(RtpPacket::Create(100, 192));
        rtp_->SendPackets(out);
    };
    ExpectOk(rtp_->Start());

    constexpr int kBlocks = 8;
    std::vector<uint8_t> got;
    for (int i = 0; i < kBlocks; ++i) {
        device.Send(recvAddr, *MakeRtp(static_cast<uint16_t>(300 + i), 5000 + 192 * i));
        // Paced by the answers: each block's play packet comes back before the next is sent.
        ASSERT_TRUE(device.Recv(got)) << "block " << i;
        ASSERT_EQ(got.size(), 1164u);
        EXPECT_EQ(ReadBE16(got.data() + 2), i);
        EXPECT_EQ(ReadBE32(got.data() + 4), static_cast<uint32_t>(192 * i));
        EXPECT_EQ(got[1] & 0x7F, 100);
    }
    ASSERT_TRUE(WaitUntil([&] { return rtp_->GetStreamState(0); }));
    rtp_->Stop();
}
