// The process-end handler as the DLL's entry point (DllEntry.cpp) calls it.
#pragma once

#include "platform/ProcessEnd.h"

namespace plat::win {

// Runs the handler that SetProcessEndHandler set, once, whoever calls first.
void RunProcessEndHandler(ProcessEnd how) noexcept;

}  // namespace plat::win
