// Tests of the debug log's record store on its own: it keeps to its bound, a chunk is reused only once
// every record in it is released, and a host waiting for room is let in when records are released.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/StrUtils.h"
#include "log/LogRecordStore.h"

namespace {

using Record = LogRecordStore::Record;

// A store and the records placed in it, each "<n> " followed by padding, chained by `older` from the
// newest back; the chunks are freed at the end.
class LogRecordStoreTest : public ::testing::Test {
protected:
    ~LogRecordStoreTest() override { store_.FreeAll(); }

    static std::wstring Text(size_t n) { return std::to_wstring(n) + L" " + std::wstring(1000, L'p'); }
    // Places records until the store has no room; the records placed, oldest first.
    std::vector<Record*> Fill(size_t first) {
        std::vector<Record*> placed;
        for (size_t n = first;; ++n) {
            const std::wstring text = Text(n);
            Record* r = store_.Place(L"pre ", 4, text.data(), text.size(), false);
            if (r == nullptr) return placed;
            r->older = placed.empty() ? nullptr : placed.back();
            placed.push_back(r);
        }
    }
    static bool Holds(const Record* r, size_t n) {
        return std::wstring(r->Text(), r->length) == L"pre " + Text(n) + L"\r\n";
    }

    LogRecordStore store_{600000};
};

// The store fills up to its bound and no further; what is released is placed anew in the same memory,
// and a record kept back keeps its text however many records pass through its chunk's neighbours.
TEST_F(LogRecordStoreTest, KeepsToItsBoundAndReusesOnlyWhollyReleasedChunks) {
    std::vector<Record*> first = Fill(0);
    ASSERT_GT(first.size(), 1000u);
    EXPECT_EQ(LogRecordStore::kBytes, store_.BytesHeld());
    for (size_t i = 0; i < first.size(); ++i) ASSERT_TRUE(Holds(first[i], i)) << i;

    // Everything but the oldest record is released: its chunk stays taken, every other is reused.
    first[1]->older = nullptr;
    store_.Release(first.back());
    const std::vector<Record*> second = Fill(first.size());
    EXPECT_GT(second.size(), first.size() * 9 / 10);
    EXPECT_LT(second.size(), first.size());
    EXPECT_EQ(LogRecordStore::kBytes, store_.BytesHeld());
    EXPECT_TRUE(Holds(first[0], 0));
    for (size_t i = 0; i < second.size(); ++i) ASSERT_TRUE(Holds(second[i], first.size() + i)) << i;

    // Released one at a time, the rest makes room again.
    store_.ReleaseRecords(first[0]->chunk, 1);
    for (Record* r : second) store_.ReleaseRecords(r->chunk, 1);
    EXPECT_EQ(first.size(), Fill(0).size());
    EXPECT_EQ(LogRecordStore::kBytes, store_.BytesHeld());
}

// With the store full, a host thread waits for room and is let in when records are released; once room
// waits are stopped (nobody releases records any more), it does not wait.
TEST_F(LogRecordStoreTest, AWaitingHostIsLetInWhenRecordsAreReleased) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped);
        const std::vector<Record*> placed = Fill(0);
        ASSERT_FALSE(placed.empty());
        if (stopped) store_.StopRoomWaits();
        std::atomic<Record*> got{nullptr};
        std::atomic<bool> done{false};
        std::thread host([this, &got, &done] {
            got = store_.Place(L"", 0, L"waited", 6, true);
            done = true;
        });
        // A host seen waiting is let in by releasing every record: its wait ends either way.
        bool waited = false;
        while (!done && !waited) {
            waited = store_.RoomWaiters() != 0;
            std::this_thread::yield();
        }
        EXPECT_EQ(nullptr, got.load());
        if (waited) store_.Release(placed.back());
        host.join();
        EXPECT_EQ(!stopped, waited);
        EXPECT_EQ(0u, store_.RoomWaiters());
        if (stopped) {
            EXPECT_EQ(nullptr, got.load());
            continue;
        }
        ASSERT_NE(nullptr, got.load());
        EXPECT_EQ(L"waited\r\n", std::wstring(got.load()->Text(), got.load()->length));
        store_.ReleaseRecords(got.load()->chunk, 1);
    }
}

}  // namespace
