// Signal and console-event handling: objects derived from os::SignalHandler register for the signals they
// want with the process's os::SignalHandlerCollection, which installs the hooks that call them. The
// process environment creates the collection.
#pragma once

#include <map>
#include <mutex>

#include "core/ErrInfo.h"
#include "log/Environment.h"

namespace os {

// Signal numbers of the system. Console events are mapped to numbers of their own.
constexpr int SignalInterrupt = 2;   // "SIGINT": console interrupt
constexpr int SignalQuit = 3;        // "SIGQUIT": console closed
constexpr int SignalIllegal = 4;     // "SIGILL"
constexpr int SignalFloat = 8;       // "SIGFPE"
constexpr int SignalSegment = 11;    // "SIGSEGV"
constexpr int SignalTerminate = 15;  // "SIGTERM": console break
constexpr int SignalBreak = 21;      // "SIGBREAK": console break with no handler for 15
constexpr int SignalAbort = 22;      // "SIGABRT"
constexpr int SignalLogOff = 128;    // "SIGLOGOFF"
constexpr int SignalShutdown = 129;  // "SIGSHTDWN"
constexpr int SignalUnused = 256;    // "SIGUNUSED": never registered

// The name of a signal number; "*UNKNOWN*" for a number the system does not use.
const char* GetSignalName(int signal) noexcept;

// Writes the number in decimal, "(", its name and ")" at text, for example "2(SIGINT)", and returns text.
// text must hold at least 32 characters.
char* FormatSignal(int signal, char* text) noexcept;

// The hook of a signal: the dispatching hook os::CrtSignalHandler, or DefaultSignalHook for the
// signal's default handling.
using SignalHook = void (*)(int signal);
constexpr SignalHook DefaultSignalHook = nullptr;

// The dispatching hook of the fault and abort signals: calls Dispatch when the collection exists.
void CrtSignalHandler(int signal);

// The handler of the console events: dispatches the event's signal. True when a handler took it, which
// keeps the event's default action (ending the process) from running.
bool ConsoleCtrlHandler(unsigned event);

class SignalHandler;

// Maps each signal number to one handler object (not owned) and installs the hooks that call it.
// Changes of the map and dispatch are serialised with each other.
class SignalHandlerCollection {
public:
    SignalHandlerCollection() = default;
    SignalHandlerCollection(const SignalHandlerCollection&) = delete;
    SignalHandlerCollection& operator=(const SignalHandlerCollection&) = delete;

    // Registers the handler for the signal (null removes the entry and restores the default hook);
    // returns the handler registered before, or null. Signal 256 is never registered.
    SignalHandler* Register(SignalHandler* handler, int signal);
    // Removes the handler from the signal; reports a signal that is not registered to this handler.
    void Unregister(SignalHandler* handler, int signal);
    // Removes the handler from every signal it is registered for.
    void UnregisterAll(SignalHandler* handler);
    // Calls the signal's handler; false when there is none.
    bool Dispatch(int signal);

    // Installs the hook and reports an error to the debug log.
    static void set_signal_handler(int signal, SignalHook hook);
    // Installs the hook of one signal: the fault and abort signals through the system's signal hooks,
    // the console signals through the one console-event handler (installed once, never removed).
    static ErrInfo _set_signal_handler_(int signal, SignalHook hook);

private:
    std::recursive_mutex mutex_;  // a signal raised by a handler on a dispatching thread is dispatched too
    std::map<int, SignalHandler*> handlers_;
};

// Creates the process's collection and sets the process-wide pointer to it.
void CreateSignalHandlerCollection();
// Deletes the collection and clears the pointer; installed hooks stay installed.
void DestroySignalHandlerCollection();

// Base of the objects that react to signals. Holds the process environment, and with it the collection,
// alive while it exists. The destructor does not unregister: an object unregisters itself before it
// goes.
class SignalHandler {
public:
    SignalHandler() = default;
    SignalHandler(const SignalHandler&) = default;
    SignalHandler& operator=(const SignalHandler&) = default;
    virtual ~SignalHandler() = default;

    // Registers this object for each listed signal except 256; the handlers registered before are
    // not returned.
    virtual void Register(const int* signals, unsigned count);
    // Registers this object for the signal; returns the handler registered before, or null. For 256, or
    // with no collection, does nothing and returns null.
    virtual SignalHandler* Register(int signal);
    virtual void UnregisterAll();
    virtual void Unregister(int signal);
    // Called when the signal arrives, on the thread that dispatches it.
    virtual void OnSignal(int signal) { (void)signal; }

private:
    // The collection, creating the process environment (which creates it) on first use.
    SignalHandlerCollection* Collection() const;

    EnvironmentRef env_;
};

}  // namespace os
