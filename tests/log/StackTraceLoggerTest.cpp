// Tests of the crash handler: exception names, the report and frame lines, the stack dump, and crash
// reports that a crashing child process writes into its debug log's file. Every crash happens in a
// child process (re-executed death tests), so this process never has the crash handler installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#if defined(_WIN32)
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/StrUtils.h"
#include "log/DebugLog.h"
#include "log/Environment.h"
#include "log/StackTraceLogger.h"
#include "platform/Crash.h"
#include "platform/Thread.h"
#include "support/UniqueTempDir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SUBM_SANITIZER_OWNS_SEGV 1
#else
#define SUBM_SANITIZER_OWNS_SEGV 0
#endif

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The frame number of a frame line "<anything>\t<number> 0x<hex> <name>"; -1 when it is not one.
long FrameNumber(const std::string& line) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) return -1;
    size_t pos = tab + 1;
    const size_t digitsStart = pos;
    while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
    if (pos - digitsStart < 2 || line.compare(pos, 3, " 0x") != 0) return -1;
    size_t hex = pos + 3;
    const size_t hexStart = hex;
    while (hex < line.size() && std::isxdigit(static_cast<unsigned char>(line[hex])) &&
           !std::islower(static_cast<unsigned char>(line[hex])))
        ++hex;
    if (hex == hexStart || hex + 1 >= line.size() || line[hex] != ' ') return -1;
    return std::stol(line.substr(digitsStart, pos - digitsStart));
}

// Checks that the frame lines starting at `first` have the frame format and count down to 00.
void ExpectFramesCountDown(const std::vector<std::string>& lines, size_t first) {
    ASSERT_LT(first, lines.size());
    const long top = FrameNumber(lines[first]);
    ASSERT_GE(top, 0) << lines[first];
    ASSERT_GE(lines.size() - first, static_cast<size_t>(top) + 1);
    for (long k = 0; k <= top; ++k) EXPECT_EQ(top - k, FrameNumber(lines[first + k])) << lines[first + k];
}

}  // namespace

TEST(ExceptionNamesTest, TheTableOfNames) {
    // The whole table, in its order: the system's names without their "EXCEPTION_" prefix.
    const ExceptionCodeName expected[] = {
        {0x40000005, "SEGMENT_NOTIFICATION"},    {0x80000001, "GUARD_PAGE_VIOLATION"},
        {0x80000002, "DATATYPE_MISALIGNMENT"},   {0xC0000005, "ACCESS_VIOLATION"},
        {0xC0000006, "IN_PAGE_ERROR"},           {0xC0000017, "NO_MEMORY"},
        {0xC000001D, "ILLEGAL_INSTRUCTION"},     {0xC0000026, "INVALID_DISPOSITION"},
        {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},   {0xC000008D, "FLOAT_DENORMAL_OPERAND"},
        {0xC000008E, "FLOAT_DIVIDE_BY_ZERO"},    {0xC000008F, "FLOAT_INEXACT_RESULT"},
        {0xC0000090, "FLOAT_INVALID_OPERATION"}, {0xC0000091, "FLOAT_OVERFLOW"},
        {0xC0000092, "FLOAT_STACK_CHECK"},       {0xC0000093, "FLOAT_UNDERFLOW  "},  // two blanks
        {0xC0000094, "INTEGER_DIVIDE_BY_ZERO"},  {0xC0000095, "INTEGER_OVERFLOW"},
        {0xC0000096, "PRIVILEGED_INSTRUCTION"},  {0xC00000FD, "STACK_OVERFLOW"},
        {0xC000013A, "CONTROL_C_EXIT"},
    };
    ASSERT_EQ(std::size(expected), std::size(ExceptionCodeNames));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(expected[i].code, ExceptionCodeNames[i].code) << i;
        EXPECT_STREQ(expected[i].name, ExceptionCodeNames[i].name) << i;
        EXPECT_STREQ(expected[i].name, GetExceptionCodeName(expected[i].code)) << std::hex << expected[i].code;
    }
    // Any other code is UNKNOWN, the code of an abnormal end the process asked for included.
    for (uint32_t code : {0x40000015u, 0xE06D7363u, 0u, 0xFFFFFFFFu})
        EXPECT_STREQ("UNKNOWN", GetExceptionCodeName(code)) << std::hex << code;
}

TEST(ExceptionNamesTest, CodesOfFaultKinds) {
    using plat::CrashKind;
    for (CrashKind kind :
         {CrashKind::AccessViolation, CrashKind::Misalignment, CrashKind::InPageError, CrashKind::IllegalInstruction,
          CrashKind::PrivilegedInstruction, CrashKind::IntegerDivideByZero, CrashKind::IntegerOverflow,
          CrashKind::FloatDivideByZero, CrashKind::FloatOverflow, CrashKind::FloatUnderflow,
          CrashKind::FloatInexactResult, CrashKind::FloatInvalidOperation, CrashKind::FloatSubscriptOutOfRange})
        EXPECT_STRNE("UNKNOWN", GetExceptionCodeName(ExceptionCodeOf(kind))) << static_cast<int>(kind);
    EXPECT_STREQ("UNKNOWN", GetExceptionCodeName(ExceptionCodeOf(CrashKind::Unknown)));
    EXPECT_EQ(0xC0000005u, ExceptionCodeOf(CrashKind::AccessViolation));
    EXPECT_EQ(0xC0000094u, ExceptionCodeOf(CrashKind::IntegerDivideByZero));
    // abort() has the system's code for an abnormal end the process asked for, which the table does not
    // name.
    EXPECT_EQ(0x40000015u, ExceptionCodeOf(CrashKind::Abort));
    EXPECT_STREQ("UNKNOWN", GetExceptionCodeName(ExceptionCodeOf(CrashKind::Abort)));
}

TEST(CrashLineTest, ReportLines) {
    const struct {
        unsigned code;
        const char* name;
        unsigned long thread;
        uint64_t address;
        const char* expected;
    } cases[] = {
        {0xC0000005, "ACCESS_VIOLATION", 1234, 0x7FFDEADBEEF0ull,
         "\tEXCEPTION code: 0xC0000005 ACCESS_VIOLATION on thread 00001234 address: 0x7FFDEADBEEF0\n"},
        {0xC0000093, "FLOAT_UNDERFLOW  ", 7, 0,
         "\tEXCEPTION code: 0xC0000093 FLOAT_UNDERFLOW   on thread 00000007 address: 0x0\n"},
        {0x12345678, "UNKNOWN", 123456789, 0xFFFFFFFFFFFFFFFFull,
         "\tEXCEPTION code: 0x12345678 UNKNOWN on thread 123456789 address: 0xFFFFFFFFFFFFFFFF\n"},
    };
    for (const auto& c : cases) {
        char buf[300];
        std::memset(buf, 'x', sizeof(buf));
        const size_t n = FormatCrashLine(buf, sizeof(buf), c.code, c.name, c.thread, c.address);
        EXPECT_EQ(std::string(c.expected), std::string(buf, n));
        EXPECT_EQ('\0', buf[n]);
    }

    // A name too long for the buffer is cut with the line, which stays terminated.
    const std::string longName(400, 'N');
    char buf[300];
    const size_t n = FormatCrashLine(buf, sizeof(buf), 1, longName.c_str(), 1, 1);
    EXPECT_EQ(299u, n);
    EXPECT_EQ(299u, std::strlen(buf));
    EXPECT_EQ(0u, FormatCrashLine(buf, 0, 1, "X", 1, 1));
}

TEST(CrashLineTest, FrameLines) {
    EXPECT_EQ("\t05 0x1000 main", FormatFrameLine(5, 0x1000, "main"));
    EXPECT_EQ("\t00 0xABCDEF0123 f", FormatFrameLine(0, 0xABCDEF0123ull, "f"));
    EXPECT_EQ("\t127 0x1 g", FormatFrameLine(127, 1, "g"));
    const std::string line = FormatFrameLine(3, 0x10, std::string(400, 'n'));
    EXPECT_EQ(259u, line.size());
    EXPECT_EQ(0u, line.rfind("\t03 0x10 nnn", 0));
}

TEST(StackDumpTest, FramesCountDownToTheOutermostOne) {
    ProcessDumper_WIN32 dumper;
    const std::string text = dumper.DumpStackTrace();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.back());
    const std::vector<std::string> lines = SplitLines(text);
    ExpectFramesCountDown(lines, 0);
#if defined(_WIN32)
    // The system's exported thread start lies below main and is found by name.
    const char* const kOutermostExport = " BaseThreadInitThunk";
#else
    // The C library's exported entry point lies below main and is found by name.
    const char* const kOutermostExport = " __libc_start_main";
#endif
    bool named = false;
    for (const auto& line : lines) named = named || line.find(kOutermostExport) != std::string::npos;
    EXPECT_TRUE(named) << text;
}

TEST(StackDumpTest, SymbolLookup) {
    std::string name;
    uint64_t address = 0;
#if defined(_WIN32)
    // The C++ runtime is linked in, where nothing is exported; a function the C runtime DLL exports is
    // found by name.
    const auto exported = reinterpret_cast<const char*>(&_mbstrlen);
    const char* const kExportedName = "_mbstrlen";
#else
    // An exported C++ function of the C++ runtime is found and its name demangled.
    const auto exported = reinterpret_cast<const char*>(&std::terminate);
    const char* const kExportedName = "std::terminate()";
#endif
    ASSERT_TRUE(plat::FindSymbol(exported + 1, name, address));
    EXPECT_EQ(kExportedName, name);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(exported), address);
    // A stack address belongs to no module.
    int local = 0;
    EXPECT_FALSE(plat::FindSymbol(&local, name, address));
}

// An exported function and, right after it, one that nothing exports: an address inside the second is
// not named after the first.
#if defined(_WIN32)
#define SUBM_TEST_EXPORT __declspec(dllexport)
#else
#define SUBM_TEST_EXPORT __attribute__((visibility("default")))
#endif
extern "C" [[gnu::noinline]] SUBM_TEST_EXPORT int SubmTestExportedFunction(int x) {
    volatile int y = x;
    return y * 3 + 1;
}

namespace {
[[gnu::noinline]] int SubmTestInternalFunction(int x) {
    volatile int y = x;
    return SubmTestExportedFunction(y) * 7;
}
}  // namespace

TEST(StackDumpTest, InternalFunctionIsNotNamedAfterAnExportBelowIt) {
    const auto exported = reinterpret_cast<const char*>(&SubmTestExportedFunction);
    const auto internal = reinterpret_cast<const char*>(&SubmTestInternalFunction);
    ASSERT_LT(exported, internal) << "the functions are laid out in their order in the source";
    EXPECT_EQ(28, SubmTestInternalFunction(1));
    std::string name;
    uint64_t address = 0;
    // Named after itself where debug information knows it, or not at all.
    if (plat::FindSymbol(internal + 4, name, address)) {
        EXPECT_NE(std::string::npos, name.find("SubmTestInternalFunction")) << name;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(internal), address);
    }
}

// ---------------------------------------------------------------------------------------------------
// Crash reports from child processes

namespace {

constexpr const char* kDirVariable = "SUBM_CRASH_TEST_DIR";

// The folder is made by the test process and handed to the re-executed child through the environment
// variable, so both see the same folder.
class CrashReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* inherited = getenv(kDirVariable)) {
            dir_ = inherited;
            return;
        }
        dir_ = testsupport::MakeUniqueTempDir("subm-crash-").string();
        ASSERT_FALSE(dir_.empty());
        owner_ = true;
#if defined(_WIN32)
        _putenv_s(kDirVariable, dir_.c_str());
#else
        setenv(kDirVariable, dir_.c_str(), 1);
#endif
    }
    void TearDown() override {
        if (!owner_) return;
#if defined(_WIN32)
        _putenv_s(kDirVariable, "");
#else
        unsetenv(kDirVariable);
#endif
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // In the child: the environment, then (when asked) the crash handler. Records the log file and the
    // thread id for the test process. The log goes where the settings beside the tests put it, as it
    // does for every test process.
    static void PrepareChild(const std::string& dir, bool install) {
        EnvironmentRef env;
        IEnvironment* environment = env.Get();
        if (environment == nullptr) _exit(90);
        std::shared_ptr<IDebugLog> log = environment->GetDebugLog();
        if (!log) _exit(91);
        if (log->IsStackDumpInDebug() && !install) _exit(92);  // the settings beside the tests say otherwise
        std::wstring path;
        for (int i = 0; i < 200 && (path = log->GetLogFilePath()).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ofstream(dir + "/child.txt") << WideToUtf8(path) << "\n" << plat::CurrentThreadId() << "\n";
        if (install) environment->GetStackTraceLogger()->InstallExceptionFilter();
    }

    // The child's log text and crashing thread; false when its log writes no file. The child's log file
    // is removed once read.
    bool ReadChild(std::string& logText, std::string& thread) {
        std::ifstream in(dir_ + "/child.txt");
        std::string path;
        std::getline(in, path);
        std::getline(in, thread);
        if (path.empty()) return false;
        {
            std::ifstream file(path, std::ios::binary);
            if (!file) return false;
            std::stringstream text;
            text << file.rdbuf();
            logText = text.str();
        }
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return true;
    }

    std::string dir_;
    bool owner_ = false;
};

// A write to the first page, which is never mapped. The address is read at run time, so the compiler
// cannot treat the write as undefined and drop it; not instrumented, so the fault itself reaches the
// crash handler rather than the undefined-behaviour check.
volatile uintptr_t g_unmapped = 16;

[[gnu::noinline, gnu::no_sanitize_undefined]] void WriteToFirstPage() {
    *reinterpret_cast<volatile int*>(g_unmapped) = 1;
}

[[gnu::noinline, gnu::no_sanitize_undefined]] int DivideBy(int divisor) {
    return 100 / divisor;
}

volatile int g_zero = 0;
volatile int g_quotient = 0;

// A fault that comes with the system's own code: the code is reported, not the one that stands for the
// fault's kind.
[[noreturn]] void FilterWithCode(uint32_t code) {
    plat::CrashInfo info;
    info.kind = plat::CrashKind::AccessViolation;
    info.code = code;
    info.address = reinterpret_cast<uintptr_t>(&FilterWithCode);
    CrashExceptionFilter(info);
}

#if defined(_WIN32)
[[noreturn]] void Raise(DWORD code) {
    RaiseException(code, 0, 0, nullptr);
    std::abort();  // not reached: nothing handles the exception
}
#endif

}  // namespace

// How a crashing child ends: the crash handler ends it abnormally (abort's exit code 3 on Windows,
// SIGABRT elsewhere); without the handler an access violation ends it the system's way (the exception
// code as exit code on Windows, SIGSEGV elsewhere).
#if defined(_WIN32)
const auto kEndedByCrashHandler = ::testing::ExitedWithCode(3);
const auto kEndedByAccessViolation = ::testing::ExitedWithCode(static_cast<int>(0xC0000005u));
#else
const auto kEndedByCrashHandler = ::testing::KilledBySignal(SIGABRT);
const auto kEndedByAccessViolation = ::testing::KilledBySignal(SIGSEGV);
#endif

struct FaultCase {
    const char* label;
    void (*crash)();
    const char* code;  // the report's code, name and what follows them
};

class CrashFaultTest : public CrashReportTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CrashFaultTest, ReportAndTrace) {
    const FaultCase& c = GetParam();
    // The report is written inside the fault's delivery with memory reserved beforehand: a crash inside
    // the allocator must not hang the process. Under ThreadSanitizer every allocation or other call that
    // a signal handler must not make is reported on the child's error output.
    EXPECT_EXIT(
        {
            PrepareChild(dir_, true);
            c.crash();
        },
        kEndedByCrashHandler, ::testing::Not(::testing::HasSubstr("ThreadSanitizer")));

    std::string log, thread;
    ASSERT_TRUE(ReadChild(log, thread)) << "the child's debug log wrote no file";
    const std::vector<std::string> lines = SplitLines(log);
    size_t reports = 0, at = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("\tEXCEPTION code: ") == std::string::npos) continue;
        ++reports;
        at = i;
    }
    ASSERT_EQ(1u, reports) << log;  // one report: ending the process does not report again
    const std::string& report = lines[at];
    EXPECT_NE(std::string::npos, report.find(std::string("\tEXCEPTION code: ") + c.code)) << report;
    char padded[48];
    snprintf(padded, sizeof(padded), " on thread %08lu address: 0x", std::stoul(thread));
    EXPECT_NE(std::string::npos, report.find(padded)) << report;
    // The address is that of the faulting instruction, never the null data address.
    EXPECT_FALSE(report.ends_with("address: 0x0")) << report;
    // The stack trace follows as the next record (after the empty line that the report's own line feed
    // leaves before the record's end).
    ExpectFramesCountDown(lines, at + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CrashFaultTest,
    ::testing::Values(
        FaultCase{"FirstPageWrite", [] { WriteToFirstPage(); }, "0xC0000005 ACCESS_VIOLATION on thread "},
        FaultCase{"Abort", [] { abort(); }, "0x40000015 UNKNOWN on thread "},
        FaultCase{"Trap", [] { __builtin_trap(); }, "0xC000001D ILLEGAL_INSTRUCTION on thread "}
#if defined(__x86_64__)
        ,
        FaultCase{"IntegerDivisionByZero", [] { g_quotient = DivideBy(g_zero); },
                  "0xC0000094 INTEGER_DIVIDE_BY_ZERO on thread "}
#endif
        ,
        FaultCase{"SystemCodeInTheTable", [] { FilterWithCode(0xC0000017); }, "0xC0000017 NO_MEMORY on thread "},
        FaultCase { "SystemCodeOutsideTheTable", [] { FilterWithCode(0xE0001234); }, "0xE0001234 UNKNOWN on thread " }
#if defined(_WIN32)
        // Raised exceptions reach the filter with their own codes.
        ,
        FaultCase{"RaisedNoMemory", [] { Raise(0xC0000017); }, "0xC0000017 NO_MEMORY on thread "},
        FaultCase{"RaisedStackOverflow", [] { Raise(0xC00000FD); }, "0xC00000FD STACK_OVERFLOW on thread "},
        FaultCase{"RaisedGuardPage", [] { Raise(0x80000001); }, "0x80000001 GUARD_PAGE_VIOLATION on thread "},
        FaultCase{"RaisedFloatUnderflow", [] { Raise(0xC0000093); }, "0xC0000093 FLOAT_UNDERFLOW   on thread "},
        FaultCase{"RaisedCodeOutsideTheTable", [] { Raise(0xE0000001); }, "0xE0000001 UNKNOWN on thread "}
#endif
        ),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.label); });

TEST_F(CrashReportTest, NotInstalledLeavesFaultsToTheSystem) {
    if (SUBM_SANITIZER_OWNS_SEGV) GTEST_SKIP() << "the sanitizer handles SIGSEGV itself";
    EXPECT_EXIT(
        {
            PrepareChild(dir_, false);
            WriteToFirstPage();
        },
        kEndedByAccessViolation, "");
    std::string log, thread;
    ASSERT_TRUE(ReadChild(log, thread)) << "the child's debug log wrote no file";
    EXPECT_EQ(std::string::npos, log.find("EXCEPTION code:")) << log;
}
