// The installed diagnostic outlet (see Diagnostics.h): one process-wide pointer, constant-initialised so
// that it can be read before static initialisation reaches this file.
#include "core/Diagnostics.h"

#include <atomic>

namespace diag {
namespace {

constinit std::atomic<IDiagnosticOutlet*> g_outlet{nullptr};

}  // namespace

void SetOutlet(IDiagnosticOutlet* outlet) noexcept {
    g_outlet.store(outlet);
}

IDiagnosticOutlet* GetOutlet() noexcept {
    return g_outlet.load();
}

void WriteLine(int level, const std::function<std::wstring()>& makeLine) {
    if (IDiagnosticOutlet* outlet = g_outlet.load()) outlet->WriteLine(level, makeLine);
}

std::wstring GetNewLine() {
    if (IDiagnosticOutlet* outlet = g_outlet.load()) return outlet->GetNewLine();
    return L"\r\n";
}

}  // namespace diag
