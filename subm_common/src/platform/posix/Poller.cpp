// POSIX backend of the readiness poller: epoll with edge-triggered interest per socket for the
// network events, and two eventfd counters for the wake and timer events. The record of which events
// are armed, recorded and registered lives in one process-wide table, so that the socket calls can
// re-arm a socket without knowing its poller.
//
// Edge-triggered interest reports a new datagram once, whether or not an event is armed for it, so
// the record decides what counts: a report of an event that is not armed (a socket nobody reads)
// drops that interest until a consuming call re-arms it, and a thread waits on rather than spins.
// Re-arming an event whose interest stays registered needs no system call; a receive that leaves
// the queue empty (it would block, or a batch came back short) ends the drain, and a receive that
// may have left data behind has the next wait ask the system again.
#include "platform/Poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/posix/Readiness.h"

namespace plat {
namespace {

constexpr uint64_t kWakeKey = ~uint64_t{0};
constexpr uint64_t kTimerKey = ~uint64_t{0} - 1;
constexpr uint32_t kReadLike = kNetRead | kNetAccept;
constexpr uint32_t kWriteLike = kNetWrite | kNetConnect;

// One selected socket.
struct Selection {
    int epfd = -1;
    uint32_t id = 0;        // tells a current selection from an earlier one of the same handle
    uint32_t mask = 0;      // selected kNet... bits
    uint32_t armed = 0;     // bits that the next readiness will record
    uint32_t recorded = 0;  // bits recorded and not yet taken
    unsigned connectError = 0;
    unsigned closeError = 0;
    uint32_t events = 0;      // epoll events registered for the socket (edge-triggered)
    uint32_t readSeq = 0;     // read records so far
    bool unsure = false;      // a receive may have left data behind: the next wait asks the system
    bool knownEmpty = false;  // the last receive left the queue empty, and nothing came since
    posix::HeldDatagrams held;
};

struct Table {
    std::mutex mu;
    std::unordered_map<int, Selection> byHandle;
    std::vector<std::pair<int, int>> unsure;  // (epoll fd, socket fd) of selections marked unsure
    uint32_t nextId = 1;
};

// The test seam of Poller::SetRecordLoss.
std::atomic<Poller::IRecordLoss*> g_recordLoss{nullptr};

// Used by every service thread until the process ends, so it is never destroyed.
Table& GetTable() {
    static Table* table = new Table;
    return *table;
}

// The epoll events that the armed bits need.
uint32_t InterestOf(uint32_t armed) {
    uint32_t ev = 0;
    if (armed & kReadLike) ev |= EPOLLIN;
    if (armed & kWriteLike) ev |= EPOLLOUT;
    if (armed & kNetOob) ev |= EPOLLPRI;
    if (armed & kNetClose) ev |= EPOLLRDHUP;
    return ev;
}

uint64_t KeyOf(int fd, uint32_t id) {
    return (uint64_t{id} << 32) | static_cast<uint32_t>(fd);
}

// Registers the events for the socket. A change (and force, with the same events) makes the system
// look at the socket's state again and report at once what holds now. Caller holds the table lock.
void Register(int fd, Selection& sel, uint32_t events, bool force = false) {
    if (events == sel.events && !force) return;
    epoll_event ev{};
    ev.events = events | EPOLLET;
    ev.data.u64 = KeyOf(fd, sel.id);
    if (epoll_ctl(sel.epfd, EPOLL_CTL_MOD, fd, &ev) == 0) sel.events = events;
}

unsigned PendingError(int fd) {
    int code = 0;
    socklen_t len = sizeof(code);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) return static_cast<unsigned>(errno);
    return static_cast<unsigned>(code);
}

// Turns one readiness report into recorded events, disarming what it records. Caller holds the
// table lock. Returns true when something new was recorded.
bool Record(int fd, Selection& sel, uint32_t revents) {
    uint32_t got = 0;
    const bool in = revents & (EPOLLIN | EPOLLERR | EPOLLHUP);
    const bool out = revents & (EPOLLOUT | EPOLLERR | EPOLLHUP);
    if ((sel.armed & kNetRead) && in) got |= kNetRead;
    if ((sel.armed & kNetAccept) && (revents & EPOLLIN)) got |= kNetAccept;
    if ((sel.armed & kNetConnect) && out) {
        got |= kNetConnect;
        sel.connectError = PendingError(fd);
        if (sel.connectError == 0 && (sel.armed & kNetWrite)) got |= kNetWrite;
    } else if ((sel.armed & kNetWrite) && out) {
        got |= kNetWrite;
    }
    if ((sel.armed & kNetOob) && (revents & EPOLLPRI)) got |= kNetOob;
    if ((sel.armed & kNetClose) && (revents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        got |= kNetClose;
        sel.closeError = (revents & EPOLLERR) ? PendingError(fd) : 0;
    }
    if (revents & (EPOLLIN | EPOLLERR)) {
        ++sel.readSeq;  // something came: an earlier "queue empty" no longer holds
        sel.knownEmpty = false;
    }
    sel.armed &= ~got;
    sel.recorded |= got;
    // Read interest stays registered after it recorded: the consuming receive re-arms it soon, and
    // then needs no system call. Interest reported while nothing was armed for it goes until a
    // consuming call re-arms it. Write, connect and close interest goes as soon as it is not armed:
    // every send would report the socket writable again.
    uint32_t events = sel.events;
    if ((revents & EPOLLIN) && !(got & kReadLike) && !(sel.armed & kReadLike)) events &= ~EPOLLIN;
    if ((revents & EPOLLPRI) && !(got & kNetOob) && !(sel.armed & kNetOob)) events &= ~EPOLLPRI;
    if (!(sel.armed & kWriteLike)) events &= ~EPOLLOUT;
    if (!(sel.armed & kNetClose)) events &= ~EPOLLRDHUP;
    Register(fd, sel, events);
    return got != 0;
}

// Asks the system again about the sockets of this poller whose last receive may have left data
// behind: a registration made anew reports at once what holds now. A datagram held for the next
// receive is readable without asking. Returns true when something was recorded.
bool CheckUnsure(int ep) {
    Table& table = GetTable();
    std::lock_guard<std::mutex> lock(table.mu);
    if (table.unsure.empty()) return false;
    bool recorded = false;
    auto keep = table.unsure.begin();
    for (auto it = table.unsure.begin(); it != table.unsure.end(); ++it) {
        if (it->first != ep) {
            *keep++ = *it;
            continue;
        }
        auto sel = table.byHandle.find(it->second);
        if (sel == table.byHandle.end() || sel->second.epfd != ep || !sel->second.unsure) continue;
        Selection& s = sel->second;
        s.unsure = false;
        if (s.held.count != 0 && (s.armed & kNetRead)) {
            s.armed &= ~static_cast<uint32_t>(kNetRead);
            s.recorded |= kNetRead;
            recorded = true;
        } else if (s.armed & (kReadLike | kNetOob)) {
            Register(it->second, s, s.events | InterestOf(s.armed), true);
        }
    }
    table.unsure.erase(keep, table.unsure.end());
    return recorded;
}

// Has the next wait ask the system whether the socket still holds something. Caller holds the
// table lock.
void MarkUnsure(Table& table, int fd, Selection& sel) {
    if (sel.unsure) return;
    sel.unsure = true;
    table.unsure.emplace_back(sel.epfd, fd);
}

// Runs fn(table, fd, selection) under the table lock when the handle has a selection; false when
// it has none (or is no descriptor).
template <typename Fn>
bool WithSelection(SocketHandle h, Fn&& fn) {
    if (h < 0 || h > 0x7FFFFFFF) return false;
    const int fd = static_cast<int>(h);
    Table& table = GetTable();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.byHandle.find(fd);
    if (it == table.byHandle.end()) return false;
    fn(table, fd, it->second);
    return true;
}

// Milliseconds of the monotonic clock.
uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Keeps a selection failure as the thread's last socket error, as the socket calls do.
unsigned Failed(unsigned code) {
    SetLastSocketError(code);
    return code;
}

void CloseFd(std::atomic<int>& fd) {
    int old = fd.exchange(-1);
    if (old >= 0) ::close(old);
}

void Signal(const std::atomic<int>& fd) {
    int f = fd.load();
    if (f < 0) return;
    uint64_t one = 1;
    // A full counter means the event is set already; nothing is lost by ignoring the result.
    [[maybe_unused]] ssize_t n = ::write(f, &one, sizeof(one));
}

void Reset(int fd) {
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof(value));
}

}  // namespace

Poller::~Poller() {
    Close();
}

unsigned Poller::Open() {
    if (IsOpen()) return 0;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return static_cast<unsigned>(errno);
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        unsigned code = static_cast<unsigned>(errno);
        ::close(ep);
        return code;
    }
    int timer = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (timer < 0) {
        unsigned code = static_cast<unsigned>(errno);
        ::close(wake);
        ::close(ep);
        return code;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    int rc = epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
    if (rc == 0) {
        ev.data.u64 = kTimerKey;
        rc = epoll_ctl(ep, EPOLL_CTL_ADD, timer, &ev);
    }
    if (rc != 0) {
        unsigned code = static_cast<unsigned>(errno);
        ::close(timer);
        ::close(wake);
        ::close(ep);
        return code;
    }
    wake_ = wake;
    timer_ = timer;
    epoll_ = ep;
    return 0;
}

void Poller::Close() {
    int ep = epoll_.load();
    if (ep >= 0) {
        Table& table = GetTable();
        std::lock_guard<std::mutex> lock(table.mu);
        for (auto it = table.byHandle.begin(); it != table.byHandle.end();) {
            if (it->second.epfd == ep)
                it = table.byHandle.erase(it);
            else
                ++it;
        }
        table.unsure.erase(std::remove_if(table.unsure.begin(), table.unsure.end(),
                                          [ep](const std::pair<int, int>& e) { return e.first == ep; }),
                           table.unsure.end());
    }
    CloseFd(epoll_);
    CloseFd(wake_);
    CloseFd(timer_);
}

bool Poller::IsOpen() const {
    return epoll_.load() >= 0 && wake_.load() >= 0 && timer_.load() >= 0;
}

void Poller::Wake() {
    Signal(wake_);
}

void Poller::SignalTimer() {
    Signal(timer_);
}

Poller::WaitResult Poller::Wait(unsigned timeoutMs, unsigned& err) {
    err = 0;
    const int ep = epoll_.load();
    if (ep < 0) {
        err = EBADF;
        return WaitResult::Failed;
    }
    const bool forever = timeoutMs > 0x7FFFFFFFu;
    const uint64_t deadline = forever ? 0 : NowMs() + timeoutMs;
    epoll_event events[64];
    for (;;) {
        if (CheckUnsure(ep)) return WaitResult::Wake;
        int timeout = -1;
        if (!forever) {
            const uint64_t now = NowMs();
            timeout = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        const int n = epoll_wait(ep, events, 64, timeout);
        if (n < 0) {
            err = static_cast<unsigned>(errno);
            return WaitResult::Failed;
        }
        bool wake = false;
        bool timer = false;
        bool recorded = false;
        Table& table = GetTable();
        std::unique_lock<std::mutex> lock(table.mu, std::defer_lock);
        for (int i = 0; i < n; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == kWakeKey) {
                wake = true;
                continue;
            }
            if (key == kTimerKey) {
                timer = true;
                continue;
            }
            if (!lock.owns_lock()) lock.lock();
            const int fd = static_cast<int>(static_cast<uint32_t>(key));
            auto it = table.byHandle.find(fd);
            if (it == table.byHandle.end() || it->second.epfd != ep ||
                it->second.id != static_cast<uint32_t>(key >> 32))
                continue;  // a report for a selection that has been replaced or dropped meanwhile
            if (Record(fd, it->second, events[i].events)) recorded = true;
        }
        if (lock.owns_lock()) lock.unlock();
        if (wake) Reset(wake_.load());
        if (wake || recorded) return WaitResult::Wake;
        if (timer) {
            Reset(timer_.load());
            return WaitResult::Timer;
        }
        if (n == 0) return WaitResult::Timeout;
        // Only reports of events nobody armed: they recorded nothing, and the wait goes on.
    }
}

unsigned Poller::Select(SocketHandle h, uint32_t bits) {
    const int ep = epoll_.load();
    if (h < 0 || h > 0x7FFFFFFF || ep < 0) return Failed(EBADF);
    const int fd = static_cast<int>(h);
    Table& table = GetTable();
    std::lock_guard<std::mutex> lock(table.mu);
    posix::HeldDatagrams held;
    auto it = table.byHandle.find(fd);
    if (it != table.byHandle.end()) {
        epoll_ctl(it->second.epfd, EPOLL_CTL_DEL, fd, nullptr);
        // Datagrams taken along by a receive stay the socket's next ones.
        if (bits != 0) held = std::move(it->second.held);
        table.byHandle.erase(it);
    }
    if (bits == 0) return 0;
    Selection sel;
    sel.epfd = ep;
    sel.id = table.nextId++;
    if (table.nextId == 0) table.nextId = 1;
    sel.mask = bits;
    sel.armed = bits;
    sel.held = std::move(held);
    epoll_event ev{};
    ev.events = InterestOf(sel.armed) | EPOLLET;
    ev.data.u64 = KeyOf(fd, sel.id);
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return Failed(static_cast<unsigned>(errno));
    sel.events = InterestOf(sel.armed);
    auto placed = table.byHandle.emplace(fd, std::move(sel)).first;
    // A held datagram is readable without the system: the next wait records it.
    if (placed->second.held.count != 0) MarkUnsure(table, fd, placed->second);
    return 0;
}

// A receive that leaves data behind is always reported again by the next wait.
bool Poller::RecordsWaitingData() {
    return g_recordLoss.load(std::memory_order_acquire) == nullptr;
}

void Poller::SetRecordLoss(IRecordLoss* loss) {
    g_recordLoss.store(loss, std::memory_order_release);
}

unsigned Poller::TakeEvents(SocketHandle h, NetEvents& out) {
    out = NetEvents{};
    if (h < 0 || h > 0x7FFFFFFF) return Failed(EBADF);
    const int fd = static_cast<int>(h);
    Table& table = GetTable();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.byHandle.find(fd);
    if (it == table.byHandle.end() || it->second.epfd != epoll_.load()) return 0;
    Selection& sel = it->second;
    out.bits = sel.recorded;
    if (IRecordLoss* loss = g_recordLoss.load(std::memory_order_acquire))
        if ((out.bits & kNetRead) && loss->DropReadRecord(h)) out.bits &= ~static_cast<uint32_t>(kNetRead);
    out.connectError = sel.connectError;
    out.closeError = sel.closeError;
    sel.recorded = 0;
    sel.connectError = 0;
    sel.closeError = 0;
    return 0;
}

void SocketRearm(SocketHandle h, uint32_t bits) {
    WithSelection(h, [bits](Table&, int fd, Selection& sel) {
        // Connect and close are reported once per selection; only the other events come back.
        sel.armed |= bits & sel.mask & ~static_cast<uint32_t>(kNetConnect | kNetClose);
        // Interest still registered needs nothing; interest registered anew reports what holds now.
        Register(fd, sel, sel.events | InterestOf(sel.armed));
    });
}

namespace posix {

ReceiveTicket ReceiveBegin(SocketHandle h, void* buf, size_t cap, size_t& got, void* from16) {
    ReceiveTicket ticket;
    got = 0;
    WithSelection(h, [&](Table& table, int fd, Selection& sel) {
        ticket.selected = true;
        sel.armed |= (kNetRead | kNetOob) & sel.mask;
        Register(fd, sel, sel.events | InterestOf(sel.armed));
        ticket.readSeq = sel.readSeq;
        HeldDatagrams& queue = sel.held;
        if (queue.count != 0) {
            HeldDatagram& held = queue.slot[0];
            held.held = false;
            std::memcpy(from16, held.from, sizeof(held.from));
            ticket.served = true;
            if (held.len > cap || held.len > held.data.size()) {
                ticket.code = EMSGSIZE;
            } else {
                if (held.len != 0) std::memcpy(buf, held.data.data(), held.len);
                got = held.len;
            }
            // The rest move up; their buffers are swapped, not copied.
            for (size_t i = 1; i < queue.count; ++i) std::swap(queue.slot[i - 1], queue.slot[i]);
            --queue.count;
            if (queue.count == 0 && queue.emptyBehind && sel.readSeq == queue.readSeq) {
                // The receive that took it along left the queue empty, and nothing came since.
                sel.unsure = false;
                sel.knownEmpty = true;
                return;
            }
            // What follows is held or not known: the next wait asks, unless a receive does.
            sel.knownEmpty = false;
            MarkUnsure(table, fd, sel);
            return;
        }
        if (sel.knownEmpty) {
            sel.knownEmpty = false;
            ticket.knownEmpty = true;
        }
    });
    return ticket;
}

void ReceiveEnd(SocketHandle h, const ReceiveTicket& ticket, bool emptied, HeldDatagram* taken,
                size_t takenCount) {
    if (!ticket.selected) return;
    WithSelection(h, [&](Table& table, int fd, Selection& sel) {
        HeldDatagrams& queue = sel.held;
        // A system receive runs only when nothing is held, so the slots are free; a datagram that
        // would not fit is not kept (it cannot happen).
        for (size_t i = 0; i < takenCount && taken != nullptr; ++i) {
            if (!taken[i].held || queue.count == kMaxHeld) continue;
            std::swap(queue.slot[queue.count++], taken[i]);
            taken[i].held = false;
        }
        // Only while nothing came since the receive began: a later datagram has its own report.
        const bool nothingSince = sel.readSeq == ticket.readSeq;
        if (queue.count != 0) {
            queue.emptyBehind = emptied && nothingSince;
            queue.readSeq = sel.readSeq;
            sel.knownEmpty = false;
            MarkUnsure(table, fd, sel);
            return;
        }
        if (emptied) {
            sel.unsure = false;
            sel.knownEmpty = nothingSince;
            return;
        }
        sel.knownEmpty = false;
        MarkUnsure(table, fd, sel);
    });
}

bool HoldsDatagrams(SocketHandle h) {
    bool held = false;
    WithSelection(h, [&](Table&, int, Selection& sel) { held = sel.held.count != 0; });
    return held;
}

void ConsumeEnded(SocketHandle h, bool emptied) {
    WithSelection(h, [emptied](Table& table, int fd, Selection& sel) {
        if (emptied)
            sel.unsure = false;
        else
            MarkUnsure(table, fd, sel);
    });
}

}  // namespace posix

void SocketForget(SocketHandle h) {
    if (h < 0 || h > 0x7FFFFFFF) return;
    const int fd = static_cast<int>(h);
    Table& table = GetTable();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.byHandle.find(fd);
    if (it == table.byHandle.end()) return;
    epoll_ctl(it->second.epfd, EPOLL_CTL_DEL, fd, nullptr);
    table.byHandle.erase(it);
}

}  // namespace plat
