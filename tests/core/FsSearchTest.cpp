// Tests of directory searches (dot entries first, attributes, the end code, names that are not UTF-8),
// the narrow description copy, the handle table's slot reuse and hint rules, the process-wide instance
// under a race, and the case-insensitive comparison.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "FsTestDir.h"
#include "platform/SysError.h"

namespace {

using fstest::FsTestDir;
using fstest::TheFS;

// The searches run through the process-wide file system against the fixture's fresh temporary
// folder. FindFirst delivers the first entry itself, and FindNext the rest, until it returns false
// and the finder's last error tells why. A finder or file counts as open until it is deleted, not
// merely closed, and the fixture's teardown expects a count of zero, so each test must delete what
// it opened. The remaining tests need no folder: they use descriptions in memory, a handle table
// of their own, the instance getter and the comparison function.
class FsSearch : public FsTestDir {
protected:
    // Every entry of the folder, name to description, in the order found; the end code checked.
    std::vector<fs::FileDescription> ListAll(const std::wstring& dir) {
        std::vector<fs::FileDescription> out;
        fs::FileDescription d;
        fs::IFileFinder* finder = TheFS()->FindFirst(dir.c_str(), &d);
        EXPECT_NE(nullptr, finder);
        if (finder == nullptr) return out;
        out.push_back(d);
        // The cap of 1000 keeps a search that never ends from hanging the test; stopping there
        // leaves no end code, so the check below would report it.
        for (int i = 0; i < 1000 && finder->FindNext(&d); ++i) out.push_back(d);
        EXPECT_TRUE(os::IsErrorNoMoreFiles(finder->GetLastError()));
        finder->Close();
        // Closing alone would leave the finder in the handle table, and the teardown would then
        // fail.
        delete finder;
        return out;
    }
};

TEST_F(FsSearch, EmptyFolderYieldsDotsThenEnd) {
    fs::FileDescription d;
    std::unique_ptr<fs::IFileFinder> finder(TheFS()->FindFirst(Dir().c_str(), &d));
    ASSERT_NE(nullptr, finder);
    EXPECT_EQ(1u, TheFS()->GetOpenCount());
    EXPECT_EQ(std::wstring(L"."), d.name);
    EXPECT_NE(0u, d.attributes & fs::FileAttr::Directory);
    ASSERT_TRUE(finder->FindNext(&d));
    EXPECT_EQ(std::wstring(L".."), d.name);
    EXPECT_NE(0u, d.attributes & fs::FileAttr::Directory);
    // The end: false, the no-more-files code, the description untouched.
    d.size = 12345;
    // The size set above is a marker: it would change if the failing call wrote to the
    // description.
    EXPECT_FALSE(finder->FindNext(&d));
    EXPECT_TRUE(os::IsErrorNoMoreFiles(finder->GetLastError()));
    EXPECT_EQ(std::wstring(L".."), d.name);
    EXPECT_EQ(12345u, d.size);
    // Asking again after the end must fail again, not restart the search.
    EXPECT_FALSE(finder->FindNext(&d));
    finder->Close();
    // Closing clears the finder's own error, which held the end code until now.
    EXPECT_EQ(0u, finder->GetLastError());
}

TEST_F(FsSearch, EntriesCarrySizeAttributesAndTimes) {
    MakeFile("a.log", "12345");
    MakeFile("B.log", "");
    ASSERT_TRUE(TheFS()->CreateDirectory(Path("c").c_str()));
    const std::vector<fs::FileDescription> all = ListAll(Dir() + L"/");  // a trailing separator is fine
    // Two dot entries plus the three entries made above.
    ASSERT_EQ(5u, all.size());
    EXPECT_EQ(std::wstring(L"."), all[0].name);
    EXPECT_EQ(std::wstring(L".."), all[1].name);
    std::map<std::wstring, fs::FileDescription> byName;
    // Only the dot entries have a fixed place, so the rest are looked up by name and their order
    // does not matter.
    for (size_t i = 2; i < all.size(); ++i) byName[all[i].name] = all[i];
    ASSERT_EQ(3u, byName.size());
    EXPECT_EQ(5u, byName[L"a.log"].size);
    EXPECT_EQ(0u, byName[L"a.log"].attributes & fs::FileAttr::Directory);
    EXPECT_EQ(0u, byName[L"B.log"].size);
    EXPECT_EQ(fs::FileAttr::Directory, byName[L"c"].attributes);
    TimeSpec now{};
    GetCurrentTimeSpec(now);
    EXPECT_NEAR(static_cast<double>(now.sec), static_cast<double>(byName[L"a.log"].lastWriteTime.sec), 600);
    EXPECT_NE(0, byName[L"a.log"].creationTime.sec);

    // The narrow search delivers the same names in UTF-8.
    fs::FileDescriptionA first;
    std::unique_ptr<fs::IFileFinder> finder(TheFS()->FindFirst(PathA("c").c_str(), &first));
    ASSERT_NE(nullptr, finder);
    EXPECT_STREQ(".", first.name);
    fs::FileDescriptionA next;
    ASSERT_TRUE(finder->FindNext(&next));
    EXPECT_STREQ("..", next.name);
    EXPECT_FALSE(finder->FindNext(&next));
    finder->Close();
}

TEST_F(FsSearch, MissingFolderFailsAndZeroesNarrowDescription) {
    fs::FileDescriptionA first;
    // Junk values go in first, so that the checks below can tell a zeroed description from one
    // that was never touched.
    first.size = 7;
    first.name[0] = 'x';
    EXPECT_EQ(nullptr, TheFS()->FindFirst(PathA("nope").c_str(), &first));
    EXPECT_TRUE(os::IsErrorNotFound(TheFS()->GetLastError()));
    EXPECT_EQ(0u, first.size);
    EXPECT_STREQ("", first.name);
    MakeFile("file", "x");
    // A plain file cannot be searched as a folder. The description pointer is null here, and the
    // failure must still leave an error code.
    EXPECT_EQ(nullptr, TheFS()->FindFirst(Path("file").c_str(), static_cast<fs::FileDescription*>(nullptr)));
    EXPECT_NE(0u, TheFS()->GetLastError());
}

TEST_F(FsSearch, NameThatIsNotUtf8IsReportedAndSkipped) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows stores names as UTF-16: a name of bytes that are not UTF-8 cannot be made there";
#endif
    // The byte 0xFF never occurs in valid UTF-8, so this name has no wide form.
    MakeFile("bad\xFF", "x");
    MakeFile("good", "y");
    fs::FileDescription d;
    std::unique_ptr<fs::IFileFinder> finder(TheFS()->FindFirst(Dir().c_str(), &d));
    ASSERT_NE(nullptr, finder);
    std::set<std::wstring> names;
    int untranslatable = 0;
    // Four calls are expected: "..", the good name, one translation failure and the end, with the
    // last three in no assumed order. The limit of 10 only guards against an endless search.
    for (int i = 0; i < 10; ++i) {
        d.name[0] = L'\0';
        if (finder->FindNext(&d)) {
            names.insert(d.name);
        } else if (os::IsErrorNoUnicodeTranslation(finder->GetLastError())) {
            EXPECT_EQ(L'\0', d.name[0]);  // untouched
            ++untranslatable;
        } else {
            EXPECT_TRUE(os::IsErrorNoMoreFiles(finder->GetLastError()));
            break;
        }
    }
    EXPECT_EQ(1, untranslatable);
    // Finding both names along with the failure shows that a bad name does not end the search. The
    // "." entry is absent because FindFirst delivered it before the loop.
    EXPECT_EQ((std::set<std::wstring>{L"..", L"good"}), names);
    finder->Close();
}

TEST(FsDescription, NarrowNameIsCutAtACharacterBoundary) {
    fs::FileDescription wide;
    wide.size = 42;
    wide.attributes = fs::FileAttr::Archive;
    wide.lastWriteTime.sec = 99;
    // 300 two-byte characters: 600 bytes of UTF-8.
    for (int i = 0; i < 300; ++i) wide.name[i] = L'\u00E9';
    fs::FileDescriptionA narrow;
    fs::CopyDescription(wide, narrow);
    EXPECT_EQ(42u, narrow.size);
    EXPECT_EQ(fs::FileAttr::Archive, narrow.attributes);
    EXPECT_EQ(99, narrow.lastWriteTime.sec);
    const std::string name(narrow.name);
    // The name holds at most 511 bytes before its terminator; 255 whole characters of two bytes
    // make 510.
    EXPECT_EQ(510u, name.size());  // 511 would split a character
    EXPECT_EQ(std::wstring(255, L'\u00E9'), Utf8ToWide(name));

    // One-byte characters fill all 511 bytes, which shows that the 510 above came from the
    // character boundary and not from a smaller limit.
    for (int i = 0; i < 511; ++i) wide.name[i] = L'a';
    fs::CopyDescription(wide, narrow);
    EXPECT_EQ(511u, std::string(narrow.name).size());
}

TEST(FsHandleTable, SlotsAreReusedAndHintFollowsTheRules) {
    // A table of its own makes the slot numbers start at 0, whatever the process-wide instance
    // holds. It is declared before the objects, so it outlives them when the test ends early.
    fs::implFS table;
    std::vector<std::unique_ptr<fs::OsFileHandle>> objects;
    for (int i = 0; i < 10; ++i) {
        objects.push_back(std::make_unique<fs::OsFileHandle>(&table));
        EXPECT_EQ(static_cast<uint64_t>(i), objects.back()->GetIndex());
    }
    EXPECT_EQ(10u, table.GetOpenCount());
    // Registering leaves the hint at the slot just taken.
    EXPECT_EQ(9u, table.GetHint());

    // Freeing slot 2, then 3: the hint at the free slot 2 stays (distance 1).
    objects[2].reset();
    // Slot 9 is still taken and 7 away from slot 2, so the hint moves.
    EXPECT_EQ(2u, table.GetHint());
    objects[3].reset();
    EXPECT_EQ(2u, table.GetHint());
    // A new object takes the hint's slot, the next one the slot after it; the table does not grow.
    auto a = std::make_unique<fs::OsFileHandle>(&table);
    auto b = std::make_unique<fs::OsFileHandle>(&table);
    EXPECT_EQ(2u, a->GetIndex());
    EXPECT_EQ(3u, b->GetIndex());
    EXPECT_EQ(10u, table.GetTableSize());

    // Hint at a free slot 1; freeing slot 9 (distance 8 > 5) moves the hint to 9.
    objects[1].reset();
    // The move happens although slot 1 is close to the slots just filled: nearness keeps the hint
    // only while it points at a free slot.
    EXPECT_EQ(1u, table.GetHint());
    objects[9].reset();
    EXPECT_EQ(9u, table.GetHint());
    // Registration from 9 wraps around to find slot 1 once 9 is taken.
    auto c = std::make_unique<fs::OsFileHandle>(&table);
    auto d = std::make_unique<fs::OsFileHandle>(&table);
    EXPECT_EQ(9u, c->GetIndex());
    EXPECT_EQ(1u, d->GetIndex());
    // A full table grows at its end.
    auto e = std::make_unique<fs::OsFileHandle>(&table);
    // Slots 0 to 9 are all taken again by now, so the search finds none and slot 10 is added.
    EXPECT_EQ(10u, e->GetIndex());
    EXPECT_EQ(11u, table.GetTableSize());

    objects.clear();
    a.reset();
    b.reset();
    c.reset();
    d.reset();
    e.reset();
    EXPECT_EQ(0u, table.GetOpenCount());
    // Without a table the object is not registered, and its index is the all-ones 32-bit value
    // instead of a slot.
    fs::OsFileHandle loose(nullptr);
    EXPECT_FALSE(loose.IsRegistered());
    EXPECT_EQ(0xFFFFFFFFu, loose.GetIndex());
}

TEST_F(FsSearch, FilesAndSearchesCountUntilDeleted) {
    MakeFile("f", "x");
    fs::IFile* f = TheFS()->Open(Path("f").c_str(), 1, 0);
    fs::FileDescription d;
    fs::IFileFinder* s = TheFS()->FindFirst(Dir().c_str(), &d);
    ASSERT_TRUE(f && s);
    EXPECT_EQ(2u, TheFS()->GetOpenCount());
    f->Close();
    s->Close();
    EXPECT_EQ(2u, TheFS()->GetOpenCount());  // closed objects stay registered until deleted
    delete f;
    delete s;
    EXPECT_EQ(0u, TheFS()->GetOpenCount());
    {
        // The holder deletes the file at the end of the block, which takes it out of the count
        // without an explicit Close.
        fs::FilePtr held(TheFS()->Open(Path("f").c_str(), 1, 0));
        EXPECT_EQ(1u, TheFS()->GetOpenCount());
    }
    EXPECT_EQ(0u, TheFS()->GetOpenCount());
}

TEST(FsInstance, CreatedOnceUnderARace) {
    std::vector<fs::IFS*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // The vector has its full size beforehand and each thread writes only its own element, so no
    // lock is needed. The index is captured by value because the loop goes on changing it.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = fs::GetFS(); });
    for (auto& t : threads) t.join();
    for (fs::IFS* p : seen) EXPECT_EQ(fs::GetFS(), p);
    // Without this check, eight null results would pass the comparison above.
    EXPECT_NE(nullptr, fs::GetFS());
}

TEST(FsStrICmp, ComparesWithoutCase) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // "Z" against "_" shows which way case is folded: "_" (0x5F) lies between "Z" (0x5A) and "z"
    // (0x7A), so a positive result means lower case is compared. The last pair is an accented
    // letter in both cases; it stays unequal, as only ASCII letters are expected to fold.
    const Case cases[] = {{"abc", "ABC", 0}, {"a.log", "B.log", -1}, {"B.log", "a.log", 1},      {"ab", "abc", -1},
                          {"", "", 0},       {"Z", "_", 1},          {"\xC3\xA9", "\xC3\x89", 1}};
    // Reduces a result to -1, 0 or 1, since only the sign is compared, not the size of the
    // difference.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case& c : cases) {
        EXPECT_EQ(c.sign, sign(fs::StrICmp(c.a, c.b))) << c.a << " " << c.b;
        EXPECT_EQ(c.sign, sign(fs::StrICmp(Utf8ToWide(c.a).c_str(), Utf8ToWide(c.b).c_str()))) << c.a;
    }
}

}  // namespace
