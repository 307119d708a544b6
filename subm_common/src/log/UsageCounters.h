// Usage counters: live objects counted per class, so that leaks and growth show in the debug log. A
// counted class carries a cmn::UsageCounter<T> member; the process environment owns the manager, whose
// statistics thread writes the non-zero counters once every ten seconds of wall-clock time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cmn {

// Index of a counter as kept by its class: 0 not registered yet, 1..n the counter's entry, and this
// value when counting is switched off for the counter (increments and decrements are then ignored).
inline constexpr size_t kUsageCounterOff = SIZE_MAX;

class IUsageCounterManager {
public:
    virtual ~IUsageCounterManager() = default;
    // Registers `counter` under `name` and sets index; a name registered before shares the first entry,
    // a switched-off counter gets kUsageCounterOff. Never fails.
    virtual void RegisterCounter(const char* name, std::atomic<long>& counter, size_t& index) = 0;
    virtual void IncrementCounter(size_t index) = 0;
    virtual void DecrementCounter(size_t index) = 0;
};

// Timing of the statistics thread. The defaults are the system's; tests use a short wait.
struct UsageCounterSettings {
    std::chrono::milliseconds wait{1000};  // longest sleep between looks at the wall clock

    UsageCounterSettings() = default;
};

// The manager. Registration, increments, decrements and the statistics thread share one mutex; the
// counters themselves are atomic. Messages go to the environment's debug log with Write, whatever the
// logging level.
class UsageCounterManager : public IUsageCounterManager {
public:
    explicit UsageCounterManager(const UsageCounterSettings& settings = UsageCounterSettings());
    // Stops and joins the statistics thread.
    ~UsageCounterManager() override;
    UsageCounterManager(const UsageCounterManager&) = delete;
    UsageCounterManager& operator=(const UsageCounterManager&) = delete;

    void RegisterCounter(const char* name, std::atomic<long>& counter, size_t& index) override;
    void IncrementCounter(size_t index) override;
    void DecrementCounter(size_t index) override;
    // False once the statistics thread has been told to end: by the destructor, or by itself when the
    // log stream "UsageCounters-Stat" is off. The counters go on counting either way.
    bool IsReporting() const noexcept { return running_.load(); }

private:
    struct Entry {
        std::string name;                    // UTF-8
        std::atomic<long>* value = nullptr;  // the registering class's counter; not owned
    };

    void ChangeCounter(size_t index, long delta, const char* invalidMessage);
    // period: the ten-second period of the wall clock at creation.
    void StatisticsThread(int64_t period);

    UsageCounterSettings settings_;
    std::atomic<bool> running_{true};
    std::vector<Entry> entries_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// A new manager; its statistics thread is running.
std::shared_ptr<IUsageCounterManager> CreateUsageCounterManager();
std::shared_ptr<IUsageCounterManager> CreateUsageCounterManager(const UsageCounterSettings& settings);

// The usage-counter manager of the process environment (null when it has none).
std::shared_ptr<IUsageCounterManager> GetEnvironmentUsageCounterManager();

// The member that a counted class T carries: raises T's counter while the object lives. Each class has
// one static counter and one static index; the first object of the class registers it.
template <typename T>
class UsageCounter {
public:
    explicit UsageCounter(const char* className) : manager_(GetEnvironmentUsageCounterManager()) {
        if (!manager_) return;
        // Two first constructions that race both register; the second finds the entry already there
        // and gets the same index.
        size_t index = index_.load(std::memory_order_acquire);
        if (index == 0) {
            manager_->RegisterCounter(className, counter_, index);
            index_.store(index, std::memory_order_release);
        }
        manager_->IncrementCounter(index);
    }
    // A copy is one more live object.
    UsageCounter(const UsageCounter& other) : manager_(other.manager_) {
        if (manager_) manager_->IncrementCounter(index_.load(std::memory_order_acquire));
    }
    // Each object is counted once, whatever it is assigned from.
    UsageCounter& operator=(const UsageCounter&) { return *this; }
    ~UsageCounter() {
        if (manager_) manager_->DecrementCounter(index_.load(std::memory_order_acquire));
    }

    // The number of live objects of T (0 while counting is off).
    static long Count() noexcept { return counter_.load(); }

private:
    std::shared_ptr<IUsageCounterManager> manager_;

    static inline std::atomic<long> counter_{0};
    static inline std::atomic<size_t> index_{0};
};

}  // namespace cmn
