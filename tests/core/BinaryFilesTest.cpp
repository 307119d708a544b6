// Tests of ByteBuffer and the whole-file functions: writing with and without overwrite, reading into
// strings, wide text and buffers, the error records and their texts, sharing between a read and a write,
// and the piecewise transfer of blocks larger than one read or write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "FsTestDir.h"
#include "core/binary_files.h"
#include "core/textfiles.h"
#include "platform/SysError.h"

namespace {

using fstest::FsTestDir;
using fstest::TheFS;

// Builds the string from Size(), not from a terminator, so NUL bytes inside the content take part
// in comparisons. An unallocated buffer and an empty one both give "", so tests that care about
// the difference look at Data() as well.
std::string Bytes(const ByteBuffer& b) {
    return b.Data() != nullptr ? std::string(static_cast<const char*>(b.Data()), b.Size()) : std::string();
}

// Replaces whatever the buffer held. Resize has to come last: Allocate leaves the size at 0, and
// copying through Data() does not change it.
void Put(ByteBuffer& b, const std::string& s) {
    b.Allocate(s.size());
    std::memcpy(b.Data(), s.data(), s.size());
    b.Resize(s.size());
}

TEST(ByteBufferTest, GrowKeepsContentAndCopiesAreDeep) {
    ByteBuffer b;
    EXPECT_EQ(nullptr, b.Data());
    EXPECT_EQ(nullptr, b.End());
    EXPECT_EQ(0u, b.FreeSpace());
    Put(b, "abc");
    EXPECT_EQ("abc", Bytes(b));
    // The block is exactly as large as asked for: 3 bytes requested, 3 used, none spare.
    EXPECT_EQ(0u, b.FreeSpace());

    // Reserve returns the end of the content, not the start of the block, and may move the block,
    // so Data() is fetched afresh in the check. The size stays 3 until Resize(8) counts the five
    // copied bytes.
    void* end = b.Reserve(5);
    EXPECT_EQ(static_cast<char*>(b.Data()) + 3, end);
    EXPECT_EQ(5u, b.FreeSpace());
    std::memcpy(end, "defgh", 5);
    EXPECT_EQ(8u, b.Resize(8));
    EXPECT_EQ("abcdefgh", Bytes(b));
    // Shrinking keeps the block: 8 bytes of capacity less 2 in use leaves 6 free.
    EXPECT_EQ(2u, b.Resize(2));
    EXPECT_EQ(6u, b.FreeSpace());

    ByteBuffer copy(b);
    EXPECT_NE(copy.Data(), b.Data());
    EXPECT_EQ("ab", Bytes(copy));
    ByteBuffer assigned;
    assigned = b;
    // The alias avoids the warning some compilers give for a literal b = b.
    ByteBuffer& self = b;
    b = self;  // self-assignment keeps the content
    EXPECT_EQ("ab", Bytes(b));
    b.Assign(b);
    EXPECT_EQ("ab", Bytes(b));
    EXPECT_EQ("ab", Bytes(assigned));

    ByteBuffer moved(std::move(copy));
    EXPECT_EQ("ab", Bytes(moved));
    // Looking at the moved-from object is deliberate: a move must leave it empty, with no pointer
    // to the block that now belongs to the new buffer.
    EXPECT_EQ(nullptr, copy.Data());
    EXPECT_EQ(0u, copy.Size());

    // Allocate keeps a block that is big enough and empties the buffer.
    void* before = b.Data();
    EXPECT_EQ(before, b.Allocate(4));
    EXPECT_EQ(0u, b.Size());
    b.Free();
    EXPECT_EQ(nullptr, b.Data());
    EXPECT_EQ(0u, b.FreeSpace());
}

TEST(ByteBufferTest, AttachedBlocksAreNotFreedAndGrowthOwnsItsBlock) {
    char outside[8] = "1234567";
    {
        ByteBuffer b;
        // The arguments are block, capacity, used size and ownership. False matters here because
        // the array is on the stack and must never reach free().
        b.Attach(outside, sizeof(outside), 3, false);
        EXPECT_EQ("123", Bytes(b));
        b.Attach(outside, sizeof(outside), 4, false);  // the same block again: nothing freed
        EXPECT_EQ("1234", Bytes(b));
        // Growing past a block it does not own gives the buffer a block of its own (freed by it: no leak).
        b.Reserve(sizeof(outside));
        // With 4 of 8 bytes used, reserving 8 more needs 12, so the content has to be copied to a
        // new block.
        EXPECT_NE(static_cast<void*>(outside), b.Data());
        EXPECT_EQ("1234", Bytes(b));
        b.Free();
    }
    // Checked after the scope has ended, so the buffer's destructor has run too and must have left
    // the array alone.
    EXPECT_STREQ("1234567", outside);

    ByteBuffer owner;
    void* block = std::malloc(4);
    std::memcpy(block, "wxyz", 4);
    owner.Attach(block, 4, 4, true);
    // Releasing the old block before comparing pointers would leave the buffer with a dangling
    // one, and its destructor would free it a second time.
    owner.Attach(block, 4, 2, true);  // re-attaching its own block must not free it
    EXPECT_EQ("wx", Bytes(owner));
}

class WholeFile : public FsTestDir {
protected:
    void TearDown() override {
        // The piece size is not part of the fixture object and would carry over into later tests.
        // Resetting it here also covers a test body cut short by a fatal assertion.
        fs::detail::SetWholeFileChunkSize(0);
        FsTestDir::TearDown();
    }
};

TEST_F(WholeFile, WriteOverwriteAndAppend) {
    const std::wstring p = Path("w");
    EXPECT_TRUE(fs::WriteToFile(p.c_str(), "first", 5).IsOk());
    EXPECT_EQ("first", Content("w"));
    // False as the fourth argument appends; leaving it out overwrites.
    EXPECT_TRUE(fs::WriteToFile(p.c_str(), "+more", 5, false, false).IsOk());
    EXPECT_EQ("first+more", Content("w"));
    // Zero bytes with overwrite empties the file.
    EXPECT_TRUE(fs::WriteToFile(p.c_str(), nullptr, 0).IsOk());
    EXPECT_EQ("", Content("w"));
    // Appending to a missing file creates it.
    EXPECT_TRUE(fs::WriteToFile(Path("new").c_str(), "x", 1, false, true).IsOk());
    EXPECT_EQ("x", Content("new"));
}

TEST_F(WholeFile, ReadIntoStringsWideTextAndBuffers) {
    MakeFile("empty", "");
    // The old value makes a read that succeeds without touching its output fail the test.
    std::string bytes = "junk";
    EXPECT_TRUE(fs::ReadWholeFile(Path("empty").c_str(), bytes).IsOk());
    EXPECT_EQ("", bytes);

    // The explicit length of 5 (a, NUL, b and the two bytes of U+00E9) is needed, since a plain
    // literal would stop after the "a".
    const std::string content("a\0b\xC3\xA9", 5);
    MakeFile("c", content);
    EXPECT_TRUE(fs::ReadWholeFile(PathA("c").c_str(), bytes).IsOk());
    EXPECT_EQ(content, bytes);
    EXPECT_TRUE(fs::ReadTextFile(Path("c").c_str(), bytes).IsOk());
    EXPECT_EQ(content, bytes);

    // The byte order mark is not stripped: its three bytes come back as the single character
    // U+FEFF.
    MakeFile("bom", "\xEF\xBB\xBFhi");
    std::wstring text;
    EXPECT_TRUE(fs::ReadWholeFile(Path("bom").c_str(), text).IsOk());
    EXPECT_EQ(std::wstring(L"\uFEFFhi"), text);
    // Neither byte can occur in UTF-8. The read still reports success with empty text, so a caller
    // cannot tell this from an empty file.
    MakeFile("bad", "\xFF\xFE");
    text = L"junk";
    EXPECT_TRUE(fs::ReadWholeFile(PathA("bad").c_str(), text).IsOk());
    EXPECT_EQ(L"", text);

    ByteBuffer buffer;
    // These 16 bytes are longer than the 5-byte file, so a stale size or tail would show.
    Put(buffer, "previous content");
    EXPECT_TRUE(fs::ReadWholeFile(Path("c").c_str(), buffer).IsOk());
    EXPECT_EQ(content, Bytes(buffer));
    EXPECT_TRUE(fs::ReadWholeFile(Path("empty").c_str(), buffer).IsOk());
    EXPECT_EQ(0u, buffer.Size());
}

TEST_F(WholeFile, ErrorRecordsNameTheFile) {
    const std::wstring missing = Path("missing");
    std::string bytes;
    ErrInfo err = fs::ReadWholeFile(missing.c_str(), bytes);
    ASSERT_FALSE(err.IsOk());
    err.SetChecked();
    EXPECT_EQ(1u, err.GetErrType());
    EXPECT_TRUE(os::IsErrorNotFound(err.GetErrCode()));
    // Holds only while no other file system call comes between the failed read and this line.
    EXPECT_EQ(err.GetErrCode(), TheFS()->GetLastError());
    EXPECT_EQ(L"open error: file \"" + missing + L"\"", err.GetErrStr());
    EXPECT_STREQ("fs::ReadWholeFile", err.GetMethod());

    std::wstring text = L"junk";
    // A failed open also clears the output, so old text cannot pass for file content.
    ErrInfo wide = fs::ReadWholeFile(PathA("missing").c_str(), text);
    wide.SetChecked();
    EXPECT_FALSE(wide.IsOk());
    EXPECT_EQ(L"", text);

    ByteBuffer buffer;
    ErrInfo buf = fs::ReadWholeFile(missing.c_str(), buffer);
    buf.SetChecked();
    EXPECT_EQ(L"open error: file \"" + missing + L"\"", buf.GetErrStr());

    // Writing into a folder fails at the open with the system's code.
    ErrInfo dir = fs::WriteToFile(Dir().c_str(), "x", 1);
    dir.SetChecked();
    EXPECT_EQ(1u, dir.GetErrType());
    // Only non-zero is required, because systems report different codes for opening a folder to
    // write.
    EXPECT_NE(0u, dir.GetErrCode());
    EXPECT_EQ(L"open error: file \"" + Dir() + L"\"", dir.GetErrStr());
    EXPECT_STREQ("fs::WriteToFile", dir.GetMethod());
}

TEST_F(WholeFile, ReadAndWriteExcludeEachOther) {
    MakeFile("shared", "keep me");
    {
        fs::FilePtr reader(TheFS()->Open(Path("shared").c_str(), fs::OpenMode::ReadExisting, 0));
        ASSERT_TRUE(reader);
        // Two reads may overlap.
        std::string bytes;
        EXPECT_TRUE(fs::ReadWholeFile(Path("shared").c_str(), bytes).IsOk());
        ErrInfo err = fs::WriteTextFile(Path("shared").c_str(), "lost");
        err.SetChecked();
        EXPECT_TRUE(os::IsErrorSharingViolation(err.GetErrCode()));
        // The refusal must come before any truncation, or the content would be lost despite the
        // error.
        EXPECT_EQ("keep me", Content("shared"));
    }
    // The reader was closed with its scope above; still open, it would conflict with this writer.
    fs::FilePtr writer(TheFS()->Open(Path("shared").c_str(), fs::OpenMode::Append, 0));
    ASSERT_TRUE(writer);
    std::string bytes;
    ErrInfo err = fs::ReadWholeFile(Path("shared").c_str(), bytes);
    err.SetChecked();
    EXPECT_TRUE(os::IsErrorSharingViolation(err.GetErrCode()));
}

TEST_F(WholeFile, WriteTextFileForms) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to a plain function pointer. The path arrives as UTF-8,
        // and the cases that need a wide path convert it themselves.
        ErrInfo (*write)(const std::string& path);
        std::string expected;
    };
    // In the third case U+00E9 takes two bytes and U+1F600 four. Where wchar_t has 16 bits, the
    // latter is a surrogate pair that must be joined into one sequence.
    const Case cases[] = {
        {"narrow c-string stops at NUL", [](const std::string& p) { return fs::WriteTextFile(p.c_str(), "ab\0cd"); },
         "ab"},
        {"narrow string keeps NUL",
         [](const std::string& p) { return fs::WriteTextFile(Utf8ToWide(p).c_str(), std::string("ab\0cd", 5)); },
         std::string("ab\0cd", 5)},
        {"wide c-string as UTF-8",
         [](const std::string& p) { return fs::WriteTextFile(p.c_str(), L"\u00E9\U0001F600"); },
         "\xC3\xA9\xF0\x9F\x98\x80"},
        {"wide string as UTF-8",
         [](const std::string& p) { return fs::WriteTextFile(Utf8ToWide(p).c_str(), std::wstring(L"z\u00E9")); },
         "z\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one file, so each must replace the last result completely: the final one
        // goes from 6 bytes down to 3.
        EXPECT_TRUE(c.write(PathA("t")).IsOk());
        EXPECT_EQ(c.expected, Content("t"));
    }
}

TEST_F(WholeFile, LargeBlocksMoveInPieces) {
    // A 3-byte piece stands in for the 1 GiB piece that keeps 4 GiB blocks whole.
    fs::detail::SetWholeFileChunkSize(3);
    std::string data;
    // 1000 bytes make 333 full pieces and one of a single byte. The pattern repeats every 26
    // bytes, which is no multiple of 3, so a piece that is repeated or misplaced by one step
    // changes the data.
    for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
    EXPECT_TRUE(fs::WriteToFile(Path("big").c_str(), data.data(), data.size()).IsOk());
    EXPECT_EQ(data, Content("big"));
    // Four bytes are split 3 + 1, and both pieces must land at the end of the file in order.
    EXPECT_TRUE(fs::WriteToFile(Path("big").c_str(), "tail", 4, false, false).IsOk());
    std::string bytes;
    EXPECT_TRUE(fs::ReadWholeFile(Path("big").c_str(), bytes).IsOk());
    EXPECT_EQ(data + "tail", bytes);
    ByteBuffer buffer;
    EXPECT_TRUE(fs::ReadWholeFile(Path("big").c_str(), buffer).IsOk());
    EXPECT_EQ(data + "tail", Bytes(buffer));
}

}  // namespace
