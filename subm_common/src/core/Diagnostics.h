// The core layer's outlet to the process's debug log. Core sits below the log layer and cannot name it;
// the core services that write a line (an error record dropped unchecked, a slow traced lock) or need
// the log's line break (multi-line error texts) go through the outlet that the log layer installs.
#pragma once

#include <climits>
#include <functional>
#include <string>

namespace diag {

// The level of a line that is written whatever the log's logging level.
inline constexpr int kAnyLevel = INT_MIN;

class IDiagnosticOutlet {
public:
    // Writes the line that makeLine returns when there is a log, the calling thread may write to it now
    // (it is not inside the log's own write path), and the log's logging level, taken as a signed
    // number, is at least `level`. makeLine runs only then, so a dropped line costs no formatting.
    virtual void WriteLine(int level, const std::function<std::wstring()>& makeLine) = 0;
    // The text between the lines of one multi-line message.
    virtual std::wstring GetNewLine() = 0;

protected:
    ~IDiagnosticOutlet() = default;
};

// Installs the outlet; null removes it. The outlet must live until the process ends: threads may still
// be writing through it at exit.
void SetOutlet(IDiagnosticOutlet* outlet) noexcept;
IDiagnosticOutlet* GetOutlet() noexcept;

// Through the installed outlet. Without one the line is dropped.
void WriteLine(int level, const std::function<std::wstring()>& makeLine);
// The installed outlet's line break; "\r\n" without one.
std::wstring GetNewLine();

}  // namespace diag
