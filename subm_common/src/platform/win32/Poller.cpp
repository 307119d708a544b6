// Win32 backend of the readiness poller. Every selected socket signals an auto-reset event of its
// own (WSAEventSelect), so a wait tells which socket has something and only that socket's network
// events are enumerated; past the number of handles one wait can take, sockets share events, and a
// shared event enumerates the few sockets behind it. Sockets whose events were set together in one
// wait (the channels of one audio stream) are expected together in the next: after the wait that
// names one of them, one wait for all the others takes their events at once. The wake and timer
// events are requests kept as flags: the event itself is set only while the poller's thread is
// blocked in a wait, so a wake from that thread (or a second wake before the wait) costs no system
// call.
//
// Each poller keeps its sockets' records under a lock of its own; the process-wide table only maps
// a poller's number and a socket handle to the poller, for the socket calls that re-arm a socket
// without knowing its poller, and is never held across a system call. The system records each
// event once and re-enables it at the consuming call, as platform/Poller.h promises; the poller's
// own record decides what counts, since systems differ in what they record again when a socket is
// selected anew.
#include "platform/Poller.h"

#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/win32/WinSock.h"

namespace plat {
namespace {

using winsock::IsBadHandle;
using winsock::ToSocket;

static_assert(kNetRead == FD_READ && kNetWrite == FD_WRITE && kNetOob == FD_OOB && kNetAccept == FD_ACCEPT &&
                  kNetConnect == FD_CONNECT && kNetClose == FD_CLOSE,
              "the event bits are the system's network-event bits");
constexpr uint32_t kAllEvents = kNetRead | kNetWrite | kNetOob | kNetAccept | kNetConnect | kNetClose;
constexpr uint32_t kRearmable = kNetRead | kNetWrite | kNetOob | kNetAccept;

// One wait takes the wake event, the timer event and at most this many socket events.
constexpr size_t kMaxSlots = MAXIMUM_WAIT_OBJECTS - 2;

// How long the wait for the sockets that came together last time waits for the last of them: the
// datagrams of one send burst come within microseconds, and a socket that stopped costs this once.
constexpr DWORD kCompanyWaitMs = 2;

// A slim lock that waits in the process itself: under Wine a contended mutex of the C++ runtime
// waits through the Wine server, one request per wait and per release.
class SlimLock {
public:
    void Lock() { AcquireSRWLockExclusive(&lock_); }
    void Unlock() { ReleaseSRWLockExclusive(&lock_); }
    void LockShared() { AcquireSRWLockShared(&lock_); }
    void UnlockShared() { ReleaseSRWLockShared(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class Exclusive {
public:
    explicit Exclusive(SlimLock& lock) : lock_(lock) { lock_.Lock(); }
    ~Exclusive() {
        if (held_) lock_.Unlock();
    }
    void Unlock() {
        if (held_) lock_.Unlock();
        held_ = false;
    }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

private:
    SlimLock& lock_;
    bool held_ = true;
};

class Shared {
public:
    explicit Shared(SlimLock& lock) : lock_(lock) { lock_.LockShared(); }
    ~Shared() { lock_.UnlockShared(); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

private:
    SlimLock& lock_;
};

// One selected socket.
struct Selection {
    size_t slot = 0;            // the event it signals
    uint32_t mask = 0;          // selected kNet... bits
    uint32_t armed = 0;         // bits that the next readiness will record
    uint32_t pending = 0;       // recorded here, not by the system; handed to the next wait
    uint32_t recorded = 0;      // collected by a wait and not yet taken
    unsigned connectError = 0;  // with kNetConnect pending or recorded
    unsigned closeError = 0;    // with kNetClose recorded
    unsigned enumError = 0;     // WSAEnumNetworkEvents failed for the socket: handed out by TakeEvents
    unsigned readStreak = 0;    // receives that consumed something since the last one that would block
};

// One socket event of a poller and the sockets that signal it (one, unless the poller has more
// sockets than one wait can take events).
struct Slot {
    HANDLE event = nullptr;
    std::vector<SocketHandle> members;
};

// What a waiter is asked to do, and whether it is blocked in the system's wait.
enum WaiterFlag : uint32_t {
    kWaiting = 0x1,     // blocked in WaitForMultipleObjects: a request must set an event
    kWakeSet = 0x2,     // Wake was called
    kTimerSet = 0x4,    // SignalTimer was called
    kRecordSet = 0x8,   // events were recorded here (Selection::pending)
    kSlotAdded = 0x10,  // a new socket event must be waited on
};
constexpr uint32_t kRequests = kWakeSet | kTimerSet | kRecordSet | kSlotAdded;

struct PollerState {
    SlimLock lock;  // guards the selections and slots; held across their enumeration, never a wait
    std::unordered_map<SocketHandle, Selection> sels;
    std::vector<Slot> slots;  // never shrinks while the poller is open, so a slot's index stays
    size_t nextSlot = 0;      // the slot a wait puts first, so that no socket keeps the others waiting
    // Read-only sockets of their own events that the last wait found together, by slot: the waiting
    // thread's own record (no lock), which the next wait takes as the likely company of its socket.
    std::vector<size_t> company;
    std::vector<size_t> found;  // the waiting thread's list of this wait
    HANDLE wake = nullptr;
    HANDLE timer = nullptr;
    std::atomic<uint32_t> flags{0};

    ~PollerState() {
        for (Slot& slot : slots) CloseHandle(slot.event);
        if (wake != nullptr) CloseHandle(wake);
        if (timer != nullptr) CloseHandle(timer);
    }
};
using StatePtr = std::shared_ptr<PollerState>;

struct Table {
    SlimLock lock;
    std::unordered_map<int, StatePtr> pollers;
    std::unordered_map<SocketHandle, StatePtr> owners;  // the poller each selected socket is on
    int nextPoller = 1;
};

// The test seam of Poller::SetRecordLoss.
std::atomic<Poller::IRecordLoss*> g_recordLoss{nullptr};

// Wine names itself through an export of its system library, which Windows' own does not have. Asked
// once: the answer cannot change while the process runs.
bool UnderWine() {
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

// Used by every service thread until the process ends, so it is never destroyed.
Table& GetTable() {
    static Table* table = new Table;
    return *table;
}

StatePtr FindPoller(int id) {
    if (id < 0) return nullptr;
    Table& table = GetTable();
    Shared lock(table.lock);
    auto it = table.pollers.find(id);
    return it == table.pollers.end() ? nullptr : it->second;
}

StatePtr OwnerOf(SocketHandle h) {
    Table& table = GetTable();
    Shared lock(table.lock);
    auto it = table.owners.find(h);
    return it == table.owners.end() ? nullptr : it->second;
}

// Sets a request for the waiter, and its event when the waiter is blocked and was not asked yet.
void Request(PollerState& st, uint32_t flag) {
    const uint32_t old = st.flags.fetch_or(flag);
    if ((old & kWaiting) && !(old & flag)) SetEvent(flag == kTimerSet ? st.timer : st.wake);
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
// condition holds now (a zero-time select). True when one was recorded; the caller then asks the
// waiter to collect it. Read needs no such record: the peek re-enables the system's own. Caller
// holds the poller's lock.
bool RecordReadyNow(SOCKET s, Selection& sel, uint32_t bits) {
    const uint32_t want = bits & sel.armed & (kNetAccept | kNetWrite);
    if (want == 0) return false;
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_SET(s, &readable);
    FD_SET(s, &writable);
    timeval now{0, 0};
    if (select(0, (want & kNetAccept) ? &readable : nullptr, (want & kNetWrite) ? &writable : nullptr, nullptr, &now) <=
        0)
        return false;
    uint32_t ready = 0;
    if ((want & kNetAccept) && FD_ISSET(s, &readable)) ready |= kNetAccept;
    if ((want & kNetWrite) && FD_ISSET(s, &writable)) ready |= kNetWrite;
    sel.armed &= ~ready;
    sel.pending |= ready;
    return ready != 0;
}

// A connect that ended before the socket was selected is recorded here: whether the system
// records such a connect at selection differs between systems, and a lost connect event would
// leave the socket waiting for ever. True when it was recorded. Caller holds the poller's lock.
bool NoteEndedConnect(SOCKET s, Selection& sel) {
    if (!(sel.armed & kNetConnect)) return false;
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
        if (select(0, nullptr, nullptr, &failed, &now) <= 0 || !FD_ISSET(s, &failed)) return false;
        int code = 0;
        int size = sizeof(code);
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size) != 0 || code == 0)
            code = WSAECONNREFUSED;
        error = static_cast<unsigned>(code);
    }
    sel.armed &= ~static_cast<uint32_t>(kNetConnect);
    sel.pending |= kNetConnect;
    sel.connectError = error;
    return true;
}

// Takes the armed ones of the events the system reported into the socket's pending record.
// Caller holds the poller's lock.
void KeepReported(Selection& sel, const WSANETWORKEVENTS& ne, uint32_t bits) {
    const uint32_t got = bits & sel.armed;
    if (got & kNetConnect) sel.connectError = static_cast<unsigned>(ne.iErrorCode[FD_CONNECT_BIT]);
    if (got & kNetClose) sel.closeError = static_cast<unsigned>(ne.iErrorCode[FD_CLOSE_BIT]);
    sel.armed &= ~got;
    sel.pending |= got;
}

// Moves what was recorded for the socket into the record that TakeEvents hands out. True when
// something new was recorded. Caller holds the poller's lock.
bool Publish(Selection& sel) {
    const uint32_t got = sel.pending;
    sel.recorded |= got;
    sel.pending = 0;
    return got != 0 || sel.enumError != 0;
}

// Collects the events of the sockets behind one signalled socket event (the wait has reset it).
// Only armed events count, and events not taken since an earlier wait do not end this one.
bool CollectSlot(PollerState& st, size_t index) {
    Exclusive lock(st.lock);
    if (index >= st.slots.size()) return false;
    bool any = false;
    const std::vector<SocketHandle>& members = st.slots[index].members;
    if (members.size() == 1) {
        // A socket of its own event selected for read alone: the event says that read was
        // recorded, and nothing else can have been; the system's record need not be read.
        auto it = st.sels.find(members.front());
        if (it != st.sels.end() && it->second.mask == kNetRead) {
            WSANETWORKEVENTS ne{};
            ne.lNetworkEvents = FD_READ;
            KeepReported(it->second, ne, kNetRead);
            return Publish(it->second);
        }
    }
    for (SocketHandle h : members) {
        auto it = st.sels.find(h);
        if (it == st.sels.end()) continue;
        Selection& sel = it->second;
        WSANETWORKEVENTS ne{};
        if (WSAEnumNetworkEvents(ToSocket(h), nullptr, &ne) != 0)
            sel.enumError = static_cast<unsigned>(WSAGetLastError());
        else
            KeepReported(sel, ne, static_cast<uint32_t>(ne.lNetworkEvents));
        if (Publish(sel)) any = true;
    }
    return any;
}

// Collects what was recorded here rather than by the system.
bool CollectRecorded(PollerState& st) {
    Exclusive lock(st.lock);
    bool any = false;
    for (auto& [h, sel] : st.sels)
        if (Publish(sel)) any = true;
    return any;
}

// Takes the socket out of its slot and forgets its selection. Caller holds the poller's lock.
bool DropSelection(PollerState& st, SocketHandle h) {
    auto it = st.sels.find(h);
    if (it == st.sels.end()) return false;
    if (it->second.slot < st.slots.size()) {
        std::vector<SocketHandle>& members = st.slots[it->second.slot].members;
        for (auto m = members.begin(); m != members.end(); ++m) {
            if (*m == h) {
                members.erase(m);
                break;
            }
        }
    }
    st.sels.erase(it);
    return true;
}

// The slot for a new selection: an unused one, else a new one while one wait can take it, else
// the least shared. 0 or the system's error code; added tells that a new event was made.
unsigned ChooseSlot(PollerState& st, size_t& index, bool& added) {
    added = false;
    for (size_t i = 0; i < st.slots.size(); ++i) {
        if (st.slots[i].members.empty()) {
            index = i;
            return 0;
        }
    }
    if (st.slots.size() < kMaxSlots) {
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) return static_cast<unsigned>(GetLastError());
        st.slots.push_back(Slot{event, {}});
        index = st.slots.size() - 1;
        added = true;
        return 0;
    }
    index = 0;
    for (size_t i = 1; i < st.slots.size(); ++i)
        if (st.slots[i].members.size() < st.slots[index].members.size()) index = i;
    return 0;
}

// True for a slot that stands for one socket selected for read alone and armed for it: its event is
// set by a datagram and by nothing else, and taking the event is the socket's read record. Caller
// holds the poller's lock.
bool IsLoneReader(const PollerState& st, size_t index) {
    if (index >= st.slots.size() || st.slots[index].members.size() != 1) return false;
    auto it = st.sels.find(st.slots[index].members.front());
    return it != st.sels.end() && it->second.mask == kNetRead && (it->second.armed & kNetRead) != 0;
}

// A peer that sends on several sockets at once (one datagram per channel and block) makes them come
// together again and again. When the socket of slot `first` came with others last time, their
// events are taken by one wait for all of them instead of one wait each: all of them or none, so
// an event that is not set yet stays for a later wait and nothing is lost. 1 when they were taken
// and collected, 0 when there was no such company, -1 when it was not all there. Only the waiting
// thread calls it.
int TakeCompany(PollerState& st, size_t first) {
    if (st.company.size() < 2) return 0;
    bool with = false;
    for (size_t index : st.company) with = with || index == first;
    if (!with) return 0;
    HANDLE events[MAXIMUM_WAIT_OBJECTS];
    size_t slots[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    {
        Shared lock(st.lock);
        for (size_t index : st.company) {
            if (index == first || n == MAXIMUM_WAIT_OBJECTS || !IsLoneReader(st, index)) continue;
            slots[n] = index;
            events[n++] = st.slots[index].event;
        }
    }
    if (n == 0) return 0;
    const DWORD rc = WaitForMultipleObjects(n, events, TRUE, kCompanyWaitMs);
    if (rc >= WAIT_OBJECT_0 + n) return -1;
    for (DWORD i = 0; i < n; ++i) {
        CollectSlot(st, slots[i]);
        st.found.push_back(slots[i]);
    }
    return 1;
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
    auto st = std::make_shared<PollerState>();
    st->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (st->wake == nullptr) return static_cast<unsigned>(GetLastError());
    st->timer = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (st->timer == nullptr) return static_cast<unsigned>(GetLastError());
    int id = 0;
    {
        Table& table = GetTable();
        Exclusive lock(table.lock);
        id = table.nextPoller++;
        if (table.nextPoller <= 0) table.nextPoller = 1;
        table.pollers[id] = st;
    }
    // The event handles stay owned by the poller's state; the fields only tell that it is open.
    wake_ = HandleToLong(st->wake);
    timer_ = HandleToLong(st->timer);
    epoll_ = id;
    return 0;
}

void Poller::Close() {
    const int id = epoll_.exchange(-1);
    wake_ = -1;
    timer_ = -1;
    if (id < 0) return;
    StatePtr st;
    {
        Table& table = GetTable();
        Exclusive lock(table.lock);
        auto it = table.pollers.find(id);
        if (it == table.pollers.end()) return;
        st = std::move(it->second);
        table.pollers.erase(it);
        for (auto owner = table.owners.begin(); owner != table.owners.end();) {
            if (owner->second == st)
                owner = table.owners.erase(owner);
            else
                ++owner;
        }
    }
    Exclusive lock(st->lock);
    for (auto& entry : st->sels) WSAEventSelect(ToSocket(entry.first), nullptr, 0);
    st->sels.clear();
    for (Slot& slot : st->slots) slot.members.clear();
    // The events close with the last reference to the state.
}

bool Poller::IsOpen() const {
    return epoll_.load() >= 0 && wake_.load() != -1 && timer_.load() != -1;
}

void Poller::Wake() {
    if (StatePtr st = FindPoller(epoll_.load())) Request(*st, kWakeSet);
}

void Poller::SignalTimer() {
    if (StatePtr st = FindPoller(epoll_.load())) Request(*st, kTimerSet);
}

Poller::WaitResult Poller::Wait(unsigned timeoutMs, unsigned& err) {
    err = 0;
    StatePtr st = FindPoller(epoll_.load());
    if (!st) {
        err = ERROR_INVALID_HANDLE;
        return WaitResult::Failed;
    }
    const bool forever = timeoutMs > 0x7FFFFFFFu;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    bool timedOut = false;
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    size_t slotAt[MAXIMUM_WAIT_OBJECTS];
    for (;;) {
        // Requests made since the last wait are answered without the system: a wake before the
        // sockets' events, both before the timer.
        uint32_t f = st->flags.load();
        for (;;) {
            if (f & kWakeSet) {
                if (st->flags.compare_exchange_weak(f, f & ~kWakeSet)) return WaitResult::Wake;
            } else if (f & kRecordSet) {
                if (st->flags.compare_exchange_weak(f, f & ~kRecordSet)) {
                    if (CollectRecorded(*st)) return WaitResult::Wake;
                    f = st->flags.load();
                }
            } else if (f & kSlotAdded) {
                // The events are read below, after this loop.
                if (st->flags.compare_exchange_weak(f, f & ~kSlotAdded)) f &= ~kSlotAdded;
            } else if (f & kTimerSet) {
                if (st->flags.compare_exchange_weak(f, f & ~kTimerSet)) return WaitResult::Timer;
            } else if (timedOut) {
                return WaitResult::Timeout;
            } else if (st->flags.compare_exchange_weak(f, f | kWaiting)) {
                break;  // no request: a request made from now on sets an event
            }
        }
        // The order gives the precedence of events set at once; the sockets' events take turns.
        DWORD count = 0;
        handles[count++] = st->wake;
        {
            Shared lock(st->lock);
            const size_t n = st->slots.size();
            for (size_t i = 0; i < n; ++i) {
                const size_t index = (st->nextSlot + i) % n;
                slotAt[count] = index;
                handles[count++] = st->slots[index].event;
            }
        }
        const DWORD timerAt = count;
        handles[count++] = st->timer;
        DWORD timeout = INFINITE;
        if (!forever) {
            const ULONGLONG now = GetTickCount64();
            timeout = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        }
        const DWORD rc = WaitForMultipleObjects(count, handles, FALSE, timeout);
        st->flags.fetch_and(~static_cast<uint32_t>(kWaiting));
        if (rc == WAIT_TIMEOUT) {
            timedOut = true;  // requests that came meanwhile still win
            continue;
        }
        if (rc == WAIT_OBJECT_0 || rc == WAIT_OBJECT_0 + timerAt) continue;  // the flags tell what was asked
        if (rc > WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + timerAt) {
            DWORD at = rc - WAIT_OBJECT_0;
            // Only the waiting thread uses these.
            st->nextSlot = slotAt[at] + 1;
            st->found.assign(1, slotAt[at]);
            bool any = CollectSlot(*st, slotAt[at]);
            if (TakeCompany(*st, slotAt[at]) > 0) {
                any = true;
            } else {
                // The wait names the first event set; the sockets whose events are set behind it
                // are served in the same pass: each is taken (and reset) without waiting.
                while (++at < timerAt) {
                    const DWORD more = WaitForMultipleObjects(timerAt - at, handles + at, FALSE, 0);
                    if (more >= WAIT_OBJECT_0 + (timerAt - at)) break;  // none set (or the check failed)
                    at += more - WAIT_OBJECT_0;
                    if (CollectSlot(*st, slotAt[at])) any = true;
                    st->found.push_back(slotAt[at]);
                }
            }
            st->company.swap(st->found);
            if (any) return WaitResult::Wake;
            continue;  // only records that were out of date: the wait goes on
        }
        err = rc == WAIT_FAILED ? static_cast<unsigned>(GetLastError()) : 0;
        if (err == 0) err = ERROR_INVALID_HANDLE;  // an abandoned wait: these events have no owner
        return WaitResult::Failed;
    }
}

unsigned Poller::Select(SocketHandle h, uint32_t bits) {
    if (IsBadHandle(h)) return Failed(WSAENOTSOCK);
    StatePtr st = FindPoller(epoll_.load());
    if (!st) return Failed(ERROR_INVALID_HANDLE);
    const SOCKET s = ToSocket(h);
    const uint32_t mask = bits & kAllEvents;
    StatePtr previous;
    {
        Table& table = GetTable();
        Exclusive lock(table.lock);
        auto it = table.owners.find(h);
        if (it != table.owners.end()) {
            previous = std::move(it->second);
            table.owners.erase(it);
        }
    }
    bool wasSelected = false;
    if (previous && previous != st) {
        Exclusive lock(previous->lock);
        wasSelected = DropSelection(*previous, h);
    }
    Exclusive lock(st->lock);
    if (DropSelection(*st, h)) wasSelected = true;
    if (mask == 0) {
        if (wasSelected && WSAEventSelect(s, nullptr, 0) != 0) return winsock::LastError();
        return 0;
    }
    size_t index = 0;
    bool added = false;
    if (unsigned rc = ChooseSlot(*st, index, added)) return Failed(rc);
    // Replaces any earlier selection and clears the events the system recorded for it.
    if (WSAEventSelect(s, st->slots[index].event, static_cast<long>(mask)) != 0) {
        const unsigned code = winsock::LastError();
        lock.Unlock();
        if (added) Request(*st, kSlotAdded);
        return code;
    }
    Selection sel;
    sel.slot = index;
    sel.mask = mask;
    sel.armed = mask;
    // Arms afresh whatever the system remembers of an earlier selection (some systems do not
    // record again an event reported before it): a receive that only peeks re-enables read, and
    // what is ready now is recorded here.
    if (mask & (kNetRead | kNetOob)) ReadableNow(s);
    bool recorded = NoteEndedConnect(s, sel);
    if (RecordReadyNow(s, sel, mask)) recorded = true;
    st->slots[index].members.push_back(h);
    st->sels[h] = sel;
    lock.Unlock();
    {
        Table& table = GetTable();
        Exclusive tableLock(table.lock);
        table.owners[h] = st;
    }
    if (added) Request(*st, kSlotAdded);
    if (recorded) Request(*st, kRecordSet);
    return 0;
}

// Windows records read again when a receive leaves data behind. Wine drops that record now and
// then, and then nothing reports the socket until a new datagram comes; only there does a reader
// need to look for what it left behind.
bool Poller::RecordsWaitingData() {
    return g_recordLoss.load(std::memory_order_acquire) == nullptr && !UnderWine();
}

void Poller::SetRecordLoss(IRecordLoss* loss) {
    g_recordLoss.store(loss, std::memory_order_release);
}

unsigned Poller::TakeEvents(SocketHandle h, NetEvents& out) {
    out = NetEvents{};
    if (IsBadHandle(h)) return Failed(WSAENOTSOCK);
    StatePtr st = FindPoller(epoll_.load());
    if (!st) return 0;
    Exclusive lock(st->lock);
    auto it = st->sels.find(h);
    if (it == st->sels.end()) return 0;
    Selection& sel = it->second;
    if (unsigned code = sel.enumError) {
        sel.enumError = 0;
        return Failed(code);
    }
    out.bits = sel.recorded;
    if (IRecordLoss* loss = g_recordLoss.load(std::memory_order_acquire))
        if ((out.bits & kNetRead) && loss->DropReadRecord(h)) out.bits &= ~static_cast<uint32_t>(kNetRead);
    out.connectError = (sel.recorded & kNetConnect) ? sel.connectError : 0;
    out.closeError = (sel.recorded & kNetClose) ? sel.closeError : 0;
    sel.recorded = 0;
    if (!(sel.pending & kNetConnect)) sel.connectError = 0;
    if (!(sel.pending & kNetClose)) sel.closeError = 0;
    return 0;
}

// Connect and close are recorded once per selection; only the other events come back.
void SocketRearm(SocketHandle h, uint32_t bits) {
    if (IsBadHandle(h)) return;
    StatePtr st = OwnerOf(h);
    if (!st) return;
    Exclusive lock(st->lock);
    auto it = st->sels.find(h);
    if (it == st->sels.end()) return;
    it->second.armed |= bits & it->second.mask & kRearmable;
}

void SocketForget(SocketHandle h) {
    if (IsBadHandle(h)) return;
    StatePtr st;
    {
        Table& table = GetTable();
        Exclusive lock(table.lock);
        auto it = table.owners.find(h);
        if (it == table.owners.end()) return;
        st = std::move(it->second);
        table.owners.erase(it);
    }
    Exclusive lock(st->lock);
    if (DropSelection(*st, h)) WSAEventSelect(ToSocket(h), nullptr, 0);
}

namespace winsock {

void RearmAndRecordReady(SocketHandle h, uint32_t bits) {
    if (IsBadHandle(h)) return;
    StatePtr st = OwnerOf(h);
    if (!st) return;
    bool recorded = false;
    {
        Exclusive lock(st->lock);
        auto it = st->sels.find(h);
        if (it == st->sels.end()) return;
        Selection& sel = it->second;
        const uint32_t add = bits & sel.mask & kRearmable;
        sel.armed |= add;
        const SOCKET s = ToSocket(h);
        if (add & (kNetRead | kNetOob)) ReadableNow(s);
        recorded = RecordReadyNow(s, sel, add);
    }
    if (recorded) Request(*st, kRecordSet);
}

bool ReceiveEnded(SocketHandle h, bool wouldBlock) {
    if (IsBadHandle(h)) return false;
    StatePtr st = OwnerOf(h);
    if (!st) return false;
    bool again = false;
    bool recorded = false;
    {
        Exclusive lock(st->lock);
        auto it = st->sels.find(h);
        if (it == st->sels.end()) return false;
        Selection& sel = it->second;
        if (!wouldBlock) {
            if (sel.readStreak < 2) ++sel.readStreak;
            return false;
        }
        // A receive that left data behind made the system record read again; when a later one
        // took the rest, that record is out of date. Only a run of two or more receives can leave
        // one behind: the record and the socket event are cleared here rather than ending the
        // next wait for nothing.
        const bool stale = sel.readStreak >= 2;
        sel.readStreak = 0;
        if (!stale) return false;
        const Slot& slot = st->slots[sel.slot];
        // A shared event is left alone: it may stand for another socket too.
        HANDLE event = slot.members.size() == 1 ? slot.event : nullptr;
        WSANETWORKEVENTS ne{};
        if (WSAEnumNetworkEvents(ToSocket(h), event, &ne) != 0) {
            sel.enumError = static_cast<unsigned>(WSAGetLastError());
            recorded = true;
        } else {
            const uint32_t bits = static_cast<uint32_t>(ne.lNetworkEvents);
            // The read record may also stand for a datagram that came after the receive that
            // would block; one more receive tells, and re-enables the system's read event.
            again = (bits & kNetRead) != 0;
            // Other events taken with it go to the next wait.
            KeepReported(sel, ne, bits & ~static_cast<uint32_t>(kNetRead));
            recorded = sel.pending != 0;
        }
    }
    if (recorded) Request(*st, kRecordSet);
    return again;
}

}  // namespace winsock

}  // namespace plat
