// Tests of open files through the file-system object: the open-mode table, reads, writes and seeks,
// sharing between opens in one process, whole-file locks, file times and the file-system operations on
// paths (delete, copy, move, directories, attributes).
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "FsTestDir.h"
#include "platform/SysError.h"

namespace {

using fs::OpenMode;
using fstest::FsTestDir;
using fstest::TheFS;

class FsFile : public FsTestDir {};

#if defined(_WIN32)
// Windows keeps the attributes as set; Wine reports every plain file as marked for archiving.
constexpr bool kArchiveAlwaysPossible = true;
#else
constexpr bool kArchiveAlwaysPossible = false;
#endif

unsigned WithoutArchive(unsigned attributes) {
    return kArchiveAlwaysPossible ? attributes & ~plat::kAttrArchive : attributes;
}

struct OpenCase {
    const char* what;
    unsigned mode;
    bool exists;                // the file holds "data" before the open
    bool opens;                 // Open returns a file
    const char* after;          // the file's content afterwards; null when it must not exist
    bool alreadyExists;         // the file's own last error is "already exists"
    bool (*fsError)(unsigned);  // the file system's last error after a failed open
};

bool NotFound(unsigned c) {
    return os::IsErrorNotFound(c);
}
bool Exists(unsigned c) {
    return os::IsErrorAlreadyExists(c);
}

const OpenCase kOpenCases[] = {
    {"read existing", 0x1, true, true, "data", false, nullptr},
    {"read missing", 0x1, false, false, nullptr, false, NotFound},
    {"read ignores empty bit", 0x1 | 0x4, true, true, "data", false, nullptr},
    {"read ignores create-new bit", 0x1 | 0x10, false, false, nullptr, false, NotFound},
    {"rewrite existing", 0x6, true, true, "", true, nullptr},
    {"rewrite missing", 0x6, false, true, "", false, nullptr},
    {"open-or-create existing", 0x2, true, true, "data", true, nullptr},
    {"open-or-create missing", 0x2, false, true, "", false, nullptr},
    {"read-write open-or-create", 0x3, true, true, "data", true, nullptr},
    {"create-new existing", 0x12, true, false, "data", false, Exists},
    {"create-new missing", 0x12, false, true, "", false, nullptr},
    {"create-new with empty bit", 0x16, true, false, "data", false, Exists},
    {"must-exist missing", 0xA, false, false, nullptr, false, NotFound},
    {"must-exist existing", 0xA, true, true, "data", false, nullptr},
    {"truncate existing", 0xE, true, true, "", false, nullptr},
    {"truncate missing", 0xE, false, false, nullptr, false, NotFound},
    {"must-exist beats create-new", 0x1A, true, true, "data", false, nullptr},
};

TEST_F(FsFile, OpenModeTable) {
    for (const OpenCase& c : kOpenCases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("f") + std::to_string(&c - kOpenCases);
        if (c.exists) MakeFile(name, "data");
        fs::FilePtr file(TheFS()->Open(Path(name).c_str(), c.mode, 0));
        ASSERT_EQ(c.opens, static_cast<bool>(file));
        if (file) {
            EXPECT_EQ(c.alreadyExists, os::IsErrorAlreadyExists(file->GetLastError()));
            if (!c.alreadyExists) {
                EXPECT_EQ(0u, file->GetLastError());
            }
            EXPECT_EQ(0u, TheFS()->GetLastError());
        } else {
            EXPECT_TRUE(c.fsError(TheFS()->GetLastError())) << TheFS()->GetLastError();
        }
        file.Reset();
        if (c.after == nullptr)
            EXPECT_FALSE(Exists(name));
        else
            EXPECT_EQ(c.after, Content(name));
    }
}

TEST_F(FsFile, ModeZeroKeepsLastErrorAndNarrowPathsWork) {
    EXPECT_EQ(nullptr, TheFS()->Open(Path("missing").c_str(), 1, 0));
    const unsigned code = TheFS()->GetLastError();
    EXPECT_TRUE(os::IsErrorNotFound(code));
    MakeFile("x", "abc");
    EXPECT_EQ(nullptr, TheFS()->Open(Path("x").c_str(), 0x4, 0));
    EXPECT_EQ(nullptr, TheFS()->Open(PathA("x").c_str(), 0, 0));
    EXPECT_EQ(code, TheFS()->GetLastError());
    EXPECT_EQ("abc", Content("x"));

    fs::FilePtr narrow(TheFS()->Open(PathA("x").c_str(), 1, 0));
    EXPECT_TRUE(narrow);
    // A narrow path that is not UTF-8 becomes empty and fails in the system call.
    EXPECT_EQ(nullptr, TheFS()->Open("\xC0\xAF", 1, 0));
    EXPECT_NE(0u, TheFS()->GetLastError());
}

TEST_F(FsFile, DirectoriesAreNotFiles) {
    for (unsigned mode : {0x1u, 0x2u, 0x6u}) {
        EXPECT_EQ(nullptr, TheFS()->Open(Dir().c_str(), mode, 0)) << mode;
        EXPECT_NE(0u, TheFS()->GetLastError());
    }
}

TEST_F(FsFile, ReadWriteSeekAndSize) {
    fs::FilePtr f(TheFS()->Open(Path("rw").c_str(), OpenMode::ReadWrite | OpenMode::Empty, 0));
    ASSERT_TRUE(f);
    unsigned done = 99;
    ASSERT_TRUE(f->Write("hello world", 11, &done));
    EXPECT_EQ(11u, done);
    uint64_t pos = 0, size = 0;
    EXPECT_TRUE(f->Tell(&pos));
    EXPECT_EQ(11u, pos);
    EXPECT_TRUE(f->GetSize(&size));
    EXPECT_EQ(11u, size);

    // ReadAt with restore leaves the position where it was.
    char buf[16] = {};
    ASSERT_TRUE(f->ReadAt(6, buf, 5, &done, true));
    EXPECT_EQ(5u, done);
    EXPECT_EQ(std::string("world"), std::string(buf, 5));
    EXPECT_TRUE(f->Tell(&pos));
    EXPECT_EQ(11u, pos);
    // Without restore the position follows the read.
    ASSERT_TRUE(f->ReadAt(0, buf, 5, &done, false));
    EXPECT_TRUE(f->Tell(&pos));
    EXPECT_EQ(5u, pos);
    ASSERT_TRUE(f->WriteAt(0, "J", 1, &done, true));
    EXPECT_TRUE(f->Tell(&pos));
    EXPECT_EQ(5u, pos);

    // A read past the end delivers what is there and succeeds.
    ASSERT_TRUE(f->Seek(-3, fs::SeekMethod::End, &pos));
    EXPECT_EQ(8u, pos);
    ASSERT_TRUE(f->Read(buf, 10, &done));
    EXPECT_EQ(3u, done);
    EXPECT_EQ(std::string("rld"), std::string(buf, 3));

    // SetEndOfFile cuts at the position.
    ASSERT_TRUE(f->Seek(5, fs::SeekMethod::Begin));
    ASSERT_TRUE(f->SetEndOfFile());
    EXPECT_TRUE(f->GetSize(&size));
    EXPECT_EQ(5u, size);
    EXPECT_TRUE(f->Flush());
    EXPECT_EQ(0u, f->GetLastError());

    // A seek before the start fails; the new position reads all ones and the error is kept.
    pos = 0;
    EXPECT_FALSE(f->Seek(-1, fs::SeekMethod::Begin, &pos));
    EXPECT_EQ(UINT64_MAX, pos);
    EXPECT_NE(0u, f->GetLastError());
    EXPECT_FALSE(f->Seek(0, 7));
    f.Reset();
    EXPECT_EQ("Jello", Content("rw"));
}

TEST_F(FsFile, ClosedFileFailsAndTimesStayUntouched) {
    MakeFile("t", "x");
    fs::FilePtr f(TheFS()->Open(Path("t").c_str(), OpenMode::ReadExisting, 0));
    ASSERT_TRUE(f);
    TimeSpec now{};
    ASSERT_TRUE(GetCurrentTimeSpec(now));
    const uint64_t write = f->GetWriteFileTime();
    EXPECT_NEAR(static_cast<double>(TimeSpecToFileTime(now)), static_cast<double>(write), 600e7);
    EXPECT_EQ(FileTimeToTimeSpec(write).sec, f->GetWriteTime().sec);
    TimeSpec c{}, a{}, w{};
    ASSERT_TRUE(f->GetTimes(&c, &a, &w));
    EXPECT_EQ(FileTimeToTimeSpec(write).sec, w.sec);
    EXPECT_NE(0, c.sec);

    f->Close();
    EXPECT_EQ(0u, f->GetLastError());
    f->Close();  // a second close does nothing
    char buf[4];
    unsigned done = 7;
    EXPECT_FALSE(f->Read(buf, 1, &done));
    EXPECT_EQ(0u, done);
    EXPECT_NE(0u, f->GetLastError());
    EXPECT_EQ(0u, f->GetWriteFileTime());
    EXPECT_EQ(FileTimeToTimeSpec(0).sec, f->GetWriteTime().sec);
    uint64_t cc = 5, aa = 6, ww = 7;
    EXPECT_FALSE(f->GetFileTimes(&cc, &aa, &ww));
    EXPECT_EQ(5u, cc);
    EXPECT_EQ(6u, aa);
    EXPECT_EQ(7u, ww);
}

struct ShareCase {
    unsigned first;
    unsigned second;
    bool secondOpens;
};

// The sharing bits: none shares reading, 0x100 reading and writing, 0x200 nothing, 0x300 writing.
const ShareCase kShareCases[] = {
    {0x1, 0x1, true},          // two readers sharing reading
    {0x1, 0x2, false},         // a writer while a reader shares only reading
    {0x2, 0x1, false},         // a reader that denies writing while a writer is open
    {0x2, 0x1 | 0x100, true},  // a reader that shares writing, with a writer that shares reading
    {0x1 | 0x100, 0x2 | 0x100, true},
    {0x3 | 0x100, 0x3 | 0x100, true},
    {0x1 | 0x200, 0x1, false},  // the first shares nothing
    {0x1, 0x1 | 0x200, false},  // the second denies the first's reading
    {0x2 | 0x300, 0x2 | 0x300, true},
    {0x2 | 0x300, 0x1 | 0x300, false},  // reading is not shared
    {0x2 | 0x100, 0x6 | 0x100, true},
};

TEST_F(FsFile, SharingWithinOneProcess) {
    for (const ShareCase& c : kShareCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first << " then " << c.second);
        MakeFile("s", "keep");
        fs::FilePtr first(TheFS()->Open(Path("s").c_str(), c.first, 0));
        ASSERT_TRUE(first);
        fs::FilePtr second(TheFS()->Open(Path("s").c_str(), c.second, 0));
        EXPECT_EQ(c.secondOpens, static_cast<bool>(second));
        if (!second) {
            EXPECT_TRUE(os::IsErrorSharingViolation(TheFS()->GetLastError()));
        }
        second.Reset();
        first.Reset();
        // Once the first is closed, the second open is granted.
        fs::FilePtr again(TheFS()->Open(Path("s").c_str(), c.second, 0));
        EXPECT_TRUE(again);
    }
}

TEST_F(FsFile, RefusedOpenDoesNotEmptyTheFile) {
    MakeFile("keep", "precious");
    fs::FilePtr reader(TheFS()->Open(Path("keep").c_str(), OpenMode::ReadExisting, 0));
    ASSERT_TRUE(reader);
    for (unsigned mode : {0x6u, 0xEu, 0x6u | 0x100u}) {
        EXPECT_EQ(nullptr, TheFS()->Open(Path("keep").c_str(), mode, 0)) << mode;
        EXPECT_TRUE(os::IsErrorSharingViolation(TheFS()->GetLastError()));
        EXPECT_EQ("precious", Content("keep"));
    }
}

// An open that shares deletion lets the file be moved away under it and still reads it. On Windows an
// open without that sharing refuses the move; elsewhere an open file can always be moved.
TEST_F(FsFile, AnOpenThatSharesDeletionLetsTheFileBeMovedAway) {
#if defined(_WIN32)
    constexpr bool kMovableWithoutSharing = false;
#else
    constexpr bool kMovableWithoutSharing = true;
#endif
    for (const bool sharesDeletion : {true, false}) {
        SCOPED_TRACE(sharesDeletion ? "shares deletion" : "does not share deletion");
        MakeFile("open", "data");
        const unsigned mode =
            OpenMode::ReadExisting | OpenMode::ShareReadWrite | (sharesDeletion ? OpenMode::ShareDelete : 0);
        fs::FilePtr reader(TheFS()->Open(Path("open").c_str(), mode, 0));
        ASSERT_TRUE(reader);
        const bool movable = sharesDeletion || kMovableWithoutSharing;
        EXPECT_EQ(movable, TheFS()->MoveFile(Path("open").c_str(), Path("moved").c_str(), 0));
        if (!movable) {
            EXPECT_TRUE(os::IsErrorSharingViolation(TheFS()->GetLastError()));
        }
        char text[8] = {};
        unsigned done = 0;
        EXPECT_TRUE(reader->Read(text, sizeof text, &done));
        EXPECT_EQ("data", std::string(text, done));
        reader.Reset();
        EXPECT_EQ(movable ? "data" : "", Content("moved"));
        (void)TheFS()->DeleteFile(Path("open").c_str());
        (void)TheFS()->DeleteFile(Path("moved").c_str());
    }
}

TEST_F(FsFile, WholeFileLocksPerOpen) {
    MakeFile("l", "data");
    const unsigned mode = OpenMode::ReadWrite | OpenMode::ShareReadWrite;
    fs::FilePtr a(TheFS()->Open(Path("l").c_str(), mode, 0));
    fs::FilePtr b(TheFS()->Open(Path("l").c_str(), mode, 0));
    ASSERT_TRUE(a && b);

    // Shared locks coexist; an exclusive one excludes them, even within one process.
    EXPECT_TRUE(a->TryLock(false));
    EXPECT_TRUE(b->TryLock(false));
    EXPECT_FALSE(b->TryLock(true));
    EXPECT_TRUE(os::IsErrorLockViolation(b->GetLastError()));
    EXPECT_TRUE(b->Unlock());
    EXPECT_TRUE(a->Unlock());
    EXPECT_TRUE(a->Lock(true));
    EXPECT_FALSE(b->TryLock(false));
    EXPECT_TRUE(os::IsErrorLockViolation(b->GetLastError()));

    // A waiting lock is granted once the holder lets go.
    std::atomic<bool> granted{false};
    std::thread waiter([&] { granted = b->Lock(true); });
    EXPECT_TRUE(a->Unlock());
    waiter.join();
    EXPECT_TRUE(granted);
    EXPECT_FALSE(a->TryLock(false));

    // Closing the holder releases its lock; the lock never stands in the way of opening the file.
    fs::FilePtr c(TheFS()->Open(Path("l").c_str(), OpenMode::Read | OpenMode::ShareReadWrite, 0));
    EXPECT_TRUE(c);
    b.Reset();
    EXPECT_TRUE(a->TryLock(true));
}

TEST_F(FsFile, DeleteCopyAndMove) {
    MakeFile("src", "content");
    MakeFile("other", "old");
    const std::wstring src = Path("src"), other = Path("other"), dst = Path("dst");

    EXPECT_FALSE(TheFS()->CopyFile(src.c_str(), other.c_str(), true));
    EXPECT_TRUE(os::IsErrorAlreadyExists(TheFS()->GetLastError()));
    EXPECT_EQ("old", Content("other"));
    EXPECT_TRUE(TheFS()->CopyFile(src.c_str(), other.c_str(), false));
    EXPECT_EQ(0u, TheFS()->GetLastError());
    EXPECT_EQ("content", Content("other"));
    // Copying a file onto itself is refused and keeps it whole.
    EXPECT_FALSE(TheFS()->CopyFile(src.c_str(), src.c_str(), false));
    EXPECT_EQ("content", Content("src"));

    EXPECT_FALSE(TheFS()->MoveFile(src.c_str(), other.c_str(), 0));
    EXPECT_TRUE(os::IsErrorAlreadyExists(TheFS()->GetLastError()));
    EXPECT_TRUE(TheFS()->MoveFile(src.c_str(), dst.c_str(), 0));
    EXPECT_FALSE(Exists("src"));
    MakeFile("next", "newer");
    EXPECT_TRUE(TheFS()->MoveFile(PathA("next").c_str(), PathA("dst").c_str(), fs::MoveFlags::ReplaceExisting));
    EXPECT_EQ("newer", Content("dst"));
    // A move at the next restart is the system's answer: Windows grants it to an administrator and
    // refuses it to others; Linux has no such move. Nothing moves now either way.
    const bool delayed = TheFS()->MoveFile(dst.c_str(), Path("x").c_str(), fs::MoveFlags::DelayUntilReboot);
    const unsigned delayedError = TheFS()->GetLastError();
#if defined(_WIN32)
    if (delayed) {
        EXPECT_EQ(0u, delayedError);
    } else {
        EXPECT_TRUE(os::IsErrorAccessDenied(delayedError)) << delayedError;
    }
#else
    EXPECT_FALSE(delayed);
    EXPECT_EQ(os::ErrorNotSupported, delayedError);
#endif
    EXPECT_EQ("newer", Content("dst"));
    EXPECT_FALSE(Exists("x"));

    EXPECT_TRUE(TheFS()->DeleteFile(dst.c_str()));
    EXPECT_FALSE(TheFS()->DeleteFile(dst.c_str()));
    EXPECT_TRUE(os::IsErrorNotFound(TheFS()->GetLastError()));
    EXPECT_TRUE(TheFS()->DeleteFile(PathA("other").c_str()));
}

TEST_F(FsFile, MoveAcrossFileSystemsCopiesAndReplaces) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs a second file system at a known place; a Windows machine has none to rely on";
#else
    // Needs a second file system for temporary files; /dev/shm usually is one.
    struct stat here {
    }, there{};
    if (stat(dir_.c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev ||
        access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable file system";
    const std::string remote = "/dev/shm/subm-fs-move-" + std::to_string(getpid());
    MakeFile("m", "moved");
    {
        std::ofstream out(remote, std::ios::binary);
        out << "replace me";
    }
    const std::wstring target = Utf8ToWide(remote);
    EXPECT_FALSE(TheFS()->MoveFile(Path("m").c_str(), target.c_str(), fs::MoveFlags::ReplaceExisting));
    EXPECT_TRUE(TheFS()->MoveFile(Path("m").c_str(), target.c_str(),
                                  fs::MoveFlags::CopyAllowed | fs::MoveFlags::ReplaceExisting));
    EXPECT_FALSE(Exists("m"));
    std::ifstream in(remote, std::ios::binary);
    EXPECT_EQ("moved", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    std::remove(remote.c_str());
#endif
}

TEST_F(FsFile, DirectoriesAndAttributes) {
    const std::wstring sub = Path("sub");
    EXPECT_TRUE(TheFS()->CreateDirectory(sub.c_str()));
    EXPECT_FALSE(TheFS()->CreateDirectory(PathA("sub").c_str()));
    EXPECT_TRUE(os::IsErrorAlreadyExists(TheFS()->GetLastError()));
    EXPECT_FALSE(TheFS()->CreateDirectory(Path("a/b").c_str()));  // one level only
    EXPECT_TRUE(os::IsErrorNotFound(TheFS()->GetLastError()));

    EXPECT_NE(0u, TheFS()->GetFileAttributes(sub.c_str()) & 0x10u);
    MakeFile("sub/f", "x");
    EXPECT_FALSE(TheFS()->RemoveDirectory(sub.c_str()));
#if defined(_WIN32)
    // The system's own bits: a new file is marked for archiving or normal, never a directory or read-only.
    const unsigned fresh = TheFS()->GetFileAttributes(PathA("sub/f").c_str());
    EXPECT_TRUE(fresh == plat::kAttrArchive || fresh == plat::kAttrNormal) << std::hex << fresh;
#else
    EXPECT_EQ(0x80u, TheFS()->GetFileAttributes(PathA("sub/f").c_str()));
#endif

    // Read-only: reported, and writing is refused (unless the process bypasses permissions).
    EXPECT_TRUE(TheFS()->SetFileAttributes(Path("sub/f").c_str(), plat::kAttrReadOnly));
    EXPECT_EQ(plat::kAttrReadOnly, WithoutArchive(TheFS()->GetFileAttributes(Path("sub/f").c_str())));
#if defined(_WIN32)
    // Under Wine run by root the read-only attribute is a permission that root passes.
    const bool bypassesPermissions = std::ofstream(dir_ / "sub" / "f", std::ios::app).is_open();
#else
    const bool bypassesPermissions = geteuid() == 0;
#endif
    if (!bypassesPermissions) {
        EXPECT_EQ(nullptr, TheFS()->Open(Path("sub/f").c_str(), OpenMode::Append, 0));
        EXPECT_TRUE(os::IsErrorAccessDenied(TheFS()->GetLastError()));
    }
    EXPECT_TRUE(TheFS()->SetFileAttributes(PathA("sub/f").c_str(), 0));
    const unsigned cleared = TheFS()->GetFileAttributes(Path("sub/f").c_str());
    EXPECT_TRUE(cleared == plat::kAttrNormal || (kArchiveAlwaysPossible && cleared == plat::kAttrArchive)) << cleared;

    EXPECT_TRUE(TheFS()->DeleteFile(Path("sub/f").c_str()));
    EXPECT_TRUE(TheFS()->RemoveDirectory(PathA("sub").c_str()));
    EXPECT_EQ(0xFFFFFFFFu, TheFS()->GetFileAttributes(sub.c_str()));
    EXPECT_TRUE(os::IsErrorNotFound(TheFS()->GetLastError()));

    // A new file with the read-only attribute is written through the handle that made it.
    fs::FilePtr ro(TheFS()->Open(Path("ro").c_str(), OpenMode::Rewrite, fs::FileAttr::ReadOnly));
    ASSERT_TRUE(ro);
    EXPECT_TRUE(ro->Write("ok", 2, nullptr));
    ro.Reset();
    EXPECT_EQ("ok", Content("ro"));
    EXPECT_NE(0u, TheFS()->GetFileAttributes(Path("ro").c_str()) & plat::kAttrReadOnly);
}

// Hidden and system attributes: on Windows the system's bits pass unconverted through SetFileAttributes
// and GetFileAttributes, Open gives them to a new file, and a search converts them to their FileAttr
// bits; elsewhere they are accepted and neither stored nor reported.
TEST_F(FsFile, HiddenAndSystemAttributes) {
    const unsigned systemBits = plat::kAttrHidden | plat::kAttrSystem;
#if defined(_WIN32)
    const unsigned reported = systemBits;
#else
    const unsigned reported = plat::kAttrNormal;
#endif
    MakeFile("set", "x");
    EXPECT_TRUE(TheFS()->SetFileAttributes(Path("set").c_str(), systemBits));
    EXPECT_EQ(reported, WithoutArchive(TheFS()->GetFileAttributes(Path("set").c_str())));

    fs::FilePtr made(
        TheFS()->Open(Path("made").c_str(), OpenMode::Rewrite, fs::FileAttr::Hidden | fs::FileAttr::System));
    ASSERT_TRUE(made);
    made.Reset();
    EXPECT_EQ(reported, WithoutArchive(TheFS()->GetFileAttributes(Path("made").c_str())));

    fs::FileDescription d;
    std::unique_ptr<fs::IFileFinder> finder(TheFS()->FindFirst(Dir().c_str(), &d));
    ASSERT_TRUE(finder);
    std::map<std::wstring, unsigned> found;
    do {
        found[d.name] = d.attributes;
    } while (finder->FindNext(&d));
    finder->Close();
#if defined(_WIN32)
    const unsigned described = fs::FileAttr::Hidden | fs::FileAttr::System;
#else
    const unsigned described = 0;
#endif
    const unsigned archive = kArchiveAlwaysPossible ? fs::FileAttr::Archive : 0;
    EXPECT_EQ(described, found[L"set"] & ~archive);
    EXPECT_EQ(described, found[L"made"] & ~archive);
    EXPECT_TRUE(TheFS()->SetFileAttributes(Path("set").c_str(), 0));
    EXPECT_TRUE(TheFS()->SetFileAttributes(Path("made").c_str(), 0));
}

TEST_F(FsFile, LastErrorIsPerThread) {
    EXPECT_EQ(nullptr, TheFS()->Open(Path("missing").c_str(), 1, 0));
    std::thread other([this] {
        MakeFile("there", "x");
        fs::FilePtr f(fs::GetFS()->Open(Path("there").c_str(), 1, 0));
        EXPECT_TRUE(f);
        EXPECT_EQ(0u, fs::GetFS()->GetLastError());
    });
    other.join();
    EXPECT_TRUE(os::IsErrorNotFound(TheFS()->GetLastError()));
}

}  // namespace
