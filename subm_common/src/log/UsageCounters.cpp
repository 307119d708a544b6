// The usage-counter manager: counter registration (switched off by the log streams "UsageCounters-Stat"
// and "counter." + name), increments and decrements, and the statistics thread that reports the
// non-zero counters after each ten-second boundary of the wall clock.
#include "log/UsageCounters.h"

#include <system_error>

#include "core/StrUtils.h"
#include "core/Threads.h"
#include "core/TimeUtils.h"
#include "log/DebugLog.h"
#include "log/Environment.h"

namespace cmn {

namespace {

// The report comes after each boundary of this many seconds of the wall clock (…:00, …:10, …).
constexpr int64_t kReportPeriodSec = 10;

// The fraction of a second is dropped. Callers divide the result by kReportPeriodSec to number the
// periods: second 1239 lies in period 123, second 1240 in period 124.
int64_t WallSeconds() noexcept {
    TimeSpec now;
    GetCurrentTimeSpec(now);
    return now.sec;
}

}  // namespace

// Gives null when there is no environment. UsageCounter then stores a null manager and counts
// nothing for that object.
std::shared_ptr<IUsageCounterManager> GetEnvironmentUsageCounterManager() {
    EnvironmentRef env;
    IEnvironment* e = env.Get();
    return e != nullptr ? e->GetUsageCounterManager() : nullptr;
}

std::shared_ptr<IUsageCounterManager> CreateUsageCounterManager() {
    return std::make_shared<UsageCounterManager>();
}

std::shared_ptr<IUsageCounterManager> CreateUsageCounterManager(const UsageCounterSettings& settings) {
    return std::make_shared<UsageCounterManager>(settings);
}

// The thread starts in the body, after all members are constructed, because StatisticsThread uses
// the mutex, the condition variable and the entries at once.
UsageCounterManager::UsageCounterManager(const UsageCounterSettings& settings) : settings_(settings) {
    try {
        // The first period is taken here, not when the new thread gets to run, so that the report
        // boundaries count from the manager's creation.
        thread_ = std::thread(&UsageCounterManager::StatisticsThread, this, WallSeconds() / kReportPeriodSec);
    } catch (const std::system_error&) {
        // Without the thread the counters still count; only the periodic report is missing.
        running_ = false;
    }
}

UsageCounterManager::~UsageCounterManager() {
    {
        // Clearing the flag under the mutex means the thread cannot test running_, miss the
        // notification and then sleep. Without the lock the join could take one more
        // settings_.wait.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    // The statistics thread holds no reference to the manager, so this never runs on that thread.
    if (thread_.joinable()) thread_.join();
}

// Tries four outcomes in order: switched off, index still valid, name already known, new entry.
// Whichever applies, index is non-zero on return.
void UsageCounterManager::RegisterCounter(const char* name, std::atomic<long>& counter, size_t& index) {
    const std::string counterName = name != nullptr ? name : "";
    const std::shared_ptr<IDebugLog> log = EnvironmentLog();

    // Without a log nothing can switch a counter off. UsageCounter keeps the resulting index in a
    // static, so turning the stream on later does not bring the class back.
    if (log && (log->GetLogStreamState(L"UsageCounters-Stat") == IDebugLog::Off ||
                log->GetLogStreamState(L"counter." + Utf8ToWide(counterName)) == IDebugLog::Off)) {
        index = kUsageCounterOff;
        return;
    }

    std::string message;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An index passed in is believed only if its entry carries the same name. Index 3 means
        // entries_[2]; on a mismatch the search by name below decides.
        if (index != 0) {
            if (index - 1 < entries_.size() && entries_[index - 1].name == counterName) {
                const long value = entries_[index - 1].value != nullptr ? entries_[index - 1].value->load() : 0;
                message = Format("<> RegisterCounter: Usage counter exists \"%s\" [%zu] = %ld", counterName.c_str(),
                                 index, value);
                if (log) log->Write(message);
                return;
            }
            if (log)
                log->Write(
                    Format("<> RegisterCounter: Invalid usage counter index or name mismatch \"%s\" [%zu]; reassign",
                           counterName.c_str(), index));
            index = 0;
        }

        // A second registration under a known name gets the first entry's index. Later changes
        // then go to the first entry's atomic, and the one passed in here stays untouched.
        for (size_t p = 0; p < entries_.size(); ++p) {
            if (entries_[p].name != counterName) continue;
            index = p + 1;
            const long value = entries_[p].value != nullptr ? entries_[p].value->load() : 0;
            if (log)
                log->Write(Format("<> RegisterCounter: Duplicate usage counter \"%s\" [%zu] = %ld", counterName.c_str(),
                                  index, value));
            return;
        }

        // Entries are only ever appended, so an index handed out stays valid for the manager's
        // life. The entry keeps just the address, so the counter must outlive its use here.
        entries_.push_back(Entry{counterName, &counter});
        counter.store(0);
        index = entries_.size();
        if (log)
            log->Write(
                Format("<> RegisterCounter: Create usage counter \"%s\" [%zu] = %ld", counterName.c_str(), index, 0L));
    }
}

void UsageCounterManager::ChangeCounter(size_t index, long delta, const char* invalidMessage) {
    // Index 0 has to be caught here, since index - 1 would wrap round to the largest size_t.
    if (index == 0 || index == kUsageCounterOff) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (index - 1 >= entries_.size()) {
        // Released before logging, so a slow log does not hold up other threads that count.
        lock.unlock();
        if (auto log = EnvironmentLog()) log->Write(Format(invalidMessage, index));
        return;
    }
    if (std::atomic<long>* value = entries_[index - 1].value) value->fetch_add(delta);
}

void UsageCounterManager::IncrementCounter(size_t index) {
    ChangeCounter(index, 1, "<> IncrementCounter: Invalid usage counter index [%zu]; increment ignored");
}

void UsageCounterManager::DecrementCounter(size_t index) {
    ChangeCounter(index, -1, "<> DecrementCounter: Invalid usage counter index [%zu]; decrement ignored");
}

void UsageCounterManager::StatisticsThread(int64_t period) {
    os::MarkLibraryThread();
    std::shared_ptr<IDebugLog> log;
    bool logTaken = false;

    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
        // A wake without timeout is either the destructor's notification or a spurious one; both
        // go back to the test of running_. After a timeout the mutex is held again for the whole
        // report.
        if (wake_.wait_for(lock, settings_.wait) == std::cv_status::no_timeout) continue;
        const int64_t now = WallSeconds() / kReportPeriodSec;
        // Any difference counts, so a clock set back also triggers a report. With the default wait
        // of one second a boundary is noticed about a second late at worst.
        if (now == period) continue;
        period = now;

        std::vector<std::string> lines;
        for (const Entry& entry : entries_) {
            if (entry.value == nullptr) continue;
            const long value = entry.value->load();
            if (value != 0)
                lines.push_back(Format("STATISTICS: <> -- counter \"%s\" = %ld", entry.name.c_str(), value));
        }
        // The period has already been advanced, so a counter that becomes non-zero right after
        // this waits for the next boundary.
        if (lines.empty()) continue;

        // The log is looked up once, at the first report with something to say, and then kept. If
        // there was none at that moment, the thread keeps running but writes nothing.
        if (!logTaken) {
            logTaken = true;
            log = EnvironmentLog();
            if (log && log->GetLogStreamState(L"UsageCounters-Stat") == IDebugLog::Off) {
                running_ = false;
                break;
            }
        }
        if (!log) continue;
        log->Write("<> Usage counter statistics <> ");
        for (const std::string& line : lines) log->Write(line);
    }
    lock.unlock();
    log.reset();
}

}  // namespace cmn
