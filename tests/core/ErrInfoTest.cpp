// Tests of error records: text forms, payload sharing, the duty to check passed from copy to copy,
// nesting, and the lines of records dropped unchecked as they reach the diagnostic outlet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/ErrInfo.h"
#include "core/OsUtils.h"
#include "core/OutletCapture.h"
#include "core/StrUtils.h"
#include "core/binary_files.h"

namespace {

using coretest::OutletCapture;

ErrInfo Make(int line = 10) {
    return ErrInfo("Test::Method", "src/Test.cpp", line);
}

std::wstring Location(int line = 10) {
    return L" Method=Test::Method File=src/Test.cpp Line=" + std::to_wstring(line);
}

TEST(ErrInfo, OkRecord) {
    OutletCapture capture;
    {
        ErrInfo ok = Make();
        EXPECT_TRUE(ok.IsOk());
        EXPECT_FALSE(ok.IsChecked());
        EXPECT_EQ(L"", ok.ToString());
        EXPECT_EQ(L"", ok.ToShortString());
        EXPECT_EQ(L"", ok.GetErrStr());
        EXPECT_EQ(0u, ok.GetErrCode());
        EXPECT_EQ(0u, ok.GetErrType());
        std::vector<std::wstring> list{L"stale"};
        EXPECT_EQ(0u, ok.GetErrStrList(list));
        EXPECT_TRUE(list.empty());
        EXPECT_TRUE(ok.Ok().IsOk());
    }
    EXPECT_EQ(0u, capture.CountContaining(L"Test::Method")) << capture.Dump();
}

// A record names its source file relative to the source tree, never by a folder of the machine that
// built it: a record made here, and one made inside the library.
TEST(ErrInfo, SourceFileIsRelativeToTheSourceTree) {
    ErrInfo here = ERRINFO("Test::Here");
    EXPECT_STREQ("tests/core/ErrInfoTest.cpp", here.GetFile());
    ByteBuffer bytes;
    ErrInfo lib = fs::ReadWholeFile(L"no-such-folder/no-such-file", bytes);
    ASSERT_FALSE(lib.IsOk());
    EXPECT_STREQ("subm_common/src/core/binary_files.cpp", lib.GetFile());
    EXPECT_NE(std::wstring::npos, lib.ToString().find(L" File=subm_common/src/core/binary_files.cpp Line="))
        << lib.ToString();
}

TEST(ErrInfo, TextForms) {
    const std::wstring sys5 = os::GetErrorText(os::ErrorAccessDenied);
    const unsigned c = os::ErrorAccessDenied;
    const std::wstring cHex = Format(L"%u/%Xh", c, c);
    struct Case {
        const char* name;
        ErrInfo err;
        std::wstring shortForm;
    };
    std::vector<Case> cases;
    cases.push_back({"system", Make().SetSysErr(c, L"open failed"),
                     L" ErrType=1 ErrCode=" + cHex + L" (" + sys5 + L") ErrStr=open failed"});
    cases.push_back(
        {"system without text", Make().SetSysErr(c, ""), L" ErrType=1 ErrCode=" + cHex + L" (" + sys5 + L")"});
    // A code the system has no message for is named in the parentheses.
    cases.push_back({"unknown system code", Make().SetSysErr(0x20000001u, L"x"),
                     L" ErrType=1 ErrCode=536870913/20000001h (error 536870913) ErrStr=x"});
    cases.push_back({"text", Make().SetErrStr("UDP socket: Invalid socket"), L" ErrStr=UDP socket: Invalid socket"});
    cases.push_back({"empty text", Make().SetErrStr(L""), L""});
    cases.push_back(
        {"type 2", Make().SetType2Err(10035, std::string("t2")), L" ErrType=2 ErrCode=10035/2733h ErrStr=t2"});
    cases.push_back({"type 6", Make().SetType6Err(0, std::wstring(L"t6")), L" ErrType=6 ErrCode=0/0h ErrStr=t6"});
    cases.push_back({"text keeps the code", Make().SetSysErr(5, L"a").SetErrStr(L"b"), L" ErrStr=b"});
    cases.push_back({"untyped payload", Make(), L" ErrType=0 ErrCode=0/0h"});
    cases.back().err.GetErrData();
    for (auto& k : cases) {
        EXPECT_EQ(k.shortForm, k.err.ToShortString()) << k.name;
        EXPECT_EQ(k.shortForm + Location(), k.err.ToString()) << k.name;
        k.err.SetChecked();
    }
    EXPECT_EQ(3u, cases[7].err.GetErrType());
    EXPECT_EQ(5u, cases[7].err.GetErrCode());
}

TEST(ErrInfo, LocationBytesAreWidenedOneByOne) {
    ErrInfo err("N::\xC3\xA9", nullptr, -3);
    err.SetErrStr(L"x").SetChecked();
    EXPECT_EQ(std::wstring(L" ErrStr=x Method=N::\u00C3\u00A9 File= Line=-3"), err.ToString());
}

TEST(ErrInfo, NarrowTextsAreUtf8) {
    ErrInfo err = Make();
    err.SetErrStr("caf\xC3\xA9");
    EXPECT_EQ(L"caf\u00E9", err.GetErrStr());
    err.SetSysErr(1, "\xC3");  // not UTF-8: an empty text
    EXPECT_EQ(L"", err.GetErrStr());
    EXPECT_EQ(ErrTypeSystem, err.GetErrType());
    err.SetChecked();
}

TEST(ErrInfo, AddErrStrJoinsWithTheLogsLineBreak) {
    OutletCapture capture;
    ErrInfo err = Make();
    err.AddErrStr(L"first");
    EXPECT_EQ(ErrTypeText, err.GetErrType());
    err.AddErrStr(std::wstring(L"second"));
    EXPECT_EQ(std::wstring(L"first") + OutletCapture::kNewLine + L"second", err.GetErrStr());

    ErrInfo sys = Make();
    sys.SetSysErr(os::ErrorAccessDenied, L"");
    sys.AddErrStr(L"only");          // the text was empty: no separator
    sys.AddErrStr(sys.GetErrStr());  // its own text, appended safely
    EXPECT_EQ(ErrTypeSystem, sys.GetErrType());
    EXPECT_EQ(os::ErrorAccessDenied, sys.GetErrCode());
    EXPECT_EQ(std::wstring(L"only") + OutletCapture::kNewLine + L"only", sys.GetErrStr());
    EXPECT_NE(std::wstring::npos, sys.ToString().find(L"(" + os::GetErrorText(os::ErrorAccessDenied) + L")"));
    err.SetChecked();
    sys.SetChecked();
}

TEST(ErrInfo, SetLastSysErrTakesTheThreadsCode) {
    ErrInfo err = Make();
    plat::SetLastErrorCode(os::ErrorFileNotFound);
    err.SetLastSysErr("narrow \xC3\xA9 text");
    EXPECT_EQ(os::ErrorFileNotFound, err.GetErrCode());
    EXPECT_EQ(ErrTypeSystem, err.GetErrType());
    plat::SetLastErrorCode(os::ErrorAccessDenied);
    err.SetLastSysErr(L"wide");
    EXPECT_EQ(os::ErrorAccessDenied, err.GetErrCode());
    EXPECT_EQ(L"wide", err.GetErrStr());
    err.SetChecked();
}

TEST(ErrInfo, CopiesSharePayloadAndPassTheDuty) {
    OutletCapture capture;
    {
        ErrInfo first = Make(21);
        first.SetErrStr(L"shared-marker");
        ErrInfo second = first;
        EXPECT_TRUE(first.IsChecked());
        EXPECT_FALSE(second.IsChecked());
        second.SetErrStr(L"shared-marker changed");  // seen through every copy
        EXPECT_EQ(L"shared-marker changed", first.GetErrStr());
        ErrInfo third = Make(99);
        third = second;  // assignment also takes location and duty
        EXPECT_TRUE(second.IsChecked());
        EXPECT_EQ(21, third.GetLine());
        third = third;  // self-assignment changes nothing
        EXPECT_FALSE(third.IsChecked());
    }
    EXPECT_EQ(1u, capture.CountContaining(L"shared-marker changed")) << capture.Dump();
    EXPECT_EQ(1u, capture.CountContaining(Location(21))) << capture.Dump();
}

TEST(ErrInfo, DroppedUncheckedErrorLogsAtLevelZero) {
    {
        OutletCapture capture(0);
        {
            ErrInfo err = Make();
            err.SetErrStr(L"unchecked-marker");
        }
        {
            ErrInfo err = Make();
            err.SetErrStr(L"checked-marker").SetChecked();
        }
        {
            ErrInfo err = Make();
            err.SetErrStr(L"reset-marker").Reset();
        }
        EXPECT_EQ(1u, capture.CountContaining(L" ErrStr=unchecked-marker" + Location())) << capture.Dump();
        EXPECT_FALSE(capture.Contains(L" ErrStr=checked-marker")) << capture.Dump();
        EXPECT_FALSE(capture.Contains(L"reset-marker")) << capture.Dump();
    }
    {
        OutletCapture capture(-1);  // level -1: even level 0 is dropped
        {
            ErrInfo err = Make();
            err.SetErrStr(L"below-level-marker");
        }
        EXPECT_FALSE(capture.Contains(L"below-level-marker")) << capture.Dump();
    }
}

TEST(ErrInfo, NestedRecords) {
    OutletCapture capture;
    ErrInfo outer = Make();
    outer.SetErrStr(L"outer");
    ErrInfo a = Make();
    a.SetErrStr(L"nested-a");
    ErrInfo b = Make();
    b.SetErrStr(L"nested-b");
    outer.GetErrData().nested.push_back(a);
    outer.GetErrData().nested.push_back(b);
    std::vector<std::wstring> list;
    EXPECT_EQ(3u, outer.GetErrStrList(list));
    EXPECT_EQ((std::vector<std::wstring>{L"outer", L"nested-a", L"nested-b"}), list);
    EXPECT_EQ(std::wstring::npos, outer.ToString().find(L"nested"));  // the text form leaves them out

    // The nested records of a payload whose every holder was checked still log when it goes away.
    ErrInfo holder = outer;
    holder.Reset();  // holder is OK and checked-through-copy; outer keeps the payload
    EXPECT_TRUE(outer.IsChecked());
    outer.Reset();  // last reference: the nested records log themselves
    EXPECT_EQ(1u, capture.CountContaining(L"ErrStr=nested-a")) << capture.Dump();
    EXPECT_EQ(1u, capture.CountContaining(L"ErrStr=nested-b")) << capture.Dump();
    EXPECT_FALSE(capture.Contains(L"ErrStr=outer")) << capture.Dump();

    // SetChecked silences the nested records at every depth.
    capture.Clear();
    {
        ErrInfo top = Make();
        top.SetErrStr(L"top");
        ErrInfo mid = Make();
        mid.SetErrStr(L"deep-mid");
        ErrInfo leaf = Make();
        leaf.SetErrStr(L"deep-leaf");
        mid.GetErrData().nested.push_back(leaf);
        top.GetErrData().nested.push_back(mid);
        top.SetChecked();
    }
    EXPECT_FALSE(capture.Contains(L"deep-")) << capture.Dump();
}

TEST(ErrInfo, Append) {
    OutletCapture capture;
    {
        // Into an OK record: it takes over the other record, location included.
        ErrInfo target = Make(1);
        ErrInfo source = Make(2);
        source.SetErrStr(L"append-source");
        target.Append(source);
        EXPECT_TRUE(source.IsChecked());
        EXPECT_EQ(L"append-source", target.GetErrStr());
        EXPECT_EQ(2, target.GetLine());
        EXPECT_TRUE(target.IsChecked());  // the flags differed, so the target was marked checked

        // Into an error: a nested copy that carries the other record's duty.
        ErrInfo more = Make(3);
        more.SetErrStr(L"append-more");
        target.Append(more);
        std::vector<std::wstring> list;
        EXPECT_EQ(2u, target.GetErrStrList(list));
        EXPECT_EQ(L"append-more", list[1]);
        EXPECT_TRUE(more.IsChecked());
    }
    // The target was already checked, so the nested copy kept the duty and logged when the payload went.
    EXPECT_FALSE(capture.Contains(L"append-source")) << capture.Dump();
    EXPECT_EQ(1u, capture.CountContaining(L"ErrStr=append-more")) << capture.Dump();
}

TEST(ErrInfo, AppendingARecordToItselfIsHarmless) {
    // Under the address sanitizer a payload cycle would show up as a leak, and SetChecked would recurse
    // without end.
    ErrInfo err = Make();
    err.SetErrStr(L"self");
    err.Append(err);
    ErrInfo copy = err;
    copy.Append(err);
    ErrInfo other = Make();
    other.SetErrStr(L"other");
    copy.Append(other);
    other.Append(copy);  // copy already holds other: no cycle either
    std::vector<std::wstring> list;
    EXPECT_EQ(2u, copy.GetErrStrList(list));
    copy.SetChecked();
    other.SetChecked();
}

TEST(ErrInfo, WithoutAnOutletLinesGoNowhereAndBreaksArePlain) {
    ASSERT_EQ(nullptr, diag::GetOutlet());  // this program has no log layer to install one
    ErrInfo err = Make();
    err.AddErrStr(L"first");
    err.AddErrStr(L"second");
    EXPECT_EQ(L"first\r\nsecond", err.GetErrStr());
    // Dropped unchecked with nowhere to write: nothing happens.
}

TEST(ErrException, Messages) {
    EXPECT_STREQ("caf\xC3\xA9", ErrException(std::wstring(L"caf\u00E9")).what());
    EXPECT_STREQ("as is \xFF", ErrException(std::string("as is \xFF")).what());
    ErrInfo err = Make();
    err.SetErrStr(L"boom");
    const ErrException fromErr(err);
    EXPECT_EQ(WideToUtf8(err.ToString()), fromErr.what());
    const ErrException copy = fromErr;
    EXPECT_STREQ(fromErr.what(), copy.what());
    try {
        throw ErrException(std::string("thrown"));
    } catch (const std::exception& e) {
        EXPECT_STREQ("thrown", e.what());
    }
    err.SetChecked();
}

}  // namespace
