// Tests of the threading primitives: os thread functions and priorities, os::MyThread runs, the
// "LOCK:" line of TracedLock (driven by the fake clock), StaticMutexHolder under a race, ConcurrentQueue
// with several producers and consumers, and os::RunAsync.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/OutletCapture.h"
#include "core/Threads.h"
#include "platform/SysError.h"
#include "platform/Thread.h"
#include "support/FakeClock.h"

#if defined(_WIN32)
// After the library's headers, whose names the system header's macros would rename.
#include <windows.h>
#endif

using coretest::OutletCapture;
using testsupport::FakeClock;

namespace {

// Waits, polling, until pred holds; false after the timeout.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A gate that test threads wait on until the test opens it.
class Gate {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

#if !defined(_WIN32)
int ThreadNice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}
#endif

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Thread functions

TEST(OsThreadFunctions, IdsAndSleep) {
    EXPECT_TRUE(os::Sleep(0));
    const unsigned mine = os::GetCurrentThreadId();
#if !defined(_WIN32)
    EXPECT_EQ(static_cast<unsigned>(gettid()), mine);
#endif
    unsigned other = 0;
    std::thread([&] { other = os::GetCurrentThreadId(); }).join();
    EXPECT_NE(0u, other);
    EXPECT_NE(mine, other);
}

#if defined(_WIN32)
TEST(OsThreadFunctions, PriorityLevelsOutsideTheTableAreRefused) {
    std::thread([] {
        for (unsigned level : {3u, 6u, 0xFFFFFFFFu}) {
            EXPECT_TRUE(os::IsErrorInvalidParameter(os::SetCurrentThreadPriority(level, 0))) << level;
            EXPECT_TRUE(os::IsErrorInvalidParameter(os::SetProcessPriority(level))) << level;
        }
    }).join();
}

// Windows grants the time-critical level to any process: each level is the system's own and the thread
// can go back.
TEST(OsThreadFunctions, TimeCriticalIsTheSystemsTimeCriticalLevel) {
    std::thread([] {
        const std::pair<unsigned, int> levels[] = {
            {1, THREAD_PRIORITY_HIGHEST}, {2, THREAD_PRIORITY_TIME_CRITICAL}, {0, THREAD_PRIORITY_NORMAL}};
        for (const auto& [level, system] : levels) {
            EXPECT_EQ(0u, os::SetCurrentThreadPriority(level, 0)) << level;
            EXPECT_EQ(system, GetThreadPriority(GetCurrentThread())) << level;
        }
    }).join();
}

TEST(OsThreadFunctions, UnprivilegedTimeCriticalIsRefused) {
    GTEST_SKIP() << "Windows grants the time-critical thread level without privilege; nothing is refused";
}

TEST(OsThreadFunctions, ThePriorityRightIsNotSupported) {
    EXPECT_EQ(os::ErrorNotSupported, plat::SetPriorityRight(false));
    EXPECT_EQ(os::ErrorNotSupported, plat::SetPriorityRight(true));
    EXPECT_EQ(0u, os::SetCurrentThreadPriority(0, 0));
}
#else
TEST(OsThreadFunctions, PriorityLevelsOutsideTheTableAreRefused) {
    std::thread([] {
        const int nice = ThreadNice();
        for (unsigned level : {3u, 6u, 0xFFFFFFFFu}) {
            EXPECT_TRUE(os::IsErrorInvalidParameter(os::SetCurrentThreadPriority(level, 0))) << level;
            EXPECT_TRUE(os::IsErrorInvalidParameter(os::SetProcessPriority(level))) << level;
        }
        EXPECT_EQ(nice, ThreadNice());  // nothing changed
        EXPECT_EQ(SCHED_OTHER, sched_getscheduler(0));
    }).join();
}

// Time-critical is the top of the normal policy (nice -20), whatever the process's own nice value. A
// privileged process gets it; an unprivileged one is refused and the refusal is returned, with the
// thread left at its priority.
TEST(OsThreadFunctions, TimeCriticalIsTheTopOfTheNormalPolicyOrAReportedRefusal) {
    std::thread([] {
        const int before = ThreadNice();
        const unsigned rc = os::SetCurrentThreadPriority(2, 0);
        bool timeCritical = false;
        int priority = 0;
        if (rc == 0) {
            EXPECT_EQ(SCHED_OTHER, sched_getscheduler(0));
            EXPECT_EQ(-20, ThreadNice());
            EXPECT_EQ(0u, plat::GetCurrentThreadScheduling(timeCritical, priority));
            EXPECT_TRUE(timeCritical);
            EXPECT_EQ(-20, priority);
            EXPECT_EQ(0u, os::SetCurrentThreadPriority(0, 0));
            EXPECT_EQ(before, ThreadNice());
            // The report follows the change, also in a thread started afterwards.
            EXPECT_EQ(0u, plat::GetCurrentThreadScheduling(timeCritical, priority));
            EXPECT_FALSE(timeCritical);
            std::thread([] {
                bool childTimeCritical = true;
                int childPriority = 0;
                EXPECT_EQ(0u, plat::GetCurrentThreadScheduling(childTimeCritical, childPriority));
                EXPECT_FALSE(childTimeCritical);
            }).join();
        } else {
            EXPECT_TRUE(os::IsErrorAccessDenied(rc)) << rc;
            EXPECT_EQ(before, ThreadNice());
            EXPECT_EQ(0u, plat::GetCurrentThreadScheduling(timeCritical, priority));
            EXPECT_FALSE(timeCritical);
        }
        EXPECT_EQ(SCHED_OTHER, sched_getscheduler(0));
    }).join();
}

namespace {
// What a new thread's request for time-critical priority returns.
unsigned NewThreadAsksTimeCritical() {
    unsigned rc = 1;
    std::thread([&] { rc = os::SetCurrentThreadPriority(2, 0); }).join();
    return rc;
}
}  // namespace

// A thread that gave up the right starts threads that are refused the time-critical level, as in an
// unprivileged process, and is refused itself; taking the right back grants it again. Other threads
// keep the right throughout.
TEST(OsThreadFunctions, AThreadWithoutThePriorityRightStartsThreadsWithoutIt) {
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NICE, &limit));
    if (NewThreadAsksTimeCritical() != 0 || limit.rlim_cur > 20)
        GTEST_SKIP() << "the right comes from the process's limits here, or there is none to give up";
    std::thread([] {
        ASSERT_EQ(0u, plat::SetPriorityRight(false));
        const unsigned refused = NewThreadAsksTimeCritical();
        EXPECT_TRUE(os::IsErrorAccessDenied(refused)) << refused;
        const int nice = ThreadNice();
        const unsigned own = os::SetCurrentThreadPriority(2, 0);
        EXPECT_TRUE(os::IsErrorAccessDenied(own)) << own;
        EXPECT_EQ(nice, ThreadNice());
        ASSERT_EQ(0u, plat::SetPriorityRight(true));
        EXPECT_EQ(0u, NewThreadAsksTimeCritical());
    }).join();
    EXPECT_EQ(0u, NewThreadAsksTimeCritical());
    // Giving up twice and taking back twice is harmless.
    std::thread([] {
        EXPECT_EQ(0u, plat::SetPriorityRight(false));
        EXPECT_EQ(0u, plat::SetPriorityRight(false));
        EXPECT_EQ(0u, plat::SetPriorityRight(true));
        EXPECT_EQ(0u, plat::SetPriorityRight(true));
        EXPECT_EQ(0u, NewThreadAsksTimeCritical());
    }).join();
}

namespace {
// Runs in a child process: gives up every privilege that could allow the time-critical level, asks
// for it and exits 0 when the refusal came back as access denied with the thread unchanged.
void AskTimeCriticalUnprivileged() {
    rlimit none{};
    setrlimit(RLIMIT_NICE, &none);
    setrlimit(RLIMIT_RTPRIO, &none);
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    const int nice = ThreadNice();
    const unsigned rc = os::SetCurrentThreadPriority(2, 0);
    const bool unchanged = sched_getscheduler(0) == SCHED_OTHER && ThreadNice() == nice;
    _exit(os::IsErrorAccessDenied(rc) && unchanged ? 0 : 1);
}
}  // namespace

TEST(OsThreadFunctions, UnprivilegedTimeCriticalIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AskTimeCriticalUnprivileged(), testing::ExitedWithCode(0), "");
}

#endif

// ---------------------------------------------------------------------------------------------------
// MyThread

TEST(MyThreadTest, RunsRecordsResultAndRestarts) {
    std::atomic<int> runs{0};
    os::MyThreadCb t([&]() -> unsigned { return static_cast<unsigned>(++runs * 10); });
    EXPECT_EQ(3u, t.GetPriority());
    ASSERT_TRUE(t.Start(0));
    t.Join(1);
    EXPECT_EQ(1, runs.load());
    EXPECT_EQ(10u, t.GetExitCode());
    EXPECT_FALSE(t.IsRunning());
    EXPECT_FALSE(t.IsStopping());
    ASSERT_TRUE(t.Start(0));
    t.Join(1);
    EXPECT_EQ(2, runs.load());
    EXPECT_EQ(20u, t.GetExitCode());
}

TEST(MyThreadTest, StartWhileActive) {
    Gate release;
    std::atomic<int> runs{0};
    os::MyThreadCb t([&]() -> unsigned {
        ++runs;
        release.Wait();
        return 0;
    });
    ASSERT_TRUE(t.Start(0));
    // The thread counts as running a moment before its function is entered.
    ASSERT_TRUE(WaitUntil([&] { return t.IsRunning() && runs.load() == 1; }));
    // Without a wait: true, and nothing more starts.
    EXPECT_TRUE(t.Start(0));
    EXPECT_EQ(1, runs.load());

    // With a wait: starts a second run once the first has ended.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        release.Open();
    });
    EXPECT_TRUE(t.Start(1));
    opener.join();
    t.Join(1);
    EXPECT_EQ(2, runs.load());
}

TEST(MyThreadTest, ExceptionsAreRecorded) {
    int mode = 0;
    os::MyThreadCb t([&]() -> unsigned {
        if (mode == 1) throw std::runtime_error("boom");
        if (mode == 2) throw 42;
        return 7;
    });
    struct Case {
        int mode;
        bool failed;
        const char* text;
    } cases[] = {{1, true, "boom"}, {2, true, "Unrecognized exception"}, {0, false, ""}};
    for (const Case& c : cases) {
        mode = c.mode;
        ASSERT_TRUE(t.Start(0));
        t.Join(1);
        EXPECT_EQ(c.failed, t.HasFailed()) << c.mode;
        EXPECT_EQ(c.text, t.GetErrorText()) << c.mode;
    }
    EXPECT_EQ(7u, t.GetExitCode());

    os::MyThreadCb empty{std::function<unsigned()>()};
    ASSERT_TRUE(empty.Start(0));
    empty.Join(1);
    EXPECT_TRUE(empty.HasFailed());
    EXPECT_FALSE(empty.GetErrorText().empty());
}

// The destructor waits for the run; the run sees the stopping flag while it is waited for.
TEST(MyThreadTest, DestructorWaitsAndRunSeesStopping) {
    std::atomic<bool> sawStopping{false};
    std::atomic<bool> finished{false};
    {
        os::MyThreadCb* self = nullptr;
        auto t = std::make_unique<os::MyThreadCb>([&]() -> unsigned {
            while (!self->IsStopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sawStopping = true;
            finished = true;
            return 0;
        });
        self = t.get();
        ASSERT_TRUE(t->Start(0));
        ASSERT_TRUE(WaitUntil([&] { return t->IsRunning(); }));
        t.reset();
    }
    EXPECT_TRUE(sawStopping.load());
    EXPECT_TRUE(finished.load());
}

// A thread that joins itself must not wait for itself.
TEST(MyThreadTest, JoinFromItsOwnThreadReturns) {
    os::MyThreadCb* self = nullptr;
    std::atomic<bool> returned{false};
    os::MyThreadCb t([&]() -> unsigned {
        self->Join(1);
        returned = true;
        return 0;
    });
    self = &t;
    ASSERT_TRUE(t.Start(0));
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
    t.Join(1);
    EXPECT_FALSE(t.IsRunning());
    ASSERT_TRUE(t.Start(0));  // the object stays usable
    t.Join(1);
}

// The level is applied when a run starts and at once to a running thread (lowering priority needs no
// privilege, so this runs everywhere).
TEST(MyThreadTest, PriorityAppliesAtStartAndWhileRunning) {
#if defined(_WIN32)
    // The system's own priority levels, read back from the thread.
    const auto current = [] { return GetThreadPriority(GetCurrentThread()); };
    const int expectAtStart = THREAD_PRIORITY_BELOW_NORMAL;
    const int expectAfter = THREAD_PRIORITY_LOWEST;
#else
    // Nice values, relative to the process's own.
    const int base = [] {
        errno = 0;
        return getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    }();
    if (base > 9) GTEST_SKIP() << "process nice value too high to lower further";
    const auto current = [] { return ThreadNice(); };
    const int expectAtStart = base + 5;
    const int expectAfter = base + 10;
#endif
    Gate lowered;
    std::atomic<int> atStart{-100};
    std::atomic<int> after{-100};
    os::MyThreadCb t([&]() -> unsigned {
        atStart = current();
        lowered.Wait();
        after = current();
        return 0;
    });
    t.SetPriority(2);  // below normal
    ASSERT_TRUE(t.Start(0));
    ASSERT_TRUE(WaitUntil([&] { return atStart.load() != -100; }));
    t.SetPriority(1);  // lowest
    lowered.Open();
    t.Join(1);
    EXPECT_EQ(expectAtStart, atStart.load());
    EXPECT_EQ(expectAfter, after.load());
}

// ---------------------------------------------------------------------------------------------------
// TracedLock

namespace {
constexpr uint64_t kMsTicks = 10'000;  // 100-ns ticks per millisecond
}

TEST(TracedLockTest, LineWhenTotalReachesThreshold) {
    OutletCapture capture;
    FakeClock clock;
    TracedMutex<std::mutex> mutex(L"Test::Mutex");
    const uint64_t T = FakeClock::kStartTicks;
    struct Case {
        uint64_t t2, t3, t4;  // t1 is T
        const wchar_t* line;  // null: no line
    } cases[] = {
        {T, T + 4 * kMsTicks, T + 4 * kMsTicks, nullptr},  // 4 ms in all
        {T + 3 * kMsTicks, T + 6 * kMsTicks, T + 6 * kMsTicks,
         L"LOCK: Test::Mutex Label: Total=6 Waiting=3 Owning=3 Release=0"},
        {T + 39'999, T + 49'998, T + 50'000, L"LOCK: Test::Mutex Label: Total=5 Waiting=3 Owning=0 Release=0"},
        {T, T + 4 * kMsTicks, T + 4 * kMsTicks + 9'999, nullptr},  // 4.9999 ms
    };
    for (const Case& c : cases) {
        capture.Clear();
        clock.ScriptTicks({T, c.t2, c.t3, c.t4});
        { TracedLock<std::mutex> lock(mutex, L"Label", 5); }
        const auto lines = capture.Lines();
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty()) << capture.Dump();
        } else {
            ASSERT_EQ(1u, lines.size()) << capture.Dump();
            EXPECT_EQ(c.line, lines[0]);
        }
    }
}

TEST(TracedLockTest, LocationPartEmptyLabelAndAnyLevel) {
    OutletCapture capture(-1);  // a negative level drops every line written at a level
    FakeClock clock;
    TracedMutex<std::recursive_mutex> mutex(std::wstring(L"Rec::Mutex"));
    const uint64_t T = FakeClock::kStartTicks;
    const uint64_t late = T + 7 * kMsTicks;

    clock.ScriptTicks({T, T, late, late});
    { TracedLock<std::recursive_mutex> lock(mutex, L"", 5, "Ns::Func", "src/file.cpp", 0); }
    clock.ScriptTicks({T, T, late, late});
    { TracedLock<std::recursive_mutex> lock(mutex, nullptr, 5, "Ns::Func", "src/file.cpp", 1); }
    clock.ScriptTicks({T, T, late, late});
    { TracedLock<std::recursive_mutex> lock(mutex, L"L", 5, nullptr, "src/file.cpp", 12); }
    diag::WriteLine(0, [] { return std::wstring(L"dropped by the level"); });

    const auto lines = capture.Lines();
    ASSERT_EQ(3u, lines.size()) << capture.Dump();
    EXPECT_EQ(L"LOCK: Rec::Mutex : Total=7 Waiting=0 Owning=7 Release=0", lines[0]);
    EXPECT_EQ(L"LOCK: Rec::Mutex : Total=7 Waiting=0 Owning=7 Release=0 Method=Ns::Func File=src/file.cpp Line=1",
              lines[1]);
    EXPECT_EQ(L"LOCK: Rec::Mutex L: Total=7 Waiting=0 Owning=7 Release=0", lines[2]);
}

TEST(TracedLockTest, NoLineWhenSwitchedOffOrWithoutAnOutlet) {
    FakeClock clock;
    TracedMutex<std::mutex> mutex(L"M");
    const uint64_t T = FakeClock::kStartTicks;
    // No outlet installed (this program has no log layer): the line goes nowhere and nothing breaks.
    clock.ScriptTicks({T, T, T + 9 * kMsTicks, T + 9 * kMsTicks});
    { TracedLock<std::mutex> lock(mutex, L"nowhere", 5); }

    OutletCapture capture;
    g_lockTraceEnabled = false;
    clock.ScriptTicks({T, T, T + 9 * kMsTicks, T + 9 * kMsTicks});
    { TracedLock<std::mutex> lock(mutex, L"off", 5); }
    g_lockTraceEnabled = true;
    EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
}

TEST(TracedLockTest, RecursiveLockNestsAndReleases) {
    TracedMutex<std::recursive_mutex> mutex(L"R");
    {
        TracedLock<std::recursive_mutex> outer(mutex, L"outer", 5);
        TracedLock<std::recursive_mutex> inner(mutex, L"inner", 5);
    }
    std::thread([&] {
        EXPECT_TRUE(mutex.try_lock());
        mutex.unlock();
    }).join();
}

// ---------------------------------------------------------------------------------------------------
// StaticMutexHolder

TEST(StaticMutexHolderTest, RacedByManyThreads) {
    static constinit StaticMutexHolder holder;
    constexpr int kThreads = 16;
    std::atomic<bool> go{false};
    std::atomic<int> created{0};
    std::vector<std::mutex*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            if (holder.Acquire()) ++created;
            seen[i] = holder.GetMutex();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(1, created.load());
    ASSERT_NE(nullptr, seen[0]);
    for (std::mutex* m : seen) EXPECT_EQ(seen[0], m);
    EXPECT_EQ(kThreads + 1, holder.GetUsers());  // the holder's own count

    // Every user gives its count back; the holder's own count keeps the mutex alive.
    for (int i = 0; i < kThreads; ++i) EXPECT_FALSE(holder.Release());
    EXPECT_EQ(1, holder.GetUsers());
    EXPECT_EQ(seen[0], holder.GetMutex());
    EXPECT_FALSE(holder.Acquire());
    EXPECT_EQ(2, holder.GetUsers());
}

TEST(StaticMutexHolderTest, LockSerialisesUsers) {
    static constinit StaticMutexHolder holder;
    holder.Acquire();
    EXPECT_EQ(2, holder.GetUsers());
    int counter = 0;  // guarded only by the holder's lock
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 1000; ++k) {
                StaticMutexLock lock(&holder);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(8000, counter);
}

TEST(StaticMutexHolderTest, LockOnAHolderNobodyAcquired) {
    static constinit StaticMutexHolder holder;
    { StaticMutexLock lock(&holder); }
    EXPECT_NE(nullptr, holder.GetMutex());
    EXPECT_EQ(1, holder.GetUsers());
}

// ---------------------------------------------------------------------------------------------------
// ConcurrentQueue

TEST(ConcurrentQueueTest, PushResultsAndOrder) {
    ConcurrentQueue<std::shared_ptr<int>> q;
    EXPECT_TRUE(q.Empty());
    EXPECT_EQ(nullptr, q.Pop());  // empty: a default element, queue still empty
    EXPECT_TRUE(q.Empty());

    EXPECT_TRUE(q.Push(std::make_shared<int>(2)));
    EXPECT_FALSE(q.Push(std::make_shared<int>(3)));
    EXPECT_FALSE(q.PushFront(std::make_shared<int>(1)));
    EXPECT_FALSE(q.PushAll({}));  // adds nothing, reports the queue was not empty
    EXPECT_FALSE(q.PushAll({std::make_shared<int>(4), std::make_shared<int>(5)}));
    const std::shared_ptr<int> more[] = {std::make_shared<int>(6), std::make_shared<int>(7)};
    EXPECT_FALSE(q.PushRange(more, 2));
    EXPECT_FALSE(q.PushRange(nullptr, 5));
    EXPECT_EQ(7u, q.Size());
    for (int expected = 1; expected <= 7; ++expected) {
        auto p = q.Pop();
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(expected, *p);
    }
    EXPECT_TRUE(q.Empty());

    EXPECT_TRUE(q.PushAll({}));  // empty before
    EXPECT_TRUE(q.Empty());
    EXPECT_TRUE(q.PushFront(std::make_shared<int>(1)));
    EXPECT_FALSE(q.PushRange(nullptr, 0));
    q.Clear();
    EXPECT_TRUE(q.Empty());
    EXPECT_TRUE(q.PushRange(more, 1));
}

TEST(ConcurrentQueueTest, ProducersAndConsumers) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 5000;
    struct Item {
        int producer = -1;
        int seq = -1;
    };
    ConcurrentQueue<Item> q;
    std::atomic<int> consumed{0};
    std::vector<std::vector<Item>> got(kConsumers);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) q.Push(Item{p, i});
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (consumed.load() < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
                Item item = q.Pop();
                if (item.producer < 0) {
                    std::this_thread::yield();
                    continue;
                }
                got[c].push_back(item);
                ++consumed;
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(kProducers * kPerProducer, consumed.load());
    EXPECT_TRUE(q.Empty());
    // Every item arrived once, and each consumer saw each producer's items in order.
    std::vector<std::vector<int>> count(kProducers, std::vector<int>(kPerProducer, 0));
    for (const auto& list : got) {
        std::vector<int> last(kProducers, -1);
        for (const Item& item : list) {
            ++count[item.producer][item.seq];
            EXPECT_GT(item.seq, last[item.producer]);
            last[item.producer] = item.seq;
        }
    }
    for (const auto& perProducer : count)
        for (int n : perProducer) ASSERT_EQ(1, n);
}

// ---------------------------------------------------------------------------------------------------
// RunAsync

namespace {
struct AsyncResult {
    std::promise<unsigned> threadId;
    int value = 0;
};
void AsyncJobPtr(std::shared_ptr<AsyncResult> result) {
    result->value = 42;
    result->threadId.set_value(os::GetCurrentThreadId());
}
}  // namespace

TEST(RunAsyncTest, RunsOnAnotherThreadAndFreesTheRecord) {
    auto result = std::make_shared<AsyncResult>();
    auto done = result->threadId.get_future();
    ASSERT_TRUE(os::RunAsync(&AsyncJobPtr, result));
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
    EXPECT_NE(os::GetCurrentThreadId(), done.get());
    EXPECT_EQ(42, result->value);
    // The work item's copy of the argument is released when it ends.
    EXPECT_TRUE(WaitUntil([&] { return result.use_count() == 1; }));
}
