// CDebugLog's retention: a work item that keeps the log folder within the total size and age limits of
// the settings, deleting the oldest of this log's files first and always leaving one. Started when the
// first file opens and after every rotation.
#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "core/DirListing.h"
#include "core/StrUtils.h"
#include "core/Threads.h"
#include "core/TimeUtils.h"
#include "core/fsapi.h"
#include "log/CDebugLog.h"
#include "platform/LogFile.h"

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
        // folder is never pruned. The log folder is listed and pruned through the folder the writer holds
        // and checked as it opened its file, never through another opened by name: a folder moved away
        // is left to whoever moved it, and a link, a folder of another user or one that others may write
        // is never held, so never pruned. Without a held folder nothing is pruned. A log that writes no
        // file holds no folder: its retention (a pruning tool's) opens and checks the folder itself.
        std::shared_ptr<plat::LogFolder> folder;
        if (!log->logFolder_.empty()) {
            const std::string name = WideToUtf8(log->logFolder_);
            folder = log->logFolderHeld_.Share();
            if (folder != nullptr) {
                // Checked again as at a new file: a held folder that was moved away since, or that
                // changed owner or mode, is pruned no more (the writer lets it go at its next file).
                plat::LogFolderStanding standing = plat::LogFolderStanding::Moved;
                plat::LogFolderRefusal changed = plat::LogFolderRefusal::None;
                if (plat::LogFolderRecheck(folder.get(), name.c_str(), standing, changed) != 0 ||
                    standing != plat::LogFolderStanding::Kept)
                    folder.reset();
            } else if (!log->writeToDisk_) {
                plat::LogFolder* opened = nullptr;
                plat::LogFolderRefusal refusal = plat::LogFolderRefusal::None;
                if (plat::LogFolderOpen(name.c_str(), opened, refusal) == 0) folder.reset(opened, &plat::LogFolderClose);
            }
        }
        if (folder != nullptr) {
            std::vector<plat::LogFolderFile> entries;
            (void)plat::LogFolderList(folder.get(), entries);  // what was listed before a failure is pruned
            // By name; for segment names that is the order of opening.
            std::map<std::wstring, uint64_t> files;
            const Dir::RegexFilter filter(log->RetentionPattern());
            for (const auto& entry : entries) {
                std::wstring name = Utf8ToWide(entry.name);
                if (name.empty()) continue;  // not UTF-8: not a file of this log
                if (log->filesFilter_ && !filter.Match(name.c_str())) continue;
                files.emplace(std::move(name), entry.size);
            }
            uint64_t total = 0;
            for (const auto& entry : files) total += entry.second;

            auto removeFirst = [&]() {
                const auto first = files.begin();
                // A file that stays (the open one) counts as removed.
                (void)plat::LogFileDelete(folder.get(), WideToUtf8(first->first).c_str());
                total -= first->second;
                files.erase(first);
                os::Sleep(kPauseAfterDeleteMs);
            };

            if (log->totalBytesLimit_ != 0) {
                while (!log->stopRetention_.load() && files.size() >= 2 && total > log->totalBytesLimit_) {
                    removeFirst();
                }
            }

            if (log->maxDays_ != 0) {
                DateTime today;
                today.SetLocalTime();
                const uint32_t todayDays = today.GetDays();
                if (todayDays != DateTime::kInvalidDays && log->maxDays_ <= todayDays) {
                    const uint32_t limitDay = todayDays - log->maxDays_;
                    while (!log->stopRetention_.load() && files.size() >= 2) {
                        const std::wstring& path = files.begin()->first;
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
