// Signal and console-event handling: signal names, the process's signal-handler collection with its
// hooks, and the SignalHandler base through which objects register.
#include "log/signals.h"

#include <atomic>
#include <string>

#include "log/DebugLog.h"
#include "platform/Signals.h"

namespace os {
namespace {

// Global because the platform calls plain functions that carry no object pointer. Owned here:
// CreateSignalHandlerCollection and DestroySignalHandlerCollection replace and delete it.
std::atomic<SignalHandlerCollection*> g_collection{nullptr};
// Set once the console-event handler has been installed successfully.
std::atomic<bool> g_consoleHandlerInstalled{false};

// Room for the longest text FormatSignal can build: "-2147483648(*UNKNOWN*)" is 22 characters plus
// the terminator.
constexpr size_t kSignalTextSize = 32;

// The system's number of a fault or abort signal of the platform layer.
int NumberOf(plat::FaultSignal signal) noexcept {
    switch (signal) {
        case plat::FaultSignal::IllegalInstruction:
            return SignalIllegal;
        case plat::FaultSignal::FloatingPoint:
            return SignalFloat;
        case plat::FaultSignal::Segmentation:
            return SignalSegment;
        case plat::FaultSignal::Abort:
            return SignalAbort;
    }
    // Reached only for a value outside the four enumerators above.
    return 0;
}

// Adapter between the platform's enumeration and the signal numbers used as keys in the
// collection. A fault travels from here through CrtSignalHandler to Dispatch and on to the
// registered object's OnSignal.
void OnFaultSignal(plat::FaultSignal signal) {
    CrtSignalHandler(NumberOf(signal));
}

}  // namespace

const char* GetSignalName(int signal) noexcept {
    switch (signal) {
        case SignalInterrupt:
            return "SIGINT";
        case SignalQuit:
            return "SIGQUIT";
        case SignalIllegal:
            return "SIGILL";
        case SignalFloat:
            return "SIGFPE";
        case SignalSegment:
            return "SIGSEGV";
        case SignalTerminate:
            return "SIGTERM";
        case SignalBreak:
            return "SIGBREAK";
        case SignalAbort:
            return "SIGABRT";
        case SignalLogOff:
            return "SIGLOGOFF";
        case SignalShutdown:
            return "SIGSHTDWN";
        case SignalUnused:
            return "SIGUNUSED";
        default:
            return "*UNKNOWN*";
    }
}

// Writes number and name, such as "<number>(SIGINT)", into the caller's buffer without a length
// check, so the buffer must hold kSignalTextSize characters. It uses neither streams nor the heap.
char* FormatSignal(int signal, char* text) noexcept {
    char digits[12];
    size_t n = 0;
    // Digits of the magnitude, computed without negating INT_MIN.
    long long value = signal;
    const bool negative = value < 0;
    if (negative) value = -value;
    // Digits come out lowest first, 123 as '3', '2', '1', and are copied back in reverse below.
    // The do loop makes 0 yield one digit.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    size_t pos = 0;
    if (negative) text[pos++] = '-';
    while (n > 0) text[pos++] = digits[--n];
    text[pos++] = '(';
    for (const char* name = GetSignalName(signal); *name != '\0'; ++name) text[pos++] = *name;
    text[pos++] = ')';
    text[pos] = '\0';
    return text;
}

// Does nothing when no collection exists, which is the case before creation and after destruction.
void CrtSignalHandler(int signal) {
    if (SignalHandlerCollection* collection = g_collection.load()) collection->Dispatch(signal);
}

// Translates a console event into a signal number and dispatches it. The result is true only if a
// registered object received the event.
bool ConsoleCtrlHandler(unsigned event) {
    SignalHandlerCollection* collection = g_collection.load();
    if (collection == nullptr) return false;
    int signal = 0;
    switch (event) {
        case plat::ConsoleInterrupt:
            signal = SignalInterrupt;
            break;
        case plat::ConsoleBreak:
            signal = SignalTerminate;
            break;
        case plat::ConsoleClose:
            signal = SignalQuit;
            break;
        case plat::ConsoleLogOff:
            signal = SignalLogOff;
            break;
        case plat::ConsoleShutdown:
            signal = SignalShutdown;
            break;
        default:
            return false;
    }
    if (collection->Dispatch(signal)) return true;
    // A break event is offered as SignalTerminate first. Only if no object is registered for that
    // does it go to one registered for SignalBreak, so at most one handler sees it.
    if (event == plat::ConsoleBreak) return collection->Dispatch(SignalBreak);
    return false;
}

// ---------------------------------------------------------------------------------------------------
// SignalHandlerCollection

SignalHandler* SignalHandlerCollection::Register(SignalHandler* handler, int signal) {
    // SignalUnused serves as a placeholder and never gets an entry in the map.
    if (signal == SignalUnused) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    SignalHandler* previous = nullptr;
    auto it = handlers_.find(signal);
    if (it != handlers_.end()) {
        // Each signal has a single handler. The displaced one is returned so that the caller can
        // put it back later; it is not told about the change.
        previous = it->second;
        if (handler != nullptr) {
            it->second = handler;  // the hook is installed already
        } else {
            // A null handler means removal: the default hook comes back and the entry goes.
            set_signal_handler(signal, DefaultSignalHook);
            handlers_.erase(it);
        }
    } else if (handler != nullptr) {
        handlers_.emplace(signal, handler);
        set_signal_handler(signal, &CrtSignalHandler);
    }
    return previous;
}

void SignalHandlerCollection::Unregister(SignalHandler* handler, int signal) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = handlers_.find(signal);
    // The owner is compared too. If A registered a signal and B then replaced it, a late
    // Unregister by A must leave B's entry and the hook in place.
    if (it == handlers_.end() || it->second != handler) {
        char name[kSignalTextSize];
        const std::string message =
            std::string("SignalHandlerCollection::Unregister(): signal handler not found for remove; signal = ") +
            FormatSignal(signal, name);
        if (const std::shared_ptr<IDebugLog> log = EnvironmentLog()) log->WriteAux(message.c_str());
        return;
    }
    handlers_.erase(it);
    set_signal_handler(signal, DefaultSignalHook);
}

void SignalHandlerCollection::UnregisterAll(SignalHandler* handler) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = handlers_.begin(); it != handlers_.end();) {
        if (it->second != handler) {
            ++it;
            continue;
        }
        // Copied before the erase, which destroys the map node that holds the key.
        const int signal = it->first;
        it = handlers_.erase(it);
        set_signal_handler(signal, DefaultSignalHook);
    }
}

bool SignalHandlerCollection::Dispatch(int signal) {
    // The mutex stays locked during OnSignal, so an Unregister from another thread returns only
    // after the callback has ended. Being recursive, it lets OnSignal register or unregister on
    // its own thread.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = handlers_.find(signal);
    if (it == handlers_.end()) return false;
    // The iterator is not used after this call, so the handler may remove its own entry from
    // within OnSignal.
    it->second->OnSignal(signal);
    return true;
}

// A failure is logged but not reported to the caller, and the change to handlers_ stands
// regardless.
void SignalHandlerCollection::set_signal_handler(int signal, SignalHook hook) {
    ErrInfo err = _set_signal_handler_(signal, hook);
    if (err.IsOk()) return;
    if (const std::shared_ptr<IDebugLog> log = EnvironmentLog()) log->WriteAux(err.ToString());
    // Left unchecked: the record also writes itself at level 0 when it goes.
}

// Here hook only tells install from restore by comparison with DefaultSignalHook. The function
// given to the platform is OnFaultSignal or ConsoleCtrlHandler, depending on the kind of signal.
ErrInfo SignalHandlerCollection::_set_signal_handler_(int signal, SignalHook hook) {
    ErrInfo err = ERRINFO("os::SignalHandlerCollection::_set_signal_handler_");
    char name[kSignalTextSize];
    // A lambda, so that the text is put together only when an error has to be reported.
    const auto errorText = [&] {
        return std::string(
                   "SignalHandlerCollection::set_signal_handler(): sigaction() error - handler not set; signal = ") +
               FormatSignal(signal, name);
    };
    switch (signal) {
        case SignalIllegal:
        case SignalFloat:
        case SignalSegment:
        case SignalAbort: {
            // Abort is the preset, and the three tests below override it for the other fault
            // signals.
            plat::FaultSignal fault = plat::FaultSignal::Abort;
            if (signal == SignalIllegal) fault = plat::FaultSignal::IllegalInstruction;
            if (signal == SignalFloat) fault = plat::FaultSignal::FloatingPoint;
            if (signal == SignalSegment) fault = plat::FaultSignal::Segmentation;
            if (plat::SetFaultSignalHook(fault, hook == DefaultSignalHook ? nullptr : &OnFaultSignal) != 0)
                err.SetErrStr(errorText());
            break;
        }
        case SignalInterrupt:
        case SignalQuit:
        case SignalTerminate:
        case SignalBreak:
        case SignalLogOff:
        case SignalShutdown:
            // One handler serves every console event; restoring the default removes nothing, the handler
            // then simply finds no object for the event.
            if (!g_consoleHandlerInstalled.load()) {
                const unsigned code = plat::InstallConsoleEventHandler(&ConsoleCtrlHandler);
                // Stays false after a failure, so the next console signal to be registered tries
                // the installation again.
                g_consoleHandlerInstalled.store(code == 0);
                if (code != 0) err.SetSysErr(code, errorText());
            }
            break;
        default:
            break;  // nothing to install
    }
    return err;
}

void CreateSignalHandlerCollection() {
    // The new collection starts empty; registrations held by a previous one are deleted with it,
    // and their objects have to register again.
    delete g_collection.exchange(new SignalHandlerCollection);
}

void DestroySignalHandlerCollection() {
    // The pointer becomes null before the delete, so hooks that load it from then on find no
    // collection and do nothing.
    delete g_collection.exchange(nullptr);
}

// ---------------------------------------------------------------------------------------------------
// SignalHandler

SignalHandlerCollection* SignalHandler::Collection() const {
    (void)env_.Get();
    // Loaded afresh on every call. An object that outlives the collection gets null here, and its
    // register and unregister calls then have no effect.
    return g_collection.load();
}

void SignalHandler::Register(const int* signals, unsigned count) {
    if (signals == nullptr) return;
    SignalHandlerCollection* collection = Collection();
    if (collection == nullptr) return;
    // Handlers displaced by this loop are not handed back. To restore one later, use the overload
    // for a single signal.
    for (unsigned i = 0; i < count; ++i)
        if (signals[i] != SignalUnused) collection->Register(this, signals[i]);
}

SignalHandler* SignalHandler::Register(int signal) {
    if (signal == SignalUnused) return nullptr;
    SignalHandlerCollection* collection = Collection();
    // Null can mean that there was no previous handler or that no collection exists.
    return collection != nullptr ? collection->Register(this, signal) : nullptr;
}

// The collection stores the bare pointer and calls through it, so an object's entries must be gone
// before the object is destroyed.
void SignalHandler::UnregisterAll() {
    if (SignalHandlerCollection* collection = Collection()) collection->UnregisterAll(this);
}

void SignalHandler::Unregister(int signal) {
    if (SignalHandlerCollection* collection = Collection()) collection->Unregister(this, signal);
}

}  // namespace os
