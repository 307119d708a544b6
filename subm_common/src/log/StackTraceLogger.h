// The crash handler: the stack-trace logger that the process environment creates and installs, the
// stack dumper behind it, the table of exception names, and the crash report it writes straight into
// the debug log's open file before it ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plat {
struct CrashInfo;
enum class CrashKind;
}  // namespace plat

class IStackTraceLogger {
public:
    virtual ~IStackTraceLogger() = default;
    // Writes the calling thread's stack trace as one raw record of the environment's debug log.
    virtual void LogStackTrace() = 0;
    // Installs CrashExceptionFilter as the handler of every fatal fault of the process. The handler
    // installed before is neither kept nor called.
    virtual void InstallExceptionFilter() = 0;
};

class IProcessDumper {
public:
    // The calling thread's stack, one line per frame, innermost first.
    virtual std::string DumpStackTrace() = 0;
    virtual ~IProcessDumper() = default;
};

// The stack dumper of the system: captures up to 128 return addresses and names each frame after the
// function that holds it ("unresolved" when no known symbol covers the address). The first four frames, those of
// the dumper and of the report functions that call it, are left out.
// Frames are named as the modules' symbol tables name them.
class ProcessDumper_WIN32 : public IProcessDumper {
public:
    std::string DumpStackTrace() override;
    // The same text into buf, NUL-terminated; a frame line that does not fit whole is left out with the
    // ones after it. Allocates nothing, so a crashing thread may call it. Returns the length written.
    size_t DumpStackTrace(char* buf, size_t size) noexcept;
};

class StackTraceLogger : public IStackTraceLogger {
public:
    // The trace is built in a buffer reserved for the process, so this allocates nothing and a crashing
    // thread may call it. A thread that finds the buffer in use waits for it (a while at most); one that
    // holds it already (a fault while it writes a trace) writes none.
    void LogStackTrace() override;
    void InstallExceptionFilter() override;

private:
    ProcessDumper_WIN32 dumper_;
};

std::shared_ptr<IStackTraceLogger> CreateStackTraceLogger();

// One entry of the table of exception names: the code and the name without its "EXCEPTION_" prefix.
struct ExceptionCodeName {
    uint32_t code;
    const char* name;
};

// Every named exception code.
extern const ExceptionCodeName ExceptionCodeNames[21];

// The name of an exception code; "UNKNOWN" for a code not in the table.
const char* GetExceptionCodeName(uint32_t code) noexcept;

// The exception code that stands for a fault of the given kind; 0 (named UNKNOWN) for an unknown one.
uint32_t ExceptionCodeOf(plat::CrashKind kind) noexcept;

// The crash handler: reports the fault under the system's own code (named from the table, UNKNOWN for
// a code outside it), or under the code that stands for its kind where the system gave none. Does not
// return.
[[noreturn]] void CrashExceptionFilter(const plat::CrashInfo& info);

// Writes the report line and the stack trace into the debug log's open file, then ends the process
// with abort(). Does not return.
[[noreturn]] void ReportCrash(unsigned code, const char* name, uint64_t address);

// The report line "\tEXCEPTION code: 0x<code> <name> on thread <id> address: 0x<address>\n" (hexadecimal
// in upper case, the thread id with at least 8 digits) into buf, NUL-terminated and cut to size - 1
// characters. Uses no allocation, so it is safe on a crashing thread. Returns the length written.
size_t FormatCrashLine(char* buf, size_t size, unsigned code, const char* name, unsigned long threadId,
                       uint64_t address) noexcept;

// One frame line "\t<number, at least 2 digits> 0x<address> <name>", cut to 259 characters.
std::string FormatFrameLine(unsigned number, uint64_t address, const std::string& name);
// The same into buf, NUL-terminated and cut to size - 1 as well; no allocation. Returns the length.
size_t FormatFrameLine(char* buf, size_t size, unsigned number, uint64_t address, const char* name) noexcept;
