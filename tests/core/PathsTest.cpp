// Tests of the path string helpers and SplitString: the normalisation table (on Linux "/" separates and
// "\" is an ordinary character; on Windows "\" separates, "/" becomes "\", drives and UNC prefixes stay),
// trailing separators, parent and last component.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Paths.h"
#include "core/StrUtils.h"

namespace {

TEST(Paths, NormalizeTable) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    };
    const Case cases[] = {
#if defined(_WIN32)
        {L"", L""},
        {L"a/b/../c", L"a\\c"},
        {L"a\\.\\b", L"a\\b"},
        {L".\\a", L"a"},
        {L"..\\a", L"..\\a"},
        {L"a\\b\\..", L"a"},
        {L"x\\..", L""},
        {L".", L""},
        {L"a\\..\\..\\b", L"..\\b"},               // ".." never cancels past the start: the meaning is kept
        {L"C:/Temp/./x/../y/", L"C:\\Temp\\y\\"},  // a trailing separator stays
        {L"C:\\x\\..\\..\\y", L"C:\\..\\y"},       // the drive's root is kept
        {L"C:\\.", L"C:\\"},                       // the root of C:, not C:'s current folder
        {L"C:x\\..\\y", L"C:y"},
        {L"c:", L"c:"},
        {L"\\.", L"\\"},
        {L"\\a\\..", L"\\"},
        {L"\\..", L"\\.."},
        {L"/", L"\\"},
        {L"\\\\srv\\share\\.\\x\\..\\y", L"\\\\srv\\share\\y"},
        {L"//srv/share/../..", L"\\\\srv\\share\\..\\.."},  // the server and share are never cancelled
        {L"\\\\srv", L"\\\\srv"},
        {L"\\\\srv\\share", L"\\\\srv\\share"},
        {L"a\\\\b\\..\\c", L"a\\\\c"},  // the empty component stays; ".." removes b
        {L"a\\..\\\\b", L"b"},          // a relative result never starts with a separator
        {L"\\\u00E9t\u00E9\\..\\\U0001F600", L"\\\U0001F600"},
#else
        {L"", L""},
        {L"a/b/../c", L"a/c"},
        {L"a/./b", L"a/b"},
        {L"./a", L"a"},
        {L"../a", L"../a"},
        {L"a/b/..", L"a"},
        {L"x/..", L""},
        {L".", L""},
        {L"a/../../b", L"../b"},  // ".." never cancels past the start: the meaning is kept
        {L"../../a/..", L"../.."},
        {L"a/b/../../..", L".."},
        {L"C:/Temp/./x/../y/", L"C:/Temp/y/"},  // a trailing separator stays
        {L"a/.", L"a"},
        {L"a/./", L"a/"},
        {L"/.", L"/"},
        {L"/a/..", L"/"},
        {L"/..", L"/.."},
        {L"/", L"/"},
        {L"//srv/share/./x/../y", L"//srv/share/y"},
        {L"//srv", L"//srv"},
        {L"a//b/../c", L"a//c"},  // the empty component stays; ".." removes b
        {L"a//../c", L"c"},       // ".." cancels the nearest name and the empty component after it
        {L"a/..//b", L"b"},       // a relative result never starts with a separator
        {L"a\\b/..", L""},
        {L"a\\..\\b", L"a\\..\\b"},  // the backslash is an ordinary character
        {L"/\u00E9t\u00E9/../\U0001F600", L"/\U0001F600"},
#endif
    };
    for (const auto& c : cases) {
        std::wstring path = c.in;
        EXPECT_EQ(std::wstring(c.out), fs::NormalizePath(path)) << WideToUtf8(c.in);
        EXPECT_EQ(std::wstring(c.out), path) << WideToUtf8(c.in);
        std::string narrow = WideToUtf8(c.in);
        EXPECT_EQ(WideToUtf8(c.out), fs::NormalizePath(narrow)) << WideToUtf8(c.in);
    }
}

TEST(Paths, NarrowNormalizeKeepsTextThatIsNotUtf8) {
    std::string path = "dir/\xff\xfe/./x/..";
#if defined(_WIN32)
    EXPECT_EQ("dir\\\xff\xfe", fs::NormalizePath(path));
#else
    EXPECT_EQ("dir/\xff\xfe", fs::NormalizePath(path));
#endif
}

#if defined(_WIN32)
TEST(Paths, TrailingSeparators) {
    std::wstring empty;
    EXPECT_EQ(L"\\", fs::AddTrailingSeparator(empty));
    EXPECT_EQ(L"C:\\x\\", fs::AddTrailingSeparator(std::wstring(L"C:\\x")));
    EXPECT_EQ(L"C:\\x\\", fs::AddTrailingSeparator(std::wstring(L"C:\\x\\")));
    EXPECT_EQ(L"", fs::AddTrailingSeparator(std::wstring(1, L'\0')));
    EXPECT_EQ("a\\", fs::AddTrailingSeparator(std::string("a")));
    std::wstring twice = L"C:\\x\\\\";
    EXPECT_EQ(L"C:\\x\\", fs::RemoveTrailingSeparator(twice));
    EXPECT_EQ(L"a/", fs::RemoveTrailingSeparator(std::wstring(L"a/")));  // "/" only counts once normalised
}

TEST(Paths, ParentAndLastComponent) {
    struct Case {
        const wchar_t* path;
        const wchar_t* parent;
        const wchar_t* last;
    };
    const Case cases[] = {
        {L"C:\\a\\b", L"C:\\a", L"b"},
        {L"C:\\a\\b\\", L"C:\\a\\b", L"b"},
        {L"C:\\a", L"C:", L"a"},
        {L"\\a", L"", L"a"},
        {L"abc", L"", L""},
        {L"a\\", L"a", L""},
        {L"", L"", L""},
        {L"\\", L"", L""},
        {L"a/b", L"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::wstring(c.parent), fs::GetParentPath(std::wstring(c.path))) << WideToUtf8(c.path);
        EXPECT_EQ(std::wstring(c.last), fs::GetLastPathComponent(std::wstring(c.path))) << WideToUtf8(c.path);
        EXPECT_EQ(WideToUtf8(c.parent), fs::GetParentPath(WideToUtf8(c.path)));
        EXPECT_EQ(WideToUtf8(c.last), fs::GetLastPathComponent(WideToUtf8(c.path)));
    }
}
#else
TEST(Paths, TrailingSeparators) {
    std::wstring empty;
    EXPECT_EQ(L"/", fs::AddTrailingSeparator(empty));
    EXPECT_EQ(L"/", empty);  // in place
    EXPECT_EQ(L"/x/", fs::AddTrailingSeparator(std::wstring(L"/x")));
    EXPECT_EQ(L"/x/", fs::AddTrailingSeparator(std::wstring(L"/x/")));
    EXPECT_EQ(L"", fs::AddTrailingSeparator(std::wstring(1, L'\0')));
    EXPECT_EQ(L"/x/", fs::AddTrailingSeparator(std::wstring(L"/x") + L'\0'));
    const std::string constant = "a";
    EXPECT_EQ("a/", fs::AddTrailingSeparator(constant));
    EXPECT_EQ("a", constant);

    std::wstring twice = L"/x//";
    EXPECT_EQ(L"/x/", fs::RemoveTrailingSeparator(twice));
    EXPECT_EQ(L"/x/", twice);
    EXPECT_EQ(L"", fs::RemoveTrailingSeparator(std::wstring()));
    EXPECT_EQ(L"", fs::RemoveTrailingSeparator(std::wstring(L"/")));
    EXPECT_EQ(L"a", fs::RemoveTrailingSeparator(std::wstring(L"a/") + L'\0'));
    EXPECT_EQ("a", fs::RemoveTrailingSeparator(std::string("a")));
}

TEST(Paths, ParentAndLastComponent) {
    struct Case {
        const wchar_t* path;
        const wchar_t* parent;
        const wchar_t* last;
    };
    const Case cases[] = {
        {L"/a/b", L"/a", L"b"}, {L"/a/b/", L"/a/b", L"b"}, {L"C:/a", L"C:", L"a"},
        {L"/a", L"", L"a"},     {L"abc", L"", L""},        {L"a/", L"a", L""},
        {L"", L"", L""},        {L"/", L"", L""},          {L"a\\b", L"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::wstring(c.parent), fs::GetParentPath(std::wstring(c.path))) << WideToUtf8(c.path);
        EXPECT_EQ(std::wstring(c.last), fs::GetLastPathComponent(std::wstring(c.path))) << WideToUtf8(c.path);
        EXPECT_EQ(WideToUtf8(c.parent), fs::GetParentPath(WideToUtf8(c.path)));
        EXPECT_EQ(WideToUtf8(c.last), fs::GetLastPathComponent(WideToUtf8(c.path)));
    }
}
#endif

TEST(Paths, SplitString) {
    using V = std::vector<std::string>;
    EXPECT_EQ((V{"a", "", "b"}), SplitString("a,,b", ','));
    EXPECT_EQ((V{"a", "b"}), SplitString("a,b,", ','));
    EXPECT_EQ((V{"", "a"}), SplitString(",a", ','));
    EXPECT_EQ((V{""}), SplitString(",", ','));
    EXPECT_EQ((V{"a", ""}), SplitString("a,,", ','));
    EXPECT_EQ(V{}, SplitString("", ','));
    EXPECT_EQ((std::vector<std::wstring>{L"x", L"\u00E9"}), SplitString(std::wstring(L"x;\u00E9"), L';'));
}

}  // namespace
