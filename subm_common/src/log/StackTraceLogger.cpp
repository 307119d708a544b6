// The crash handler: exception names, the report line, the stack dump and the stack-trace logger that
// the process environment installs. The report goes straight into the debug log's open file.
#include "log/StackTraceLogger.h"

#include "core/Threads.h"
#include "log/DebugLog.h"
#include "log/Environment.h"
#include "platform/Crash.h"
#include "platform/Thread.h"

namespace {

constexpr size_t kMaxFrames = 128;
// The frames of the dumper and of the report functions above it: capture, DumpStackTrace,
// LogStackTrace and ReportCrash (or whoever asked for the trace).
constexpr size_t kSkippedFrames = 4;
constexpr size_t kReportBufferSize = 300;
constexpr size_t kMaxFrameLine = 259;

constexpr uint32_t kFatalAppExit = 0x40000015;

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

const ExceptionCodeName ExceptionCodeNames[22] = {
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
    {0xC000013A, "CONTROL_C_EXIT"},          {kFatalAppExit, "FATAL_APP_EXIT"},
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
            return kFatalAppExit;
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

std::string FormatFrameLine(unsigned number, uint64_t address, const std::string& name) {
    char head[48];
    FixedText text(head, sizeof(head));
    text.Append("\t");
    text.AppendDecimal(number, 2);
    text.Append(" 0x");
    text.AppendHex(address);
    text.Append(" ");
    std::string line(head, text.Length());
    line += name;
    if (line.size() > kMaxFrameLine) line.resize(kMaxFrameLine);
    return line;
}

// Not inlined, so that the frames left out are the ones the skip count stands for.
[[gnu::noinline]] std::string ProcessDumper_WIN32::DumpStackTrace() {
    void* frames[kMaxFrames];
    const size_t n = plat::CaptureStack(frames, kMaxFrames);
    std::string text;
    std::string name;
    for (size_t i = kSkippedFrames; i < n; ++i) {
        // An unresolved frame shows its own return address: the lookup gives no symbol address for it.
        uint64_t address = reinterpret_cast<uintptr_t>(frames[i]);
        if (!plat::FindSymbol(frames[i], name, address)) name = "unresolved";
        text += FormatFrameLine(static_cast<unsigned>(n - i - 1), address, name);
        text += '\n';
    }
    return text;
}

[[gnu::noinline]] void StackTraceLogger::LogStackTrace() {
    EnvironmentRef env;
    IEnvironment* environment = env.Get();
    if (environment == nullptr) return;
    const std::shared_ptr<IDebugLog> log = environment->GetDebugLog();
    if (!log) return;
    const std::string text = dumper_.DumpStackTrace();
    log->WriteRaw(text.data(), text.size());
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
    char report[kReportBufferSize] = {};
    const size_t length = FormatCrashLine(report, sizeof(report), code, name, plat::CurrentThreadId(), address);
    {
        EnvironmentRef env;
        if (IEnvironment* environment = env.Get()) {
            if (const std::shared_ptr<IDebugLog> log = environment->GetDebugLog()) log->WriteRaw(report, length);
            if (const std::shared_ptr<IStackTraceLogger> logger = environment->GetStackTraceLogger())
                logger->LogStackTrace();
        }
    }
    plat::AbortProcess();
}
