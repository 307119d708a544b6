// The debug log's configuration: the settings record taken by the second log factory, the two log
// factories, and the names and defaults of the settings file that lies beside the library
// ("<library file name>.log_settings.json"). CDebugLog reads and writes that file; the environment
// creates its log through CreateDebugLog.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class IDebugLog;

// The settings of a log made by CreateDebugLog(const DebugLogSettings&). The defaults are those of the
// settings file.
struct DebugLogSettings {
    std::wstring folderPath;         // relative folders are taken inside the application folder; empty = that folder
    std::wstring logName;            // empty = the default log name
    uint64_t segmentSize = 1048576;  // 0 = one file, never rotated by size
    uint64_t totalBytesLimit = 31457280;  // 0 = no size pruning
    uint32_t maxDays = 30;                // 0 = no age pruning
    uint32_t loggingLevel = 2;
    bool timeLogging = true;
    bool threadIdLogging = true;
    bool useFilesFilter = true;
    uint32_t entriesPerMinute = 10000;  // 0 = no limit
    bool writeToDisk = true;
    bool stackDumpInDebug = false;
    std::function<void()> newFileCallback;      // called after each new file's header
    std::function<std::wstring()> headerText;   // extra header line of each new file
    std::function<std::wstring()> trailerText;  // extra line before each file's trailer
    // Switches the compression of a closed file (path, on) and returns 0 or the system error code; empty
    // means the file system's own compression request.
    std::function<unsigned(const std::wstring& path, bool on)> setCompression;
    bool synchronous = false;      // records are written on the caller's thread
    bool rotateAfterWrite = true;  // synchronous mode: size check after (else before) a record
    // How long a host thread's record may wait for room when the queue is full (the library's own threads
    // never wait); after that the record is dropped and counted.
    unsigned roomWaitMs = 20;
    // For tests: given the bytes of a write to the log file, how many of them reach the file (fewer makes
    // the write fail as on a full disk); empty means all.
    std::function<size_t(const char* data, size_t size)> writeLimit;
    // How long the writer thread sleeps when nothing wakes it (at least 1 ms).
    unsigned writerWaitMs = 1000;
    // For tests: called by a writing thread that found the writer asleep, between that look and its wake.
    std::function<void()> beforeWake;
    // For tests: given the path of a log file about to be opened, 0 to open it, or the error code that the
    // open fails with.
    std::function<unsigned(const std::wstring& path)> openError;
    // For tests: called by the writer thread right after a batch's write to the file, before it looks at
    // what reached the file and marks the batch's records written (a writer the system stops there).
    std::function<void()> afterBatchWrite;
    // For tests: called by the thread that writes a line by itself (a notice of lost records, a header or
    // trailer line) right after its write, before it looks at what reached the file.
    std::function<void()> afterLineWrite;
};

// A new debug log by name: reads (or first writes) its settings file and starts its writer thread. A null
// or empty name means the default log name.
std::shared_ptr<IDebugLog> CreateDebugLog(const wchar_t* logName);
// A new debug log from a settings record; no settings file is read.
std::shared_ptr<IDebugLog> CreateDebugLog(const DebugLogSettings& settings);

namespace logsettings {

// Keys of the settings file.
inline constexpr wchar_t kLogFolderPath[] = L"LogFolderPath";
inline constexpr wchar_t kLogSegmentSize[] = L"LogSegmentSize";
inline constexpr wchar_t kTotalBytesLimit[] = L"TotalBytesLimit";
inline constexpr wchar_t kMaxDaysKeepAlive[] = L"MaxDaysKeepAlive";
inline constexpr wchar_t kLoggingLevel[] = L"LoggingLevel";
inline constexpr wchar_t kTimeLogging[] = L"TimeLogging";
inline constexpr wchar_t kThreadIdLogging[] = L"ThreadIdLogging";
inline constexpr wchar_t kUseFilesFilter[] = L"UseFilesFilter";
inline constexpr wchar_t kEntriesPerMinute[] = L"EntriesPerMinute";
inline constexpr wchar_t kWriteToDisk[] = L"WriteToDisk";
inline constexpr wchar_t kStackDumpInDebug[] = L"StackDumpInDebug";
inline constexpr wchar_t kLogStates[] = L"LogStates";
// The stream written into a defaults file whose stream table is empty, and read for a malformed element.
inline constexpr wchar_t kTestLogStreamId[] = L"TestLogStreamId";
inline constexpr wchar_t kSettingsSuffix[] = L".log_settings.json";
inline constexpr wchar_t kLogsFolderSuffix[] = L".logs";

// The library's file name for its flavour ("libsdk-kestrune-468d.so" in the debug library on Linux,
// "sdk-kestrune-468d.dll" on Windows): the default log name.
std::wstring DefaultLogName();
// The folder of the module that holds the log's code, without a trailing separator.
std::wstring ApplicationFolder();
// The settings file of a log: application folder, separator, log name and ".log_settings.json", normalised.
std::wstring SettingsFilePath(const std::wstring& appFolder, const std::wstring& logName);

}  // namespace logsettings
