// The crash handler: exception names, the report line, the stack dump and the stack-trace logger that
// the process environment installs. The report goes straight into the debug log's open file.
#include "log/StackTraceLogger.h"

#include <atomic>
#include <cstring>

#include "core/Threads.h"
#include "log/DebugLog.h"
#include "log/Environment.h"
#include "platform/Clock.h"
#include "platform/Crash.h"
#include "platform/Thread.h"

namespace {

constexpr size_t kMaxFrames = 128;
// The frames of the dumper and of the report functions above it: capture, DumpStackTrace,
// LogStackTrace and ReportCrash (or whoever asked for the trace).
constexpr size_t kSkippedFrames = 4;
constexpr size_t kReportBufferSize = 300;
constexpr size_t kMaxFrameLine = 259;

// The code the system gives an abnormal end that the process asked for itself (abort(), an uncaught C++
// exception). It has no entry in the table of names, so the report names it UNKNOWN.
constexpr uint32_t kAbortCode = 0x40000015;

// One stack trace: every frame line with its line feed, and the terminating NUL.
constexpr size_t kTraceBufferSize = kMaxFrames * (kMaxFrameLine + 1) + 1;

// The trace buffer of the process, reserved with the program so that a crashing thread needs no memory,
// and the system id of the thread that holds it (0: free).
char g_traceBuffer[kTraceBufferSize];
std::atomic<unsigned> g_traceOwner{0};
// How long a thread waits for the buffer that another thread is filling (a trace takes milliseconds).
constexpr unsigned kTraceWaitMs = 5000;

// Text appended into a fixed buffer, always NUL-terminated, cut at its capacity. No allocation.
class FixedText {
public:
    FixedText(char* buf, size_t size) noexcept : buf_(buf), size_(size) {
        if (size_ > 0) buf_[0] = '\0';
    }
    void Append(const char* text) noexcept {
        if (text == nullptr) return;
        while (*text != '\0') Put(*text++);
    }
    void AppendHex(uint64_t value) noexcept {
        char digits[16];
        size_t n = 0;
        do {
            digits[n++] = "0123456789ABCDEF"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        while (n > 0) Put(digits[--n]);
    }
    void AppendDecimal(uint64_t value, size_t minDigits) noexcept {
        char digits[20];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (size_t i = n; i < minDigits; ++i) Put('0');
        while (n > 0) Put(digits[--n]);
    }
    size_t Length() const noexcept { return length_; }

private:
    void Put(char c) noexcept {
        if (length_ + 1 >= size_) return;
        buf_[length_++] = c;
        buf_[length_] = '\0';
    }

    char* buf_;
    size_t size_;
    size_t length_ = 0;
};

}  // namespace

const ExceptionCodeName ExceptionCodeNames[21] = {
    {0x40000005, "SEGMENT_NOTIFICATION"},    {0x80000001, "GUARD_PAGE_VIOLATION"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},   {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},           {0xC0000017, "NO_MEMORY"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},     {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},   {0xC000008D, "FLOAT_DENORMAL_OPERAND"},
    {0xC000008E, "FLOAT_DIVIDE_BY_ZERO"},    {0xC000008F, "FLOAT_INEXACT_RESULT"},
    {0xC0000090, "FLOAT_INVALID_OPERATION"}, {0xC0000091, "FLOAT_OVERFLOW"},
    {0xC0000092, "FLOAT_STACK_CHECK"},       {0xC0000093, "FLOAT_UNDERFLOW  "},
    {0xC0000094, "INTEGER_DIVIDE_BY_ZERO"},  {0xC0000095, "INTEGER_OVERFLOW"},
    {0xC0000096, "PRIVILEGED_INSTRUCTION"},  {0xC00000FD, "STACK_OVERFLOW"},
    {0xC000013A, "CONTROL_C_EXIT"},
};

const char* GetExceptionCodeName(uint32_t code) noexcept {
    for (const ExceptionCodeName& entry : ExceptionCodeNames)
        if (entry.code == code) return entry.name;
    return "UNKNOWN";
}

uint32_t ExceptionCodeOf(plat::CrashKind kind) noexcept {
    using plat::CrashKind;
    switch (kind) {
        case CrashKind::AccessViolation:
            return 0xC0000005;
        case CrashKind::Misalignment:
            return 0x80000002;
        case CrashKind::InPageError:
            return 0xC0000006;
        case CrashKind::IllegalInstruction:
            return 0xC000001D;
        case CrashKind::PrivilegedInstruction:
            return 0xC0000096;
        case CrashKind::IntegerDivideByZero:
            return 0xC0000094;
        case CrashKind::IntegerOverflow:
            return 0xC0000095;
        case CrashKind::FloatDivideByZero:
            return 0xC000008E;
        case CrashKind::FloatOverflow:
            return 0xC0000091;
        case CrashKind::FloatUnderflow:
            return 0xC0000093;
        case CrashKind::FloatInexactResult:
            return 0xC000008F;
        case CrashKind::FloatInvalidOperation:
            return 0xC0000090;
        case CrashKind::FloatSubscriptOutOfRange:
            return 0xC000008C;
        case CrashKind::Abort:
            return kAbortCode;
        case CrashKind::Unknown:
            break;
    }
    return 0;
}

size_t FormatCrashLine(char* buf, size_t size, unsigned code, const char* name, unsigned long threadId,
                       uint64_t address) noexcept {
    FixedText text(buf, size);
    text.Append("\tEXCEPTION code: 0x");
    text.AppendHex(code);
    text.Append(" ");
    text.Append(name);
    text.Append(" on thread ");
    text.AppendDecimal(threadId, 8);
    text.Append(" address: 0x");
    text.AppendHex(address);
    text.Append("\n");
    return text.Length();
}

size_t FormatFrameLine(char* buf, size_t size, unsigned number, uint64_t address, const char* name) noexcept {
    FixedText text(buf, size < kMaxFrameLine + 1 ? size : kMaxFrameLine + 1);
    text.Append("\t");
    text.AppendDecimal(number, 2);
    text.Append(" 0x");
    text.AppendHex(address);
    text.Append(" ");
    text.Append(name);
    return text.Length();
}

std::string FormatFrameLine(unsigned number, uint64_t address, const std::string& name) {
    char line[kMaxFrameLine + 1];
    return std::string(line, FormatFrameLine(line, sizeof(line), number, address, name.c_str()));
}

namespace {

// The frame lines of frames[first..n-1] into buf, innermost first, each with its line feed; a line that
// does not fit whole is left out with the ones after it. No allocation.
size_t FormatTrace(void* const* frames, size_t first, size_t n, char* buf, size_t size) noexcept {
    if (buf == nullptr || size == 0) return 0;
    size_t length = 0;
    buf[0] = '\0';
    char name[kMaxFrameLine + 1];
    char line[kMaxFrameLine + 1];
    for (size_t i = first; i < n; ++i) {
        // An unresolved frame shows its own return address: the lookup gives no symbol address for it.
        uint64_t address = reinterpret_cast<uintptr_t>(frames[i]);
        if (!plat::FindSymbolName(frames[i], name, sizeof(name), address))
            std::memcpy(name, "unresolved", sizeof("unresolved"));
        const size_t lineLength = FormatFrameLine(line, sizeof(line), static_cast<unsigned>(n - i - 1), address, name);
        if (length + lineLength + 2 > size) break;
        std::memcpy(buf + length, line, lineLength);
        length += lineLength;
        buf[length++] = '\n';
        buf[length] = '\0';
    }
    return length;
}

// Takes the process's trace buffer for the calling thread: waits while another thread fills it, false
// when this thread holds it already or the wait runs out.
bool TakeTraceBuffer(unsigned self) noexcept {
    if (g_traceOwner.load() == self) return false;
    for (unsigned waited = 0;; ++waited) {
        unsigned expected = 0;
        if (g_traceOwner.compare_exchange_strong(expected, self)) return true;
        if (waited >= kTraceWaitMs) return false;
        plat::SleepMilliseconds(1);
    }
}

}  // namespace

// Not inlined, so that the frames left out are the ones the skip count stands for.
[[gnu::noinline]] std::string ProcessDumper_WIN32::DumpStackTrace() {
    void* frames[kMaxFrames];
    const size_t n = plat::CaptureStack(frames, kMaxFrames);
    std::string text(kTraceBufferSize, '\0');
    text.resize(FormatTrace(frames, kSkippedFrames, n, text.data(), text.size()));
    return text;
}

[[gnu::noinline]] size_t ProcessDumper_WIN32::DumpStackTrace(char* buf, size_t size) noexcept {
    void* frames[kMaxFrames];
    const size_t n = plat::CaptureStack(frames, kMaxFrames);
    return FormatTrace(frames, kSkippedFrames, n, buf, size);
}

[[gnu::noinline]] void StackTraceLogger::LogStackTrace() {
    // The environment as created, without its lock: a crashing thread may hold that lock already.
    IEnvironment* environment = EnvironmentRef::GetCreated();
    if (environment == nullptr) return;
    const std::shared_ptr<IDebugLog> log = environment->GetDebugLog();
    if (!log) return;
    const unsigned self = plat::CurrentThreadId();
    if (!TakeTraceBuffer(self)) return;
    const size_t length = dumper_.DumpStackTrace(g_traceBuffer, sizeof(g_traceBuffer));
    log->WriteRaw(g_traceBuffer, length);
    g_traceOwner.store(0);
}

void StackTraceLogger::InstallExceptionFilter() {
    // The platform layer also keeps the system from showing message boxes for critical errors.
    (void)plat::InstallCrashHook(&CrashExceptionFilter);
}

std::shared_ptr<IStackTraceLogger> CreateStackTraceLogger() {
    return std::make_shared<StackTraceLogger>();
}

[[gnu::noinline]] void CrashExceptionFilter(const plat::CrashInfo& info) {
    // The system's own code where it gave one; a fault known only by its kind gets the kind's code.
    const uint32_t code = info.code != 0 ? info.code : ExceptionCodeOf(info.kind);
    ReportCrash(code, GetExceptionCodeName(code), info.address);
}

[[gnu::noinline]] void ReportCrash(unsigned code, const char* name, uint64_t address) {
    // Inside the fault's delivery: only memory reserved beforehand (this stack buffer, the log's record
    // buffer, the trace buffer), no locks that the crashing thread may hold, no time-zone lookup.
    char report[kReportBufferSize] = {};
    const size_t length = FormatCrashLine(report, sizeof(report), code, name, plat::CurrentThreadId(), address);
    if (IEnvironment* environment = EnvironmentRef::GetCreated()) {
        if (const std::shared_ptr<IDebugLog> log = environment->GetDebugLog()) log->WriteRaw(report, length);
        if (const std::shared_ptr<IStackTraceLogger> logger = environment->GetStackTraceLogger())
            logger->LogStackTrace();
    }
    plat::AbortProcess();
}
