// CDebugLog's files: names from the log folder, the log name and the opening time, opening with the
// header, closing with the trailer, and rotation by size or on request. Runs on the writer thread, or on
// the writing thread in synchronous mode.
#include <cstring>

#include "core/Paths.h"
#include "core/StrUtils.h"
#include "core/TimeUtils.h"
#include "core/fsapi.h"
#include "log/CDebugLog.h"
#include "log/LogRecordText.h"
#include "platform/Clock.h"
#include "platform/LogFile.h"
#include "platform/SysError.h"

namespace {

// Keeps the file-system object for every use in this file.
fs::FSLifetime g_fsLifetime;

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

// The name of a log file without its folder.
std::wstring LogFileNameOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(std::wstring(1, fs::GetPathSeparator()) + L"/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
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
    // Noted among the file's recent lines, standing for no record: on a disk that filled right after a
    // file began, the process's end may take them back to make room for its notice of what was lost.
    const uint64_t at = bytesInFile_.load();
    if (WriteWholeLine(file, FormatRecord(text.data(), text.size())) && bytesInFile_.load() > at)
        NoteWholeLine(at, bytesInFile_.load(), 0);
}

namespace {

std::wstring NameValue(const wchar_t* name, const std::wstring& value) {
    std::wstring line(name);
    if (line.size() > kMaxNameValueLine) line.resize(kMaxNameValueLine);
    line.append(value, 0, kMaxNameValueLine - line.size());
    return line;
}

}  // namespace

std::vector<std::wstring> CDebugLog::HeaderLines(bool atEnd) const {
    std::vector<std::wstring> lines = {
        kBuildVerLine,
        std::wstring(L"**UNDEF** 1.0.0 ") + BuildTime() + L" " + PlatformTag(),
        kParametersLine,
        NameValue(L"App Folder Path : ", appFolder_),
        NameValue(L"Log Folder Path : ", logFolder_),
        NameValue(L"Debug Log Name  : ", logName_),
        NameValue(L"Logger severity level      : ", std::to_wstring(loggingLevel_.load())),
        NameValue(L"Max days to keep files     : ", std::to_wstring(maxDays_)),
        NameValue(L"Max total bytes in files   : ", std::to_wstring(totalBytesLimit_)),
        NameValue(L"Max bytes per log file     : ", std::to_wstring(segmentSize_)),
        NameValue(L"Max log records per minute : ", std::to_wstring(entriesPerMinute_.load())),
        kBeginLine,
    };
    if (!atEnd && headerText_) {
        std::wstring extra = headerText_();
        if (!extra.empty()) lines.push_back(std::move(extra));
    }
    return lines;
}

void CDebugLog::CallNewFileCallbacks() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        callbacks = newFileCallbacks_;
    }
    for (const auto& callback : callbacks) {
        if (callback) callback();
    }
}

unsigned CDebugLog::OpenNamedFile(std::wstring& path, plat::FileHandle& file) {
    DateTime now;
    now.SetLocalTime();
    file = plat::kInvalidFile;
    unsigned err = 0;
    RecheckLogFolder();
    if (segmented_) {
        for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
            wchar_t stamp[32];
            now.FormatDateTime(stamp, L'-', L'_', L' ');
            path = BuildLogFilePath(stamp);
            err = OpenInLogFolder(path, true, file);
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
        err = OpenInLogFolder(path, false, file);
    }
    return err;
}

void CDebugLog::OpenLogFile(bool atEnd) {
    std::wstring path;
    plat::FileHandle file = plat::kInvalidFile;
    if (OpenNamedFile(path, file) != 0) {
        NoFileOpened(path);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        currentPath_ = path;
    }
    bytesInFile_ = 0;
    nextRotationTicks_ = 0;
    writesFailing_ = false;
    ForgetRecentLines();
    uint64_t end = 0;
    if (plat::FileSeek(file, 0, plat::kSeekEnd, end) == 0) bytesInFile_ = end;
    file_ = file;

    for (const std::wstring& line : HeaderLines(atEnd)) WriteHeaderLine(line);
    if (!atEnd) CallNewFileCallbacks();
}

void CDebugLog::NoFileOpened(const std::wstring& path) {
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        currentPath_ = path;
    }
    bytesInFile_ = 0;
    ForgetRecentLines();
    // No header, no callbacks. The records that come meanwhile are counted, and the writer tries again
    // a second later (see ReopenWhenDue), so a rotation by size, which a file that is not there never
    // becomes due for, is not what brings the log back.
    nextOpenTicks_ = plat::MonotonicTicks() + plat::kMonotonicFrequency;
}

bool CDebugLog::RotateOntoNewFile() {
    // The new file is opened and given its header before the current one closes. Where the disk has no
    // room for that header, the new file goes and the current one stays open with its last lines, which
    // the process's end can take back to tell what a full disk lost; a new file is tried again a second
    // later. A new file that cannot be opened at all closes the current one as before, and the lines
    // wait, counted, for a file that opens.
    std::wstring path;
    plat::FileHandle next = plat::kInvalidFile;
    if (OpenNamedFile(path, next) != 0) {
        CloseLogFile();
        NoFileOpened(path);
        return true;
    }
    std::string header;
    std::vector<size_t> ends;
    for (const std::wstring& line : HeaderLines(false)) {
        const std::wstring record = FormatRecord(line.data(), line.size());
        const size_t used = header.size();
        header.resize(used + logtext::MaxUtf8Bytes(record.size()));
        const size_t n = logtext::EncodeRecord(record.data(), record.size(), header.data() + used);
        header.resize(used + (n == SIZE_MAX ? 0 : n));
        if (header.size() > used) ends.push_back(header.size());
    }
    size_t done = 0;
    (void)WriteBytes(next, header.data(), header.size(), done);
    if (done < header.size()) {
        (void)plat::FileClose(next);
        // Removed from the folder it was opened in, like every file of the log.
        if (logFolderHeld_.folder != nullptr) {
            (void)plat::LogFileDelete(logFolderHeld_.folder, WideToUtf8(LogFileNameOf(path)).c_str());
        } else {
            (void)fs::GetFS()->DeleteFile(path.c_str());
        }
        nextRotationTicks_ = plat::MonotonicTicks() + plat::kMonotonicFrequency;
        lengthWhenPutOff_ = bytesInFile_.load();
        return false;
    }
    CloseLogFile();
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        currentPath_ = path;
    }
    uint64_t length = 0;
    bytesInFile_ = plat::FileSeek(next, 0, plat::kSeekEnd, length) == 0 ? length : header.size();
    ForgetRecentLines();
    writesFailing_ = false;
    size_t at = 0;
    for (const size_t end : ends) {
        NoteWholeLine(at, end, 0);
        at = end;
    }
    file_ = next;
    CallNewFileCallbacks();
    return true;
}

unsigned CDebugLog::OpenInLogFolder(const std::wstring& path, bool createNew, plat::FileHandle& file) {
    // The file-system object is made by the first open, when the log is made, not by a later one that
    // finds the folder missing: that may be the process's end, where another thread may have been
    // stopped holding the lock that guards the object's making.
    (void)fs::GetFS();
    if (openError_) {
        const unsigned err = openError_(path);
        if (err != 0) return err;
    }
    // An empty log folder is the current folder, never made nor held.
    if (logFolder_.empty()) return plat::LogFileOpen(WideToUtf8(path).c_str(), createNew, file);
    const std::string name = WideToUtf8(LogFileNameOf(path));
    // The file is opened in the folder that was checked, whatever its name stands for by now. An open
    // that fails there may have failed because the folder was removed (a cleaner of the temporary
    // folder): the folder is then taken anew by name, checked again, made again when it is not there,
    // and the file opened once more, so the log comes back as soon as the folder can be made.
    unsigned err = os::ErrorFileNotFound;
    if (logFolderHeld_.folder != nullptr) {
        err = plat::LogFileOpen(logFolderHeld_.folder, name.c_str(), createNew, file);
        if (err == 0 || os::IsErrorAlreadyExists(err)) return err;
    }
    const unsigned taken = TakeLogFolder();
    if (taken != 0) return taken;
    return plat::LogFileOpen(logFolderHeld_.folder, name.c_str(), createNew, file);
}

unsigned CDebugLog::TakeLogFolder() {
    logFolderHeld_.Reset();
    const std::string folder = WideToUtf8(logFolder_);
    plat::LogFolder* held = nullptr;
    plat::LogFolderRefusal refusal = plat::LogFolderRefusal::None;
    unsigned err = plat::LogFolderOpen(folder.c_str(), held, refusal);
    // The log folder is made when the settings are read, or never (a log made from a record, a file
    // system that refused it then), and may be removed while the log runs: it is made here, one level as
    // at the start, and checked like any folder found. Making a folder follows no link at its last
    // component.
    if (os::IsErrorNotFound(err)) {
        const unsigned made = plat::LogFolderMake(folder.c_str());
        if (made == 0 || os::IsErrorAlreadyExists(made)) err = plat::LogFolderOpen(folder.c_str(), held, refusal);
    }
    if (err == 0) {
        logFolderHeld_.Reset(held);
        if (logFolderHeld_.folder == nullptr) return os::ErrorNotEnoughMemory;
        refusalsTold_ = 0;
    } else if (refusal != plat::LogFolderRefusal::None) {
        TellRefusedFolder(refusal);
    }
    return err;
}

void CDebugLog::RecheckLogFolder() {
    if (logFolder_.empty() || logFolderHeld_.folder == nullptr) return;
    plat::LogFolderStanding standing = plat::LogFolderStanding::Moved;
    plat::LogFolderRefusal refusal = plat::LogFolderRefusal::None;
    const unsigned err =
        plat::LogFolderRecheck(logFolderHeld_.folder, WideToUtf8(logFolder_).c_str(), standing, refusal);
    if (err == 0 && standing == plat::LogFolderStanding::Kept) return;
    if (err == 0 && standing == plat::LogFolderStanding::Refused) TellRefusedFolder(refusal);
    logFolderHeld_.Reset();
}

void CDebugLog::TellRefusedFolder(plat::LogFolderRefusal refusal) {
    const unsigned bit = 1u << static_cast<unsigned>(refusal);
    if ((refusalsTold_ & bit) != 0) return;
    refusalsTold_ |= bit;
    const wchar_t* cause = L"not a folder";
    switch (refusal) {
        case plat::LogFolderRefusal::NoAccess:
            cause = L"not accessible to this user";
            break;
        case plat::LogFolderRefusal::Link:
            cause = L"a symbolic link";
            break;
        case plat::LogFolderRefusal::OtherOwner:
            cause = L"owned by another user";
            break;
        case plat::LogFolderRefusal::OthersMayWrite:
            cause = L"writable by others";
            break;
        default:
            break;
    }
    const std::wstring text = L"debug log: refusing log folder " + logFolder_ + L": " + cause;
    // The host's standard error is where a log that cannot write its file tells why; a line, not a
    // record, and once per cause, however often the log tries again.
    const std::string line = WideToUtf8(text) + "\n";
    plat::WriteStandardError(line.data(), line.size());
    // The process's end calls no sink: its owner may be gone by then.
    if (!ending_.load() && !endTook_.load()) DeliverToSink(FormatRecord(text.data(), text.size()));
}

void CDebugLog::CloseLogFile() {
    const plat::FileHandle file = file_.load();
    if (file == plat::kInvalidFile) return;
    // Records that failed writes lost are told in the file they were meant for, when the disk lets it.
    if (UntoldLost() != 0) (void)WriteNoticeOfLost(file);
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
    // A file of the log folder is reached through the folder that was checked.
    if (logFolder_.empty()) return plat::LogFileSetCompression(WideToUtf8(path).c_str(), on);
    if (logFolderHeld_.folder == nullptr) {
        if (const unsigned err = TakeLogFolder()) return err;
    }
    return plat::LogFileSetCompression(logFolderHeld_.folder, WideToUtf8(LogFileNameOf(path)).c_str(), on);
}

void CDebugLog::CheckRotation() {
    if (RotateWhenDue(rotationRequested_.load() != 0)) rotationRequested_ = 0;
}

void CDebugLog::TakeRotationRequest() {
    // Every record that a host queued before it asked is in the list once the request is seen here.
    unsigned requested = rotationRequested_.load();
    while ((requested & kRotationAsked) != 0 &&
           !rotationRequested_.compare_exchange_weak(requested, (requested & ~kRotationAsked) | kRotationTaken)) {
    }
}

void CDebugLog::CheckBatchRotation() {
    // A request asked while this look's records are written waits for the end of the next look, which
    // holds the records queued between this look and the request.
    const bool requested = batchNext_ == nullptr && RotationTaken();
    if (RotateWhenDue(requested) && requested) rotationRequested_.fetch_and(~kRotationTaken);
}

bool CDebugLog::RotationPutOff() const noexcept {
    return nextRotationTicks_ != 0 && bytesInFile_.load() <= lengthWhenPutOff_ &&
           plat::MonotonicTicks() < nextRotationTicks_;
}

bool CDebugLog::RotateWhenDue(bool requested) {
    if (rotating_) return false;
    if (!requested && !(segmented_ && bytesInFile_.load() > segmentSize_)) return false;
    const bool keepsCurrent = segmented_ && file_.load() != plat::kInvalidFile;
    // A new file that had no room for its header is not tried again within the second, unless a write
    // has gone into the kept file since: then the disk has room again, and the kept file grows no more.
    if (keepsCurrent && RotationPutOff()) return false;
    rotating_ = true;
    bool rotated = true;
    if (keepsCurrent) {
        rotated = RotateOntoNewFile();
    } else {
        CloseLogFile();
        OpenLogFile();
    }
    if (rotated) {
        nextRotationTicks_ = 0;
        StartRetention();
    }
    rotating_ = false;
    return rotated;
}
