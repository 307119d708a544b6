// Tests of the operating-system helpers: error codes and texts, temporary folder, module names and
// addresses, work items, and TwoWayMap.
#include <gtest/gtest.h>
#if defined(_WIN32)
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <windows.h>
#undef GetModuleFileName  // the system's macro would rename os::GetModuleFileName
#else
#include <cerrno>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "core/OsUtils.h"
#include "core/Paths.h"
#include "core/StrUtils.h"
#include "core/TwoWayMap.h"

namespace {

TEST(OsErrors, Predicates) {
    EXPECT_TRUE(os::IsErrorSuccess(os::ErrorSuccess));
    EXPECT_TRUE(os::IsErrorNotFound(os::ErrorFileNotFound));
    EXPECT_TRUE(os::IsErrorNotFound(os::ErrorPathNotFound));
    EXPECT_FALSE(os::IsErrorNotFound(os::ErrorAccessDenied));
    EXPECT_TRUE(os::IsErrorAccessDenied(os::ErrorAccessDenied));
    EXPECT_TRUE(os::IsErrorNoMoreFiles(os::ErrorNoMoreFiles));
    EXPECT_FALSE(os::IsErrorNoMoreFiles(os::ErrorFileNotFound));
    EXPECT_TRUE(os::IsErrorNoUnicodeTranslation(os::ErrorNoUnicodeTranslation));
    EXPECT_TRUE(os::IsWouldBlock(os::ErrorWouldBlock));
    EXPECT_FALSE(os::IsWouldBlock(os::ErrorSuccess));
    EXPECT_TRUE(os::IsErrorUnset(os::ErrorUnset()));
    EXPECT_EQ(0x80000000u, os::ErrorUnset());
    EXPECT_FALSE(os::IsErrorUnset(os::ErrorSuccess));
    EXPECT_TRUE(os::IsErrorAlreadyExists(os::ErrorAlreadyExists));
    EXPECT_TRUE(os::IsErrorInvalidParameter(os::ErrorInvalidParameter));
    // The private code collides with no system code.
    EXPECT_NE(os::ErrorNoMoreFiles, os::ErrorFileNotFound);
    EXPECT_NE(os::ErrorNoMoreFiles, os::ErrorUnset());
}

TEST(OsErrors, LastErrorCodeIsTheCallingThreads) {
    plat::SetLastErrorCode(os::ErrorAccessDenied);
    EXPECT_EQ(os::ErrorAccessDenied, os::GetLastErrorCode());
    plat::SetLastErrorCode(os::ErrorSuccess);
    EXPECT_TRUE(os::IsErrorSuccess(os::GetLastErrorCode()));
}

TEST(OsErrors, Texts) {
#if defined(_WIN32)
    // The system's message table; Wine has no text for some WinSock codes, so none is asked for here.
    const unsigned codes[] = {os::ErrorAccessDenied, os::ErrorFileNotFound, os::ErrorNoMoreFiles};
#else
    const unsigned codes[] = {os::ErrorAccessDenied, os::ErrorFileNotFound, os::ErrorWouldBlock, os::ErrorNoMoreFiles};
#endif
    for (unsigned code : codes) {
        const std::wstring text = os::GetErrorText(code);
        EXPECT_FALSE(text.empty()) << code;
        for (wchar_t c : text) EXPECT_GE(c, L' ') << code;
        const std::string narrow = os::GetErrorTextA(code);
        EXPECT_FALSE(narrow.empty()) << code;
        for (char c : narrow) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << code;
#if !defined(_WIN32)
        // The C library describes codes in English only: both forms say the same.
        EXPECT_EQ(WideToUtf8(text), narrow);
#endif
    }
#if defined(_WIN32)
    // The system's texts end in a line break, which becomes two blanks.
    EXPECT_TRUE(os::GetErrorText(os::ErrorAccessDenied).ends_with(L"  "));
    EXPECT_TRUE(os::GetErrorTextA(os::ErrorNoMoreFiles).starts_with("No more files"));
#else
    EXPECT_EQ(L"No more files", os::GetErrorText(os::ErrorNoMoreFiles));
#endif
    // A code the system has no text for is named by its number.
    EXPECT_EQ(L"error 536870913", os::GetErrorText(0x20000001u));
    EXPECT_EQ("error 536870913", os::GetErrorTextA(0x20000001u));
    EXPECT_EQ(L"error 2147483648", os::GetErrorText(os::ErrorUnset()));
}

#if defined(_WIN32)
// The system's own message as the reference: the wide form is asked for in the user's default language
// (0x400), the narrow form in US English (1033).
std::wstring SystemMessage(unsigned code, DWORD language) {
    wchar_t buf[512];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, language,
                                   buf, 512, nullptr);
    std::wstring text(buf, n);
    for (wchar_t& c : text)
        if (c < L' ') c = L' ';
    return text;
}

TEST(OsErrors, LanguagesOfTheTwoForms) {
    for (unsigned code : {os::ErrorAccessDenied, os::ErrorFileNotFound, os::ErrorInvalidParameter}) {
        const std::wstring userDefault = SystemMessage(code, 0x400);
        const std::wstring usEnglish = SystemMessage(code, 1033);
        if (!userDefault.empty()) {
            EXPECT_EQ(userDefault, os::GetErrorText(code)) << code;
        }
        if (!usEnglish.empty()) {
            EXPECT_EQ(WideToUtf8(usEnglish), os::GetErrorTextA(code)) << code;
        }
    }
}
#endif

// Where the system has no text for a code, the text names the code: a WinSock code by its symbolic name
// and number, any other by its number.
TEST(OsErrors, TextsThatNameTheCode) {
    const struct {
        unsigned code;
        const char* text;
    } cases[] = {
#if defined(_WIN32)
        {10048, "WSAEADDRINUSE (10048)"},
        {10035, "WSAEWOULDBLOCK (10035)"},
        {10061, "WSAECONNREFUSED (10061)"},
        {10004, "WSAEINTR (10004)"},
        {10093, "WSANOTINITIALISED (10093)"},
        {10112, "WSAEREFUSED (10112)"},
        {11001, "WSAHOST_NOT_FOUND (11001)"},
        {11004, "WSANO_DATA (11004)"},
        {10000, "error 10000"},
        {1234, "error 1234"},
#else
        {10048, "error 10048"},  // no WinSock here
        {4000, "error 4000"},
#endif
        {0, "error 0"},
        {0x20000001u, "error 536870913"},
        {0xFFFFFFFFu, "error 4294967295"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, plat::UnknownErrorText(c.code)) << c.code;

        // A code with a system text gets that text; one without gets the name.
#if defined(_WIN32)
    const unsigned addressInUse = 10048;
    const std::string systemText = WideToUtf8(SystemMessage(addressInUse, 1033));
    EXPECT_EQ(systemText.empty() ? std::string("WSAEADDRINUSE (10048)") : systemText, os::GetErrorTextA(addressInUse));
#else
    EXPECT_EQ(L"error 4000", os::GetErrorText(4000));  // an errno the C library does not know
    EXPECT_EQ("Address already in use", os::GetErrorTextA(EADDRINUSE));
#endif
}

TEST(OsErrors, FormatErrorMessageFitsTheBuffer) {
    const std::wstring full = os::GetErrorText(os::ErrorAccessDenied);
    ASSERT_GT(full.size(), 4u);
    wchar_t wbuf[5];
    EXPECT_EQ(wbuf, os::FormatErrorMessage(os::ErrorAccessDenied, wbuf, 5));
    EXPECT_EQ(full.substr(0, 4), std::wstring(wbuf));
    char nbuf[3] = {'#', '#', '#'};
    os::FormatErrorMessageA(os::ErrorAccessDenied, nbuf, 1);
    EXPECT_EQ('\0', nbuf[0]);
    EXPECT_EQ('#', nbuf[1]);
    EXPECT_EQ(nbuf, os::FormatErrorMessageA(os::ErrorAccessDenied, nbuf, 0));
    EXPECT_EQ(nullptr, os::FormatErrorMessage(os::ErrorAccessDenied, nullptr, 10));
}

TEST(OsFolders, TempDirEndsWithSeparator) {
    const std::wstring dir = os::GetTempDir();
    ASSERT_FALSE(dir.empty());
#if defined(_WIN32)
    EXPECT_EQ(L':', dir.at(1));  // a drive: the system's temporary path is absolute
#else
    EXPECT_EQ(L'/', dir.front());
#endif
    EXPECT_EQ(fs::GetPathSeparator(), dir.back());
    EXPECT_EQ(WideToUtf8(dir), os::GetTempDirA());
}

TEST(OsModules, TrimModulePathTable) {
    struct Case {
        bool withDirectory;
        bool withExtension;
        const wchar_t* path;
        const wchar_t* result;
    };
    const Case cases[] = {
#if defined(_WIN32)
        {false, true, L"C:\\apps\\x.y\\lib-file.dll", L"lib-file.dll"},
        {false, false, L"C:\\apps\\x.y\\lib-file.dll", L"lib-file"},
        {true, false, L"C:\\apps\\x.y\\lib-file.dll", L"C:\\apps\\x.y\\lib-file"},
        {true, true, L"C:\\apps\\.\\x.y\\lib-file.dll", L"C:\\apps\\x.y\\lib-file.dll"},
        {false, false, L"C:\\x.y\\sdk-kestrune-468d", L"sdk-kestrune-468d"},
        {true, false, L"C:\\x.y\\noext", L"C:\\x.y\\noext"},
        {false, false, L"lib.dll", L"lib"},
        {false, false, L"C:\\SDK\\sdk-kestrune-468d.dll", L"sdk-kestrune-468d"},
        {true, true, L"\\\\srv\\share\\lib.dll", L"\\\\srv\\share\\lib.dll"},
#else
        {false, true, L"/apps/x.y/lib-file.so", L"lib-file.so"},
        {false, false, L"/apps/x.y/lib-file.so", L"lib-file"},
        {true, false, L"/apps/x.y/lib-file.so", L"/apps/x.y/lib-file"},
        {true, true, L"/apps/./x.y/lib-file.so", L"/apps/x.y/lib-file.so"},
        {false, false, L"/x.y/sdk-kestrune-468d", L"sdk-kestrune-468d"},
        {true, false, L"/x.y/noext", L"/x.y/noext"},
        {false, false, L"lib.so", L"lib"},
        {false, false, L"/opt/libsdk-kestrune-468d.so.1", L"libsdk-kestrune-468d.so"},
#endif
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::wstring(c.result), os::TrimModulePath(c.path, c.withDirectory, c.withExtension))
            << WideToUtf8(c.path) << " " << c.withDirectory << c.withExtension;
    }
}

TEST(OsModules, OwnModuleNameAndAddress) {
    // The tests link the library statically, so "this library" is the test program.
    const std::wstring full = os::GetModuleFileName(true, true);
    ASSERT_FALSE(full.empty());
#if defined(_WIN32)
    EXPECT_EQ(L':', full.at(1));
#else
    EXPECT_EQ(L'/', full.front());
#endif
    const std::wstring name = os::GetModuleFileName(false, true);
#if defined(_WIN32)
    EXPECT_EQ(L"test_core.exe", name);
#else
    EXPECT_EQ(L"test_core", name);
#endif
    EXPECT_EQ(fs::GetPathSeparator() + name, full.substr(full.size() - name.size() - 1));
    EXPECT_EQ(WideToUtf8(full), os::GetModuleFileNameA(true, true));
    std::string out;
    os::GetModuleFileName(out, false, false);
    EXPECT_EQ("test_core", out);

    const os::ModuleHandle own = os::GetModuleOfAddress();
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(own, os::GetModuleOfAddress(reinterpret_cast<const void*>(&os::GetTempDir)));
    EXPECT_EQ(full, os::GetModuleFileName(true, true, own));
#if defined(_WIN32)
    // The C++ runtime is linked in; the C runtime is a system DLL, another module (_mbstrlen is imported).
    const os::ModuleHandle runtime = os::GetModuleOfAddress(reinterpret_cast<const void*>(&_mbstrlen));
    const wchar_t* const kLibrarySuffix = L".dll";
#else
    // A function of the C++ runtime lives in another module, a shared library.
    const os::ModuleHandle runtime = os::GetModuleOfAddress(reinterpret_cast<const void*>(&std::terminate));
    const wchar_t* const kLibrarySuffix = L".so";
#endif
    ASSERT_NE(nullptr, runtime);
    EXPECT_NE(own, runtime);
    EXPECT_NE(std::wstring::npos, os::GetModuleFileName(false, true, runtime).find(kLibrarySuffix));
    // Heap memory belongs to no module. (On Windows its allocation base is still found: the region query
    // gives the base of any allocation, a module or not.)
    auto heap = std::make_unique<int>(1);
#if !defined(_WIN32)
    EXPECT_EQ(nullptr, os::GetModuleOfAddress(heap.get()));
#endif
    EXPECT_EQ(L"", os::GetModuleFileName(true, true, heap.get()));
}

struct WorkContext {
    std::mutex mutex;
    std::condition_variable done;
    int runs = 0;
};

unsigned CountRun(void* context) {
    auto* ctx = static_cast<WorkContext*>(context);
    // Notified under the lock: the waiting test may destroy the context as soon as it sees the count.
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ++ctx->runs;
    ctx->done.notify_all();
    return 0;
}

TEST(OsWorkItems, EachItemRunsOnce) {
    WorkContext ctx;
    constexpr int kItems = 8;
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(os::QueueWorkItem(&CountRun, &ctx));
    std::unique_lock<std::mutex> lock(ctx.mutex);
    EXPECT_TRUE(ctx.done.wait_for(lock, std::chrono::seconds(30), [&] { return ctx.runs == kItems; }));
    EXPECT_EQ(kItems, ctx.runs);
    lock.unlock();
    EXPECT_FALSE(os::QueueWorkItem(nullptr, &ctx));
}

TEST(TwoWayMap, LookupsBothWays) {
    const TwoWayMap<unsigned, unsigned> map({{1, 7}, {2, 7}, {3, 9}}, 100, 200);
    EXPECT_EQ(2u, map.GetKey(7));  // the greatest key of a shared value
    EXPECT_EQ(3u, map.GetKey(9));
    EXPECT_EQ(100u, map.GetKey(8));
    EXPECT_EQ(nullptr, map.FindKey(8));
    ASSERT_NE(nullptr, map.FindKey(9));
    EXPECT_EQ(3u, *map.FindKey(9));
    EXPECT_EQ(7u, map.GetValue(1));
    EXPECT_EQ(200u, map.GetValue(4));
    EXPECT_EQ(nullptr, map.FindValue(4));
}

}  // namespace
