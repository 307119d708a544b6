// CDebugLog's files: names from the log folder, the log name and the opening time, opening with the
// header, closing with the trailer, and rotation by size or on request. Runs on the writer thread, or on
// the writing thread in synchronous mode.
#include <cstring>

#include "core/Paths.h"
#include "core/StrUtils.h"
#include "core/TimeUtils.h"
#include "log/CDebugLog.h"
#include "platform/Clock.h"
#include "platform/LogFile.h"
#include "platform/SysError.h"

namespace {

constexpr size_t kMaxNameValueLine = 511;
// Segmented files opened within one millisecond would share a name; the later one takes the next free
// millisecond instead of emptying the earlier file. This bounds the search.
constexpr int kMaxNameAttempts = 1000;

const wchar_t kBuildVerLine[] = L"------------------------<<< BUILD VER >>>------------------------";
const wchar_t kParametersLine[] = L"----------------------<<< LOG PARAMETERS >>>---------------------";
const wchar_t kBeginLine[] = L"------------------------<<< BEGIN LOG >>>------------------------";
const wchar_t kEndLine[] = L"-------------------------<<< END LOG >>>-------------------------";

// "Mmm dd yyyy hh:mm:ss" of the build: the compiler's date pads a one-digit day with a blank.
std::wstring BuildTime() {
    std::string date = __DATE__;
    if (date.size() > 4 && date[4] == ' ') date[4] = '0';
    return Utf8ToWide(date + " " + __TIME__);
}

// Target system and compiler of this build, joined by "-".
const wchar_t* PlatformTag() {
#if defined(__linux__)
#define SUBM_TAG_OS L"linux"
#elif defined(_WIN32)
#define SUBM_TAG_OS L"windows"
#else
#define SUBM_TAG_OS L"unknown"
#endif
#if defined(__clang__)
    return SUBM_TAG_OS L"-clang";
#elif defined(__GNUC__)
    return SUBM_TAG_OS L"-gcc";
#else
    return SUBM_TAG_OS L"-cxx";
#endif
#undef SUBM_TAG_OS
}

}  // namespace

std::wstring CDebugLog::BuildLogFilePath(const std::wstring& stamp) const {
    std::wstring path = logFolder_;
    if (!path.empty()) fs::AddTrailingSeparator(path);
    path += logName_;
    if (segmented_) {
        path += L"-";
        path += stamp;
    }
    path += L".log";
    return path;
}

void CDebugLog::WriteHeaderLine(const std::wstring& text) {
    const plat::FileHandle file = file_.load();
    if (file == plat::kInvalidFile) return;
    (void)WriteWholeLine(file, FormatRecord(text.data(), text.size()));
}

void CDebugLog::WriteNameValue(const wchar_t* name, const std::wstring& value) {
    std::wstring line(name);
    if (line.size() > kMaxNameValueLine) line.resize(kMaxNameValueLine);
    line.append(value, 0, kMaxNameValueLine - line.size());
    WriteHeaderLine(line);
}

void CDebugLog::OpenLogFile(bool atEnd) {
    DateTime now;
    now.SetLocalTime();
    std::wstring path;
    plat::FileHandle file = plat::kInvalidFile;
    unsigned err = 0;
    if (segmented_) {
        for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
            wchar_t stamp[32];
            now.FormatDateTime(stamp, L'-', L'_', L' ');
            path = BuildLogFilePath(stamp);
            err = openError_ ? openError_(path) : 0;
            if (err == 0) err = plat::LogFileOpen(WideToUtf8(path).c_str(), true, file);
            if (!os::IsErrorAlreadyExists(err)) break;
            now.SetMilliseconds(now.GetMilliseconds() + 1);
        }
    } else {
        path = BuildLogFilePath(std::wstring());
        {
            std::lock_guard<std::mutex> lock(pathMutex_);
            currentPath_ = path;
        }
        // Closing compressed the single file; it is written uncompressed. For a file that does not exist
        // yet this fails, which does not matter.
        (void)SetCompression(false);
        err = openError_ ? openError_(path) : 0;
        if (err == 0) err = plat::LogFileOpen(WideToUtf8(path).c_str(), false, file);
    }
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        currentPath_ = path;
    }
    bytesInFile_ = 0;
    ForgetRecentLines();
    if (err != 0) {
        // No header, no callbacks. The records that come meanwhile are counted, and the writer tries
        // again a second later (see ReopenWhenDue), so a rotation by size, which a file that is not
        // there never becomes due for, is not what brings the log back.
        nextOpenTicks_ = plat::MonotonicTicks() + plat::kMonotonicFrequency;
        return;
    }
    uint64_t end = 0;
    if (plat::FileSeek(file, 0, plat::kSeekEnd, end) == 0) bytesInFile_ = end;
    file_ = file;

    WriteHeaderLine(kBuildVerLine);
    WriteHeaderLine(std::wstring(L"**UNDEF** 1.0.0 ") + BuildTime() + L" " + PlatformTag());
    WriteHeaderLine(kParametersLine);
    WriteNameValue(L"App Folder Path : ", appFolder_);
    WriteNameValue(L"Log Folder Path : ", logFolder_);
    WriteNameValue(L"Debug Log Name  : ", logName_);
    WriteNameValue(L"Logger severity level      : ", std::to_wstring(loggingLevel_.load()));
    WriteNameValue(L"Max days to keep files     : ", std::to_wstring(maxDays_));
    WriteNameValue(L"Max total bytes in files   : ", std::to_wstring(totalBytesLimit_));
    WriteNameValue(L"Max bytes per log file     : ", std::to_wstring(segmentSize_));
    WriteNameValue(L"Max log records per minute : ", std::to_wstring(entriesPerMinute_.load()));
    WriteHeaderLine(kBeginLine);
    if (atEnd) return;
    if (headerText_) {
        const std::wstring extra = headerText_();
        if (!extra.empty()) WriteHeaderLine(extra);
    }

    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        callbacks = newFileCallbacks_;
    }
    for (const auto& callback : callbacks) {
        if (callback) callback();
    }
}

void CDebugLog::CloseLogFile() {
    const plat::FileHandle file = file_.load();
    if (file == plat::kInvalidFile) return;
    // Records that failed writes lost are told in the file they were meant for, when the disk lets it.
    if (lostRecords_.load() != 0) (void)WriteNoticeOfLost(file);
    if (trailerText_) WriteHeaderLine(trailerText_());
    WriteHeaderLine(kEndLine);
    (void)plat::FileFlush(file);
    ForgetRecentLines();
    file_ = plat::kInvalidFile;
    (void)plat::FileClose(file);
    (void)SetCompression(true);
    std::lock_guard<std::mutex> lock(pathMutex_);
    currentPath_.clear();
}

unsigned CDebugLog::SetCompression(bool on) {
    std::wstring path;
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        path = currentPath_;
    }
    if (setCompression_) return setCompression_(path, on);
    // Where the file system compresses no single files, the request fails and the file stays as written.
    return plat::LogFileSetCompression(WideToUtf8(path).c_str(), on);
}

void CDebugLog::CheckRotation() {
    if (rotating_) return;
    const bool due = (segmented_ && bytesInFile_.load() > segmentSize_) || rotationRequested_.load();
    if (!due) return;
    rotating_ = true;
    CloseLogFile();
    OpenLogFile();
    StartRetention();
    rotationRequested_ = false;
    rotating_ = false;
}
