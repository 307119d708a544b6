// Process signals for the signal-handler collection (log/signals): hooks for the fault and abort signals,
// called on the thread that raised them, and one handler for the console events (interrupt, break,
// close), called on a thread of its own.
#pragma once

namespace plat {

// The fault and abort signals a hook can be set for.
enum class FaultSignal { IllegalInstruction, FloatingPoint, Segmentation, Abort };

// Runs on the thread that raised the signal, inside the signal's delivery.
using FaultSignalHook = void (*)(FaultSignal signal);

// Sets the hook of one signal; null restores the action the signal had before the first hook was set.
// A hook runs once: before it is called the earlier action is back, so a fault that repeats when the
// hook returns ends the process as it would have without the hook. Returns 0 or the system error code.
unsigned SetFaultSignalHook(FaultSignal signal, FaultSignalHook hook) noexcept;

// Console events, numbered as the collection's event handler expects them.
enum ConsoleEvent : unsigned {
    ConsoleInterrupt = 0,  // interrupt from the terminal (SIGINT)
    ConsoleBreak = 1,      // request to stop (SIGTERM)
    ConsoleClose = 2,      // the terminal went away (SIGHUP)
    ConsoleLogOff = 5,     // no signal of its own here
    ConsoleShutdown = 6,   // no signal of its own here
};

// Returns true when the event was handled; false lets the event's default action (ending the process)
// run.
using ConsoleEventHandler = bool (*)(unsigned event);

// Installs the handler for the console events. The events are passed from the signal's delivery to a
// thread of the platform layer, started here, which calls the handler. Installing again replaces the
// handler. Returns 0 or the system error code.
unsigned InstallConsoleEventHandler(ConsoleEventHandler handler) noexcept;

}  // namespace plat
