// POSIX backend of the readiness poller: epoll with one-shot interest per socket for the network
// events, and two eventfd counters for the wake and timer events. The record of which events are
// armed, recorded and enabled lives in one process-wide table, so that the socket calls can re-arm
// a socket without knowing its poller.
#include "platform/Poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace plat {
namespace {

constexpr uint64_t kWakeKey = ~uint64_t{0};
constexpr uint64_t kTimerKey = ~uint64_t{0} - 1;

// One selected socket.
struct Selection {
    int epfd = -1;
    uint32_t id = 0;        // tells a current selection from an earlier one of the same handle
    uint32_t mask = 0;      // selected kNet... bits
    uint32_t armed = 0;     // bits that the next readiness will record
    uint32_t recorded = 0;  // bits recorded and not yet taken
    unsigned connectError = 0;
    unsigned closeError = 0;
    bool enabled = false;  // the one-shot interest is enabled in the kernel
};

struct Table {
    std::mutex mu;
    std::unordered_map<int, Selection> byHandle;
    uint32_t nextId = 1;
};

// Used by every service thread until the process ends, so it is never destroyed.
Table& GetTable() {
    static Table* table = new Table;
    return *table;
}

uint32_t InterestOf(uint32_t armed) {
    uint32_t ev = EPOLLONESHOT;
    if (armed & (kNetRead | kNetAccept)) ev |= EPOLLIN;
    if (armed & (kNetWrite | kNetConnect)) ev |= EPOLLOUT;
    if (armed & kNetOob) ev |= EPOLLPRI;
    if (armed & kNetClose) ev |= EPOLLRDHUP;
    return ev;
}

uint64_t KeyOf(int fd, uint32_t id) {
    return (uint64_t{id} << 32) | static_cast<uint32_t>(fd);
}

// Enables the one-shot interest for the armed bits, or leaves it disabled when none is armed.
// Caller holds the table lock.
void Apply(int fd, Selection& sel) {
    if (sel.armed == 0) return;
    epoll_event ev{};
    ev.events = InterestOf(sel.armed);
    ev.data.u64 = KeyOf(fd, sel.id);
    if (epoll_ctl(sel.epfd, EPOLL_CTL_MOD, fd, &ev) == 0) sel.enabled = true;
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
    sel.enabled = false;  // one-shot: the kernel disabled the interest when it reported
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
    sel.armed &= ~got;
    sel.recorded |= got;
    // A report that records nothing (an error condition none of the armed events stands for)
    // leaves the interest disabled until a consuming call re-arms it, so it cannot repeat at once.
    if (got != 0) Apply(fd, sel);
    return got != 0;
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
    epoll_event events[64];
    const int timeout = timeoutMs > 0x7FFFFFFFu ? -1 : static_cast<int>(timeoutMs);
    int n = epoll_wait(ep, events, 64, timeout);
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
        if (it == table.byHandle.end() || it->second.epfd != ep || it->second.id != static_cast<uint32_t>(key >> 32))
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
    return WaitResult::Timeout;
}

unsigned Poller::Select(SocketHandle h, uint32_t bits) {
    const int ep = epoll_.load();
    if (h < 0 || h > 0x7FFFFFFF || ep < 0) return Failed(EBADF);
    const int fd = static_cast<int>(h);
    Table& table = GetTable();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.byHandle.find(fd);
    if (it != table.byHandle.end()) {
        epoll_ctl(it->second.epfd, EPOLL_CTL_DEL, fd, nullptr);
        table.byHandle.erase(it);
    }
    if (bits == 0) return 0;
    Selection sel;
    sel.epfd = ep;
    sel.id = table.nextId++;
    if (table.nextId == 0) table.nextId = 1;
    sel.mask = bits;
    sel.armed = bits;
    epoll_event ev{};
    ev.events = InterestOf(sel.armed);
    ev.data.u64 = KeyOf(fd, sel.id);
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return Failed(static_cast<unsigned>(errno));
    sel.enabled = true;
    table.byHandle.emplace(fd, sel);
    return 0;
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
    out.connectError = sel.connectError;
    out.closeError = sel.closeError;
    sel.recorded = 0;
    sel.connectError = 0;
    sel.closeError = 0;
    return 0;
}

void SocketRearm(SocketHandle h, uint32_t bits) {
    if (h < 0 || h > 0x7FFFFFFF) return;
    const int fd = static_cast<int>(h);
    Table& table = GetTable();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.byHandle.find(fd);
    if (it == table.byHandle.end()) return;
    Selection& sel = it->second;
    // Connect and close are reported once per selection; only the other events come back.
    const uint32_t add = bits & sel.mask & ~static_cast<uint32_t>(kNetConnect | kNetClose);
    const uint32_t armed = sel.armed | add;
    if (armed == sel.armed && sel.enabled) return;
    sel.armed = armed;
    Apply(fd, sel);
}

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
