// CDebugLog's settings file: the file beside the library named after the log, read into the log's fields
// and stream table, written with the defaults when it cannot be opened, and the resolution of the log
// folder against the application folder.
#include <iterator>
#include <new>

#include "core/Flavour.h"
#include "core/OsUtils.h"
#include "core/Paths.h"
#include "core/StrUtils.h"
#include "core/Threads.h"
#include "core/fsapi.h"
#include "json/Json.h"
#include "log/CDebugLog.h"
#include "platform/LogFile.h"

namespace {

// Keeps the file-system object for every use in this file.
fs::FSLifetime g_fsLifetime;

constexpr uint64_t kDefaultSegmentSize = 1048576;
constexpr uint64_t kDefaultTotalBytesLimit = 31457280;
constexpr unsigned kDefaultMaxDays = 30;
constexpr int kDefaultLoggingLevel = 2;
constexpr unsigned kDefaultEntriesPerMinute = 10000;

// One element of "LogStates": an object with exactly one member, id to state. A state that is neither a
// literal nor an integer reads as false; any other element reads as the test stream, off.
IDebugLog::LogStatesData ReadStreamElement(const JSON::Value& element) {
    IDebugLog::LogStatesData data(logsettings::kTestLogStreamId, false);
    if (element.GetType() != JSON::VT_OBJECT || element.ObjectSize() != 1) return data;
    element.ForEachItem([&data](const std::wstring& id, const JSON::Value& value) {
        data.name = id;
        const auto type = value.GetType();
        data.state = (type == JSON::VT_LITERAL || type == JSON::VT_INTEGER) ? value.GetBool() : false;
    });
    return data;
}

// On Windows "/" is a separator too: a folder is given its backslashes before its ends are looked at.
void ToNativeSeparators(std::wstring& folder) {
#if defined(_WIN32)
    for (wchar_t& c : folder)
        if (c == L'/') c = L'\\';
#else
    (void)folder;
#endif
}

}  // namespace

namespace logsettings {

std::wstring DefaultLogName() {
#if defined(_WIN32)
    return Utf8ToWide(subm::LibraryBaseName()) + L".dll";
#else
    return L"lib" + Utf8ToWide(subm::LibraryBaseName()) + L".so";
#endif
}

std::wstring ApplicationFolder() {
    std::wstring folder = fs::GetParentPath(os::GetModuleFileName(true, true));
    // A module path without a folder (never expected) must not turn relative log folders into
    // folders at the root.
    return folder.empty() ? std::wstring(L".") : folder;
}

std::wstring SettingsFilePath(const std::wstring& appFolder, const std::wstring& logName) {
    std::wstring path = appFolder + fs::GetPathSeparator() + logName + kSettingsSuffix;
    fs::NormalizePath(path);
    return path;
}

}  // namespace logsettings

void CDebugLog::ReadSettings() {
    if (logName_.empty()) logName_ = logsettings::DefaultLogName();
    const std::wstring path = logsettings::SettingsFilePath(appFolder_, logName_);

    // Read sharing everything: on Windows a move that finds the defaults file already in place may hold
    // it open for a moment (with write and delete access under Wine), and a reader that shared reading
    // alone would be refused and fall back to the built-in defaults.
    constexpr unsigned kReadMode =
        fs::OpenMode::ReadExisting | fs::OpenMode::ShareReadWrite | fs::OpenMode::ShareDelete;
    fs::IFS* fileSystem = fs::GetFS();
    fs::FilePtr file(fileSystem->Open(path.c_str(), kReadMode));
    if (!file) {
        WriteDefaultSettings(path);
        file.Reset(fileSystem->Open(path.c_str(), kReadMode));
        if (!file) return;  // built-in defaults, no log folder
    }
    std::string text;
    uint64_t size = 0;
    if (file->GetSize(&size) && size <= 0xFFFFFFFFu) {
        try {
            text.resize(static_cast<size_t>(size));
            unsigned done = 0;
            if (!file->Read(text.data(), static_cast<unsigned>(size), &done) || done < size) text.clear();
        } catch (const std::bad_alloc&) {
            text.clear();  // a settings file too large to hold is treated as unreadable
        }
    }
    file.Reset();
    if (text.empty()) return;

    JSON::Value root;
    if (!JSON::Parse(text, root)) root = JSON::Value();  // every key takes its default

    // The log folder: "<folder>/<log name>.logs", relative folders inside the application folder. An
    // empty folder is the application folder itself. Where others may write the folder it is made in (a
    // shared temporary folder), its name carries the user's number, "<log name>-<uid>.logs", so that each
    // user of the machine has a log folder of their own. That is decided here, not stored: the settings
    // file is shared by every user.
    std::wstring folder = JSON::GetItemValue<std::wstring>(root, logsettings::kLogFolderPath, os::GetTempDir());
    ToNativeSeparators(folder);
    if (!folder.empty()) fs::AddTrailingSeparator(folder);
    logFolder_ = folder + logName_ + logsettings::kLogsFolderSuffix;
    MakeLogFolderAbsolute();
    fs::AddTrailingSeparator(logFolder_);
    fs::NormalizePath(logFolder_);
    fs::RemoveTrailingSeparator(logFolder_);
    bool sharedParent = false;
    const std::wstring parent = fs::GetParentPath(logFolder_);
    if (!parent.empty() && plat::FolderOthersMayWrite(WideToUtf8(parent).c_str(), sharedParent) == 0 && sharedParent) {
        const std::string user = plat::EffectiveUserIdText();
        const size_t suffix = std::size(logsettings::kLogsFolderSuffix) - 1;
        if (!user.empty()) logFolder_.insert(logFolder_.size() - suffix, L"-" + Utf8ToWide(user));
    }
    // One level, readable by its user alone; a failure shows when files open.
    (void)plat::LogFolderMake(WideToUtf8(logFolder_).c_str());

    segmentSize_ = JSON::GetItemValue<uint64_t>(root, logsettings::kLogSegmentSize, kDefaultSegmentSize);
    segmented_ = segmentSize_ != 0;
    totalBytesLimit_ = JSON::GetItemValue<uint64_t>(root, logsettings::kTotalBytesLimit, kDefaultTotalBytesLimit);
    maxDays_ = JSON::GetItemValue<unsigned>(root, logsettings::kMaxDaysKeepAlive, kDefaultMaxDays);
    loggingLevel_ =
        static_cast<unsigned>(JSON::GetItemValue<int>(root, logsettings::kLoggingLevel, kDefaultLoggingLevel));
    timeLogging_ = JSON::GetItemValue<bool>(root, logsettings::kTimeLogging, true);
    threadIdLogging_ = JSON::GetItemValue<bool>(root, logsettings::kThreadIdLogging, true);
    filesFilter_ = JSON::GetItemValue<bool>(root, logsettings::kUseFilesFilter, true);
    entriesPerMinute_ = JSON::GetItemValue<unsigned>(root, logsettings::kEntriesPerMinute, kDefaultEntriesPerMinute);
    writeToDisk_ = JSON::GetItemValue<bool>(root, logsettings::kWriteToDisk, true);
    stackDump_ = JSON::GetItemValue<bool>(root, logsettings::kStackDumpInDebug, false);

    std::vector<LogStatesData> states;
    try {
        const JSON::Value* list = root.GetType() == JSON::VT_OBJECT ? root.FindItem(logsettings::kLogStates) : nullptr;
        if (list != nullptr && list->GetType() == JSON::VT_ARRAY) {
            for (size_t i = 0; i < list->Size(); ++i) {
                LogStatesData data = ReadStreamElement((*list)[i]);
                if (!data.name.empty()) states.push_back(std::move(data));
            }
        }
    } catch (const JSON::Exception&) {
        states.clear();
    }
    streams_.Assign(states);  // in array order, so a later element with the same id wins
}

void CDebugLog::WriteDefaultSettings(const std::wstring& path) {
    std::string text;
    try {
        JSON::Value root;
        root.MakeObject();
        root[logsettings::kEntriesPerMinute].SetUInt(kDefaultEntriesPerMinute);
        root[logsettings::kLogFolderPath].SetString(os::GetTempDir());
        root[logsettings::kLogSegmentSize].SetUInt64(kDefaultSegmentSize);
        std::vector<LogStatesData> states = streams_.GetAll();
        if (states.empty()) states.emplace_back(logsettings::kTestLogStreamId, false);
        JSON::Value& list = root[logsettings::kLogStates];
        list.MakeArray();
        for (size_t i = 0; i < states.size(); ++i) {
            JSON::Value& element = list[i];
            element.MakeObject();
            element[std::wstring_view(states[i].name)].SetBool(states[i].state);
        }
        root[logsettings::kLoggingLevel].SetInt(kDefaultLoggingLevel);
        root[logsettings::kMaxDaysKeepAlive].SetUInt(kDefaultMaxDays);
        root[logsettings::kThreadIdLogging].SetBool(true);
        root[logsettings::kTimeLogging].SetBool(true);
        root[logsettings::kTotalBytesLimit].SetUInt64(kDefaultTotalBytesLimit);
        root[logsettings::kUseFilesFilter].SetBool(true);
        root[logsettings::kWriteToDisk].SetBool(true);
        root.Serialize(text);  // compact, members in key order, UTF-8
    } catch (const JSON::Exception&) {
        return;
    }
    // Written under a name of this thread's own and then moved into place without replacing: a process
    // that reads the settings at the same moment sees either no file or the whole file, never an empty
    // one, and a file that another process put there first stays.
    fs::IFS* fileSystem = fs::GetFS();
    const std::wstring temporary = path + Format(L".%08X.tmp", os::GetCurrentThreadId());
    {
        fs::FilePtr file(fileSystem->Open(temporary.c_str(), fs::OpenMode::Rewrite));
        if (!file) return;
        unsigned done = 0;
        const bool written =
            file->Write(text.data(), static_cast<unsigned>(text.size()), &done) && done == text.size() && file->Flush();
        file.Reset();
        if (!written) {
            (void)fileSystem->DeleteFile(temporary.c_str());
            return;
        }
    }
    if (!fileSystem->MoveFile(temporary.c_str(), path.c_str(), 0)) (void)fileSystem->DeleteFile(temporary.c_str());
}

void CDebugLog::MakeLogFolderAbsolute() {
    const wchar_t sep = fs::GetPathSeparator();
    ToNativeSeparators(logFolder_);
    fs::RemoveTrailingSeparator(logFolder_);
    if (logFolder_.empty() || logFolder_ == L".") {
        logFolder_ = appFolder_;
        if (logFolder_.size() > 1) fs::RemoveTrailingSeparator(logFolder_);
        return;
    }
#if defined(_WIN32)
    // A folder with a drive letter ("D:", "D:\x", "D:/x") is absolute, and so is one that starts at a
    // root: "\x" of the current drive, "\\server\share\x" (either separator). Every other folder lies
    // inside the application folder.
    const wchar_t first = logFolder_[0];
    const bool drive = logFolder_.size() >= 2 && logFolder_[1] == L':' &&
                       ((first >= L'A' && first <= L'Z') || (first >= L'a' && first <= L'z'));
    if (drive || first == sep || first == L'/') return;
#else
    // A folder that starts at the root is absolute here (this system has no drive letters); every
    // other folder lies inside the application folder.
    if (logFolder_[0] == sep) return;
#endif
    logFolder_ = appFolder_ + sep + logFolder_;
}
