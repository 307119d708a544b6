// Win32 backend of the readiness poller: three auto-reset events (wake, timer, and the network
// event that WSAEventSelect makes every selected socket signal, so one wait covers any number of
// sockets). A wait collects what the system recorded (WSAEnumNetworkEvents) into a process-wide
// table, which also knows which poller each socket is selected on; the system records each event
// once and re-enables it at the consuming call, as platform/Poller.h promises.
#include "platform/Poller.h"

#include <mutex>
#include <unordered_map>

#include "platform/win32/WinSock.h"

namespace plat {
namespace {

using winsock::IsBadHandle;
using winsock::ToSocket;

static_assert(kNetRead == FD_READ && kNetWrite == FD_WRITE && kNetOob == FD_OOB && kNetAccept == FD_ACCEPT &&
                  kNetConnect == FD_CONNECT && kNetClose == FD_CLOSE,
              "the event bits are the system's network-event bits");
constexpr uint32_t kAllEvents = kNetRead | kNetWrite | kNetOob | kNetAccept | kNetConnect | kNetClose;

// One open poller. The network event is the one its selected sockets signal; it is kept apart from
// the wake event so that a wait can tell a wake from a socket's event.
struct PollerState {
    HANDLE net = nullptr;
};

// One selected socket. Like the system, the table records an event once and then ignores it until
// a consuming call re-arms it; the table's own record decides, since systems differ in what they
// record again when a socket is selected anew.
struct Selection {
    int poller = 0;
    HANDLE net = nullptr;       // the poller's network event
    uint32_t mask = 0;          // selected kNet... bits
    uint32_t armed = 0;         // bits that the next readiness will record
    uint32_t pending = 0;       // recorded here, not by the system; handed to the next wait
    uint32_t recorded = 0;      // collected by a wait and not yet taken
    unsigned connectError = 0;  // with kNetConnect pending or recorded
    unsigned closeError = 0;    // with kNetClose recorded
    unsigned enumError = 0;     // WSAEnumNetworkEvents failed for the socket: handed out by TakeEvents
};

struct Table {
    std::mutex mu;
    std::unordered_map<int, PollerState> pollers;
    std::unordered_map<SocketHandle, Selection> byHandle;
    int nextPoller = 1;
};

// Used by every service thread until the process ends, so it is never destroyed.
Table& GetTable() {
    static Table* table = new Table;
    return *table;
}

// Event handles are kept in the poller's int fields: the system guarantees that a handle's value
// fits in 32 bits and comes back whole when sign-extended. -1 marks no handle (CreateEventW never
// returns it).
HANDLE ToHandle(int value) {
    return LongToHandle(value);
}

int FromHandle(HANDLE h) {
    return HandleToLong(h);
}

void CloseEvent(std::atomic<int>& field) {
    const int old = field.exchange(-1);
    if (old != -1) CloseHandle(ToHandle(old));
}

unsigned Failed(unsigned code) {
    return winsock::Fail(code);
}

// True when a receive would find something now: data, a datagram (also an empty or an oversized
// one), the end of the stream or an error. The receive only peeks, and like every receive it
// re-enables the system's read event, so a datagram that arrives next is recorded again.
bool ReadableNow(SOCKET s) {
    char byte = 0;
    if (recv(s, &byte, 1, MSG_PEEK) != SOCKET_ERROR) return true;
    return WSAGetLastError() != WSAEWOULDBLOCK;
}

// Records, for the next wait, those of the given accept and write events that are armed and whose
// condition holds now (a zero-time select), and signals the poller when there is one. Read needs
// no such record: the peek re-enables the system's own. Caller holds the table lock.
void RecordReadyNow(SOCKET s, Selection& sel, uint32_t bits) {
    const uint32_t want = bits & sel.armed & (kNetAccept | kNetWrite);
    if (want == 0) return;
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_SET(s, &readable);
    FD_SET(s, &writable);
    timeval now{0, 0};
    if (select(0, (want & kNetAccept) ? &readable : nullptr, (want & kNetWrite) ? &writable : nullptr, nullptr, &now) <=
        0)
        return;
    uint32_t ready = 0;
    if ((want & kNetAccept) && FD_ISSET(s, &readable)) ready |= kNetAccept;
    if ((want & kNetWrite) && FD_ISSET(s, &writable)) ready |= kNetWrite;
    if (ready == 0) return;
    sel.armed &= ~ready;
    sel.pending |= ready;
    SetEvent(sel.net);
}

// A connect that ended before the socket was selected is recorded here: whether the system
// records such a connect at selection differs between systems, and a lost connect event would
// leave the socket waiting for ever. Caller holds the table lock.
void NoteEndedConnect(SOCKET s, Selection& sel) {
    if (!(sel.armed & kNetConnect)) return;
    sockaddr_in peer{};
    int len = sizeof(peer);
    unsigned error = 0;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        // Not connected: a failed connect shows as an exception condition. Out-of-band data,
        // the other meaning of that condition, needs a connection.
        fd_set failed;
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        timeval now{0, 0};
        if (select(0, nullptr, nullptr, &failed, &now) <= 0 || !FD_ISSET(s, &failed)) return;
        int code = 0;
        int size = sizeof(code);
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size) != 0 || code == 0)
            code = WSAECONNREFUSED;
        error = static_cast<unsigned>(code);
    }
    sel.armed &= ~static_cast<uint32_t>(kNetConnect);
    sel.pending |= kNetConnect;
    sel.connectError = error;
    SetEvent(sel.net);
}

// Moves what the system recorded for the poller's sockets, and what was recorded here, into the
// record that TakeEvents hands out. Only armed events count. A read event whose socket has nothing
// to read any more is dropped: the system records read again at a receive that leaves data behind,
// even when a later receive takes the rest, and such a record must not end a wait.
// True when something new was recorded (events not taken since an earlier wait do not end this
// one). Caller holds the table lock.
bool Collect(Table& table, int id) {
    bool any = false;
    for (auto& [h, sel] : table.byHandle) {
        if (sel.poller != id) continue;
        const SOCKET s = ToSocket(h);
        WSANETWORKEVENTS ne{};
        uint32_t got = 0;
        if (WSAEnumNetworkEvents(s, nullptr, &ne) != 0) {
            sel.enumError = static_cast<unsigned>(WSAGetLastError());
            any = true;
        } else {
            got = static_cast<uint32_t>(ne.lNetworkEvents) & sel.armed;
        }
        if ((got & kNetRead) && !ReadableNow(s)) got &= ~static_cast<uint32_t>(kNetRead);
        if (got & kNetConnect) sel.connectError = static_cast<unsigned>(ne.iErrorCode[FD_CONNECT_BIT]);
        if (got & kNetClose) sel.closeError = static_cast<unsigned>(ne.iErrorCode[FD_CLOSE_BIT]);
        sel.armed &= ~got;
        got |= sel.pending;
        sel.recorded |= got;
        sel.pending = 0;
        if (got != 0) any = true;
    }
    return any;
}

}  // namespace

Poller::~Poller() {
    Close();
}

unsigned Poller::Open() {
    if (IsOpen()) return 0;
    // Windows Sockets starts with the first poller, as every socket of the process is serviced by
    // one. A failed start is not this poller's failure: the sockets report it when they are made.
    winsock::Startup();
    HANDLE events[3] = {nullptr, nullptr, nullptr};
    for (HANDLE& event : events) {
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) {
            const unsigned code = static_cast<unsigned>(GetLastError());
            for (HANDLE made : events)
                if (made != nullptr) CloseHandle(made);
            return code;
        }
    }
    int id = 0;
    {
        Table& table = GetTable();
        std::lock_guard<std::mutex> lock(table.mu);
        id = table.nextPoller++;
        if (table.nextPoller <= 0) table.nextPoller = 1;
        table.pollers[id] = PollerState{events[2]};
    }
    wake_ = FromHandle(events[0]);
    timer_ = FromHandle(events[1]);
    epoll_ = id;
    return 0;
}

void Poller::Close() {
    const int id = epoll_.exchange(-1);
    if (id >= 0) {
        Table& table = GetTable();
        std::lock_guard<std::mutex> lock(table.mu);
        for (auto it = table.byHandle.begin(); it != table.byHandle.end();) {
            if (it->second.poller == id) {
                WSAEventSelect(ToSocket(it->first), nullptr, 0);
                it = table.byHandle.erase(it);
            } else {
                ++it;
            }
        }
        auto poller = table.pollers.find(id);
        if (poller != table.pollers.end()) {
            CloseHandle(poller->second.net);
            table.pollers.erase(poller);
        }
    }
    CloseEvent(wake_);
    CloseEvent(timer_);
}

bool Poller::IsOpen() const {
    return epoll_.load() >= 0 && wake_.load() != -1 && timer_.load() != -1;
}

void Poller::Wake() {
    const int h = wake_.load();
    if (h != -1) SetEvent(ToHandle(h));
}

void Poller::SignalTimer() {
    const int h = timer_.load();
    if (h != -1) SetEvent(ToHandle(h));
}

Poller::WaitResult Poller::Wait(unsigned timeoutMs, unsigned& err) {
    err = 0;
    const int id = epoll_.load();
    const int wake = wake_.load();
    const int timer = timer_.load();
    HANDLE net = nullptr;
    Table& table = GetTable();
    if (id >= 0) {
        std::lock_guard<std::mutex> lock(table.mu);
        auto poller = table.pollers.find(id);
        if (poller != table.pollers.end()) net = poller->second.net;
    }
    if (net == nullptr || wake == -1 || timer == -1) {
        err = ERROR_INVALID_HANDLE;
        return WaitResult::Failed;
    }
    // The order gives the precedence: a wake before the sockets' events, both before the timer.
    const HANDLE events[3] = {ToHandle(wake), net, ToHandle(timer)};
    const bool forever = timeoutMs > 0x7FFFFFFFu;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        DWORD timeout = INFINITE;
        if (!forever) {
            const ULONGLONG now = GetTickCount64();
            timeout = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        }
        const DWORD rc = WaitForMultipleObjects(3, events, FALSE, timeout);
        if (rc == WAIT_OBJECT_0) {
            // Sockets' events that came with the wake are collected now, as part of this wait.
            if (WaitForSingleObject(net, 0) == WAIT_OBJECT_0) {
                std::lock_guard<std::mutex> lock(table.mu);
                Collect(table, id);
            }
            return WaitResult::Wake;
        }
        if (rc == WAIT_OBJECT_0 + 1) {
            std::lock_guard<std::mutex> lock(table.mu);
            if (Collect(table, id)) return WaitResult::Wake;
            continue;  // only records that were out of date: the wait goes on
        }
        if (rc == WAIT_OBJECT_0 + 2) return WaitResult::Timer;
        if (rc == WAIT_TIMEOUT) return WaitResult::Timeout;
        err = rc == WAIT_FAILED ? static_cast<unsigned>(GetLastError()) : 0;
        if (err == 0) err = ERROR_INVALID_HANDLE;  // an abandoned wait: these events have no owner
        return WaitResult::Failed;
    }
}

unsigned Poller::Select(SocketHandle h, uint32_t bits) {
    const int id = epoll_.load();
    if (IsBadHandle(h)) return Failed(WSAENOTSOCK);
    if (id < 0) return Failed(ERROR_INVALID_HANDLE);
    const SOCKET s = ToSocket(h);
    Table& table = GetTable();
    std::lock_guard<std::mutex> lock(table.mu);
    auto poller = table.pollers.find(id);
    if (poller == table.pollers.end()) return Failed(ERROR_INVALID_HANDLE);
    const bool wasSelected = table.byHandle.erase(h) != 0;
    const uint32_t mask = bits & kAllEvents;
    if (mask == 0) {
        if (wasSelected && WSAEventSelect(s, nullptr, 0) != 0) return winsock::LastError();
        return 0;
    }
    // Replaces any earlier selection and clears the events the system recorded for it.
    if (WSAEventSelect(s, poller->second.net, static_cast<long>(mask)) != 0) return winsock::LastError();
    Selection sel;
    sel.poller = id;
    sel.net = poller->second.net;
    sel.mask = mask;
    sel.armed = mask;
    // Arms afresh whatever the system remembers of an earlier selection: a receive that only
    // peeks re-enables read, and what is ready now is recorded here.
    if (mask & (kNetRead | kNetOob)) ReadableNow(s);
    NoteEndedConnect(s, sel);
    RecordReadyNow(s, sel, mask);
    table.byHandle[h] = sel;
    return 0;
}

unsigned Poller::TakeEvents(SocketHandle h, NetEvents& out) {
    out = NetEvents{};
    if (IsBadHandle(h)) return Failed(WSAENOTSOCK);
    const int id = epoll_.load();
    Table& table = GetTable();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.byHandle.find(h);
    if (it == table.byHandle.end() || it->second.poller != id) return 0;
    Selection& sel = it->second;
    if (unsigned code = sel.enumError) {
        sel.enumError = 0;
        return Failed(code);
    }
    out.bits = sel.recorded;
    out.connectError = (sel.recorded & kNetConnect) ? sel.connectError : 0;
    out.closeError = (sel.recorded & kNetClose) ? sel.closeError : 0;
    sel.recorded = 0;
    if (!(sel.pending & kNetConnect)) sel.connectError = 0;
    sel.closeError = 0;
    return 0;
}

// Connect and close are recorded once per selection; only the other events come back.
void SocketRearm(SocketHandle h, uint32_t bits) {
    if (IsBadHandle(h)) return;
    Table& table = GetTable();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.byHandle.find(h);
    if (it == table.byHandle.end()) return;
    it->second.armed |= bits & it->second.mask & (kNetRead | kNetWrite | kNetOob | kNetAccept);
}

void SocketForget(SocketHandle h) {
    if (IsBadHandle(h)) return;
    Table& table = GetTable();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.byHandle.find(h);
    if (it == table.byHandle.end()) return;
    WSAEventSelect(ToSocket(h), nullptr, 0);
    table.byHandle.erase(it);
}

namespace winsock {

void RearmAndRecordReady(SocketHandle h, uint32_t bits) {
    if (IsBadHandle(h)) return;
    Table& table = GetTable();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.byHandle.find(h);
    if (it == table.byHandle.end()) return;
    Selection& sel = it->second;
    const uint32_t add = bits & sel.mask & (kNetRead | kNetWrite | kNetOob | kNetAccept);
    sel.armed |= add;
    const SOCKET s = ToSocket(h);
    if (add & (kNetRead | kNetOob)) ReadableNow(s);
    RecordReadyNow(s, sel, add);
}

}  // namespace winsock

}  // namespace plat
