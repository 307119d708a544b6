// Tests of Dir::Listing: kinds of entry, case-insensitive order, whole-name regular expressions, path
// normalisation, names that are not UTF-8 and a missing folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/DirListing.h"
#include "core/FsTestDir.h"
#include "core/Paths.h"
#include "platform/SysError.h"

namespace {

// Fixture behind each listing test: a fresh folder holding two files that differ in letter case
// and size, plus one subfolder. The helpers below reduce the listed full paths to bare names, so
// expectations need not know where the test folder lies.
class DirListingTest : public fstest::FsTestDir {
protected:
    void SetUp() override {
        FsTestDir::SetUp();
        MakeFile("a.log", "aa");
        MakeFile("B.log", "bbb");
        std::filesystem::create_directory(dir_ / "c");
    }

    // The full paths of a map, in its order, with the test folder cut off.
    template <class Map>
    std::vector<std::wstring> Names(const Map& map) const {
        std::vector<std::wstring> names;
        // The extra 1 skips the separator: with a folder of 4 characters, "/t/x", the path
        // "/t/x/a.log" is cut at 5 and leaves "a.log". A path shorter than that would make substr
        // throw.
        for (const auto& [path, desc] : map) names.push_back(path.substr(Dir().size() + 1));
        return names;
    }
    template <class Set>
    std::vector<std::wstring> NamesOfSet(const Set& set) const {
        std::vector<std::wstring> names;
        for (const auto& path : set) names.push_back(path.substr(Dir().size() + 1));
        return names;
    }
};

const std::wstring kSep(1, fs::GetPathSeparator());

TEST_F(DirListingTest, FilesInCaseInsensitiveOrderWithDescriptions) {
    Dir::Listing<Dir::FileMap, Dir::AllFilter> listing(Dir(), Dir::ListFlags::Files);
    // A listing that ran to its end reports the "no more files" code, not zero.
    EXPECT_TRUE(os::IsErrorNoMoreFiles(listing.GetResult()));
    const auto& map = *listing.GetList();
    // Plain character order would put "B.log" first, since 'B' is 0x42 and 'a' is 0x61.
    EXPECT_EQ((std::vector<std::wstring>{L"a.log", L"B.log"}), Names(map));
    EXPECT_EQ(2u, map.at(Dir() + kSep + L"a.log").size);
    EXPECT_EQ(3u, map.at(Dir() + kSep + L"B.log").size);
}

TEST_F(DirListingTest, KindsOfEntryFollowTheFlags) {
    struct Case {
        uint32_t flags;
        std::vector<std::wstring> expected;
    };
    // Dots and Dirs are independent: either one alone leaves out the other's entries. The last two
    // rows show one order across files and folders, and an empty container for no flags.
    const Case cases[] = {
        {Dir::ListFlags::Dirs, {L"c"}},
        {Dir::ListFlags::Dirs | Dir::ListFlags::Dots, {L".", L"..", L"c"}},
        {Dir::ListFlags::Dots, {L".", L".."}},
        {Dir::ListFlags::Files | Dir::ListFlags::Dirs, {L"a.log", L"B.log", L"c"}},
        {0, {}},
    };
    for (const auto& c : cases) {
        Dir::Listing<Dir::NameSet, Dir::AllFilter> listing(Dir(), c.flags);
        EXPECT_EQ(c.expected, NamesOfSet(*listing.GetList())) << "flags " << c.flags;
    }
}

TEST_F(DirListingTest, RegexMatchesTheWholeNameWithoutCase) {
    struct Case {
        const wchar_t* pattern;
        std::vector<std::wstring> expected;
    };
    // "log" occurs inside both file names yet matches neither, because the expression has to cover
    // the name from start to end.
    const Case cases[] = {
        {L".*\\.LOG", {L"a.log", L"B.log"}},
        {L"log", {}},              // a part of the name is not enough
        {L"b\\.log", {L"B.log"}},  // case-insensitive
        {L"", {}},                 // the empty pattern keeps nothing
        {L"([", {}},               // a broken pattern keeps nothing and does not throw
    };
    for (const auto& c : cases) {
        Dir::Listing<Dir::FileMap, Dir::RegexFilter> listing(Dir().c_str(), c.pattern, Dir::ListFlags::Files);
        EXPECT_EQ(c.expected, Names(*listing.GetList())) << "pattern " << WideToUtf8(c.pattern);
    }
    // Built without a pattern, the filter behaves as with the empty one and keeps nothing.
    Dir::Listing<Dir::FileMap, Dir::RegexFilter> noPattern(Dir(), Dir::ListFlags::Files);
    EXPECT_TRUE(noPattern.GetList()->empty());
}

TEST_F(DirListingTest, DirectoryIsNormalisedAndPathsUseOneSeparator) {
    // The "c/.." pair cancels out and the trailing slash goes, which leads back to the test folder
    // itself.
    const std::wstring given = Dir() + L"/./c/../";
    // AllFilter accepts a pattern argument but does not apply it: both files are still expected,
    // though neither is named "ignored".
    Dir::Listing<Dir::NameList, Dir::AllFilter> listing(given, L"ignored", Dir::ListFlags::Files);
    EXPECT_EQ(Dir(), listing.GetDirectory());
    ASSERT_EQ(2u, listing.GetList()->size());
    for (const auto& path : *listing.GetList()) {
        EXPECT_EQ(0u, path.find(Dir() + kSep));
        EXPECT_EQ(std::wstring::npos, path.find(kSep + kSep));
    }
}

TEST_F(DirListingTest, MissingFolderGivesEmptyContainerAndItsError) {
    Dir::Listing<Dir::FileMap, Dir::AllFilter> listing((Dir() + L"/nothing").c_str(), Dir::ListFlags::Files);
    // The list can be dereferenced even after a failure, so callers tell a missing folder from an
    // empty one by GetResult.
    EXPECT_TRUE(listing.GetList()->empty());
    EXPECT_TRUE(os::IsErrorNotFound(listing.GetResult())) << listing.GetResult();
}

TEST_F(DirListingTest, NamesThatAreNotUtf8AreSkippedAndTheListingGoesOn) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows stores names as UTF-16: a name of bytes that are not UTF-8 cannot be made there";
#endif
    // Names that no wide text can carry, among good ones, so that whatever order the system returns
    // them in, good names come after a bad one.
    std::vector<std::wstring> expected = {L"a.log", L"B.log"};
    for (int i = 0; i < 8; ++i) {
        // The digit is appended at run time because a hex escape takes in every hex digit that
        // follows it in the literal.
        MakeFile("bad\xFF" + std::to_string(i), "x");
        MakeFile(std::string("\xC3(") + std::to_string(i), "x");  // a cut two-byte sequence
        MakeFile("good" + std::to_string(i), "x");
        expected.push_back(L"good" + std::to_wstring(i));
    }
    std::sort(expected.begin(), expected.end(), Dir::wstring_lessy());
    Dir::Listing<Dir::FileMap, Dir::AllFilter> listing(Dir(), Dir::ListFlags::Files);
    // Skipping a name must not leave its own error behind: the result is still the normal end of
    // the listing.
    EXPECT_TRUE(os::IsErrorNoMoreFiles(listing.GetResult())) << listing.GetResult();
    EXPECT_EQ(expected, Names(*listing.GetList()));
}

TEST_F(DirListingTest, ResultOutlivesTheListing) {
    std::shared_ptr<Dir::NameList> kept;
    {
        // The inner scope destroys the listing before the list is read, so only the shared pointer
        // keeps it alive. The pattern fits "a.log" and rejects "B.log" at its first letter.
        Dir::Listing<Dir::NameList, Dir::RegexFilter> listing(Dir(), L"a\\..*", Dir::ListFlags::Files);
        kept = listing.GetList();
    }
    // ASSERT rather than EXPECT, since front() on an empty list is undefined.
    ASSERT_EQ(1u, kept->size());
    EXPECT_EQ(Dir() + kSep + L"a.log", kept->front());
}

}  // namespace
