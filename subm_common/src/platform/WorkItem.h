// Work items: run one routine with one argument on a thread of its own that nobody joins. Used by
// os::QueueWorkItem (and through it os::RunAsync) for long-running background jobs.
#pragma once

namespace plat {

using WorkRoutine = unsigned (*)(void* context);

// Starts routine(context) on a new detached thread. False, with nothing started, when the system refuses
// the thread; the last error code then tells why.
bool RunDetached(WorkRoutine routine, void* context) noexcept;

}  // namespace plat
