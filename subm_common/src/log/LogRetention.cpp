// CDebugLog's retention: a work item that keeps the log folder within the total size and age limits of
// the settings, deleting the oldest of this log's files first and always leaving one. Started when the
// first file opens and after every rotation.
#include <exception>

#include "core/DirListing.h"
#include "core/Threads.h"
#include "core/TimeUtils.h"
#include "core/fsapi.h"
#include "log/CDebugLog.h"

namespace {

fs::FSLifetime g_fsLifetime;

constexpr unsigned kPauseAfterDeleteMs = 100;  // spreads deletions over time
// The tail of a segmented file's name: date, time and ".log".
constexpr size_t kDatedTailLength = 27;
const wchar_t kSegmentPatternTail[] = L"(-[0-9]+)+ ([0-9]{2}_)+[0-9]{2}\\.[0-9]{3}\\.log$";

// The log name as literal text inside a regular expression.
std::wstring EscapeForRegex(const std::wstring& text) {
    static const std::wstring special = L"\\^$.|?*+()[]{}/";
    std::wstring out;
    out.reserve(text.size() * 2);
    for (wchar_t c : text) {
        if (special.find(c) != std::wstring::npos) out += L'\\';
        out += c;
    }
    return out;
}

// Runs the work item for a log whose count of pending items StartRetention raised.
void RetentionTask(CDebugLog* log);

}  // namespace

std::wstring CDebugLog::RetentionPattern() const {
    return L"^" + EscapeForRegex(logName_) + kSegmentPatternTail;
}

bool CDebugLog::DeleteLogFile(const std::wstring& path) {
    return fs::GetFS()->DeleteFile(path.c_str());
}

void CDebugLog::StartRetention() {
    if (retentionRunning_.load() || !writeToDisk_) return;
    ++retentionItems_;
    if (!os::RunAsync(&RetentionTask, this)) --retentionItems_;  // not queued: nothing happens
}

void CDebugLog::RetentionWorkItem(CDebugLog* log) {
    if (log->stopRetention_.load()) return;
    if (log->retentionRunning_.exchange(true)) return;  // at most one item prunes at a time
    try {
        // Without a log folder the files lie in the current folder, which holds other files too: that
        // folder is never pruned.
        if (!log->logFolder_.empty()) {
            using Map = Dir::FileMap;
            std::shared_ptr<Map> files;
            if (log->filesFilter_) {
                Dir::Listing<Map, Dir::RegexFilter> listing(log->logFolder_, log->RetentionPattern(),
                                                            Dir::ListFlags::Files);
                files = listing.GetList();
            } else {
                Dir::Listing<Map, Dir::AllFilter> listing(log->logFolder_, Dir::ListFlags::Files);
                files = listing.GetList();
            }
            uint64_t total = 0;
            for (const auto& entry : *files) total += entry.second.size;

            // The listing is ordered by name; for segment names that is the order of opening.
            auto removeFirst = [&]() {
                const auto first = files->begin();
                (void)DeleteLogFile(first->first);  // a file that stays (the open one) counts as removed
                total -= first->second.size;
                files->erase(first);
                os::Sleep(kPauseAfterDeleteMs);
            };

            if (log->totalBytesLimit_ != 0) {
                while (!log->stopRetention_.load() && files->size() >= 2 && total > log->totalBytesLimit_) {
                    removeFirst();
                }
            }

            if (log->maxDays_ != 0) {
                DateTime today;
                today.SetLocalTime();
                const uint32_t todayDays = today.GetDays();
                if (todayDays != DateTime::kInvalidDays && log->maxDays_ <= todayDays) {
                    const uint32_t limitDay = todayDays - log->maxDays_;
                    while (!log->stopRetention_.load() && files->size() >= 2) {
                        const std::wstring& path = files->begin()->first;
                        if (path.size() < kDatedTailLength) break;
                        DateTime date;
                        if (!date.ParseDate(path.c_str() + path.size() - kDatedTailLength, L'-')) break;
                        const uint32_t days = date.GetDays();
                        if (days == DateTime::kInvalidDays || days >= limitDay) break;
                        removeFirst();
                    }
                }
            }
        }
    } catch (const std::exception&) {
        // Out of memory while listing: this round prunes nothing more; the next rotation tries again.
    }
    log->retentionRunning_ = false;
}

namespace {

void RetentionTask(CDebugLog* log) {
    CDebugLog::RetentionWorkItem(log);
    // The last touch of the log: its destructor waits for this count to reach zero.
    log->ReleaseRetentionItem();
}

}  // namespace
