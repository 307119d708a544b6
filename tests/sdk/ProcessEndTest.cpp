// Command-line hosts of the shared library run as child processes (tests/sdkhost/ShortHost.cpp): the
// line of a call that fails as the host ends (just before it returns from main, or in a static object's
// destructor) reaches the log file once, a log that is off stays off, and a host restarted at once on its
// fixed host_port can Init again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ql468-sim/Ql468Sim.h"
#include "support/ChildProcess.h"
#include "support/UdpPeer.h"
#include "support/UniqueTempDir.h"

#if defined(SUBM_SHORT_HOST_EXE) && defined(SUBM_LIB_DEBUG) && defined(SUBM_LIB_DEBUG_LOAD_NAME)

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr char kLogName[] = "sdk-kestrune-468d.dll";
#else
constexpr char kLogName[] = "libsdk-kestrune-468d.so";
#endif

// How long a host may take before it is taken for hung and killed. A busy host with lines of 70,000
// letters takes 3 to 4 s in a debug build on two CPUs kept busy by other work, and 19 to 28 s under
// ThreadSanitizer there, which slows its heavy copying of long strings most.
#if defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kHostTimeout{120};
#else
constexpr std::chrono::seconds kHostTimeout{30};
#endif

// A private place for a host: copies of the short host and of the debug library (which the host finds
// beside itself), and the library's log settings file, which points its log into the same folder.
class HostFolder {
public:
    // extraSettings: further members of the settings file, each with a leading comma.
    explicit HostFolder(bool writeToDisk, const std::string& extraSettings = {})
        : dir_(testsupport::MakeUniqueTempDir("sdk-host-")) {
        if (dir_.empty()) return;
        std::error_code ec;
        const fs::path exe(SUBM_SHORT_HOST_EXE);
        exe_ = dir_ / exe.filename();
        fs::copy_file(exe, exe_, ec);
        if (!ec) fs::copy_file(fs::path(SUBM_LIB_DEBUG), dir_ / SUBM_LIB_DEBUG_LOAD_NAME, ec);
        if (ec) return;
        std::ofstream settings(dir_ / (std::string(kLogName) + ".log_settings.json"), std::ios::binary);
        settings << "{\"LogFolderPath\": \"" << dir_.generic_string()
                 << "\", \"WriteToDisk\": " << (writeToDisk ? "true" : "false") << extraSettings << "}";
        ready_ = static_cast<bool>(settings.flush());
    }
    ~HostFolder() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    bool Ready() const { return ready_; }

    // Runs the host with args; its exit code. Its output is kept for Output().
    int Run(const std::vector<std::string>& args) {
        const fs::path out = dir_ / "host-output.txt";
        const int code = testsupport::RunChild(exe_.string(), args, kHostTimeout, out.string());
        lastOutput_ = testsupport::ReadWholeFile(out.string());
        return code;
    }
    const std::string& Output() const { return lastOutput_; }

    // The contents of the log files the hosts have written, one per process.
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir_ / (std::string(kLogName) + ".logs"), ec)) {
            if (entry.path().extension() == ".log") files.push_back(testsupport::ReadWholeFile(entry.path().string()));
        }
        return files;
    }

private:
    fs::path dir_;
    fs::path exe_;
    bool ready_ = false;
    std::string lastOutput_;
};

// Each host fails its call as it ends: in main, just before it returns, or in the destructor of an
// object at namespace scope, made before the library's first use (on Linux it runs after the library's
// process-end handler). Every one of them leaves the call's line once.
TEST(ProcessEnd, EveryHostThatFailsAsItEndsLeavesItsLineOnce) {
    const char kFindLine[] = "Kestrune::SDK::FindActiveDevices: failed: host_ip \"255.255.255.255\"";
    const char kInitLine[] =
        "Kestrune::SDK::Ql468::Init: failed for device 127.0.0.1:15001 (host_ip \"255.255.255.255\"";
    struct Case {
        const char* mode;
        const char* line;
    };
    const Case cases[] = {
        {"find-refused", kFindLine},
        {"init-refused", kInitLine},
        {"find-refused-at-exit", kFindLine},
        {"init-refused-at-exit", kInitLine},
    };
    constexpr int kRuns = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        HostFolder folder(true);
        ASSERT_TRUE(folder.Ready());
        for (int run = 0; run < kRuns; ++run) ASSERT_EQ(0, folder.Run({c.mode})) << folder.Output();
        const std::vector<std::string> logs = folder.LogFiles();
        EXPECT_EQ(static_cast<size_t>(kRuns), logs.size());
        for (const std::string& log : logs) {
            int n = 0;
            for (size_t at = log.find(c.line); at != std::string::npos; at = log.find(c.line, at + 1)) ++n;
            EXPECT_EQ(1, n) << log;
        }
    }
}

// What a busy host's log holds for one of its callers: the numbers its refused calls carried, in the
// order of the file. A line whose host_ip does not end in exactly pad letters x after a blank (or, with
// pad 0, right after the number) counts for the caller "torn", unless it is the file's last line and
// ends with the file: a thread still writing when the process ended, whose write the system stopped
// (Linux stops a write at a page boundary when it ends the process), counts for "cut at the end".
std::map<std::string, std::vector<long>> CallsByCaller(const std::string& log, long pad) {
    static const std::string kStart = "FindActiveDevices: failed: host_ip \"";
    static const std::string kEnd = "\" holds a blank";
    std::map<std::string, std::vector<long>> calls;
    for (size_t at = log.find(kStart); at != std::string::npos; at = log.find(kStart, at + 1)) {
        size_t p = at + kStart.size();
        const bool last = log.find('\n', at) == std::string::npos;
        const size_t blank = log.find(' ', p);
        if (blank == std::string::npos) {
            calls[last ? "cut at the end" : "torn"].push_back(static_cast<long>(at));
            break;
        }
        const std::string caller = log.substr(p, blank - p);
        p = blank + 1;
        const size_t digits = log.find_first_not_of("0123456789", p);
        if (digits == std::string::npos || digits == p) {
            calls[last ? "cut at the end" : "torn"].push_back(static_cast<long>(at));
            continue;
        }
        const long number = std::stol(log.substr(p, digits - p));
        p = digits;
        bool whole = true;
        if (pad > 0) {
            whole =
                log.compare(p, 1, " ") == 0 && log.find_first_not_of('x', p + 1) == p + 1 + static_cast<size_t>(pad);
            p += 1 + static_cast<size_t>(pad);
        }
        whole = whole && log.compare(p, kEnd.size(), kEnd) == 0;
        calls[whole ? caller : last ? "cut at the end" : "torn"].push_back(whole ? number : static_cast<long>(at));
    }
    return calls;
}

// Whether numbers rises from 0 without a repeat; else the first place where it does not. The numbers
// left out are added to skipped.
std::string NotRising(const std::vector<long>& numbers, long& skipped) {
    for (size_t i = 0; i < numbers.size(); ++i) {
        const long previous = i == 0 ? -1 : numbers[i - 1];
        if (numbers[i] <= previous)
            return "at " + std::to_string(i) + ": " + std::to_string(numbers[i]) + " after " + std::to_string(previous);
        skipped += numbers[i] - previous - 1;
    }
    return {};
}

// The records that the log's notices say were dropped because its queue was full. A plain search: the
// log holds tens of megabytes, which a regular expression takes minutes over in a sanitizer build.
long ToldDropped(const std::string& log) {
    static const std::string kStart = "*** ";
    static const std::string kRest = " log records dropped: the log queue was full ***";
    long told = 0;
    for (size_t at = log.find(kRest); at != std::string::npos; at = log.find(kRest, at + 1)) {
        size_t digits = at;
        while (digits > 0 && log[digits - 1] >= '0' && log[digits - 1] <= '9') --digits;
        if (digits == at || digits < kStart.size() || log.compare(digits - kStart.size(), kStart.size(), kStart) != 0)
            continue;
        told += std::stol(log.substr(digits, at - digits));
    }
    return told;
}

// A host whose threads still fail calls while main returns with many lines queued keeps every line once
// and in order: all of main's, the line of a destructor at namespace scope after them, and for each
// thread a rising run that holds at least every call that had returned when main returned. With ordinary
// lines the log's writer is in the middle of a batch of many lines as the process ends; with lines longer
// than a batch, of a line written by itself. A line is left out only when the log's queue was full (its
// writer starved on a loaded machine), and then the log tells how many.
TEST(ProcessEnd, ABusyHostKeepsEveryLineOnceAndInOrder) {
    constexpr int kThreads = 3;
    struct Case {
        const char* name;
        long mainLines;
        long pad;  // letters that lengthen each line
        int runs;
    };
    const Case cases[] = {
        {"short lines", 20000, 0, 6},
        {"lines longer than a batch", 100, 70000, 4},
    };
    int killed = 0;
    int runs = 0;
    for (const Case& c : cases) {
        for (int run = 0; run < c.runs; ++run, ++runs) {
            SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
            // No rate limit, and one file per process.
            HostFolder folder(true,
                              ", \"EntriesPerMinute\": 0, \"LogSegmentSize\": 1000000000, "
                              "\"TotalBytesLimit\": 4000000000");
            ASSERT_TRUE(folder.Ready());
            const int code =
                folder.Run({"busy-end", std::to_string(kThreads), std::to_string(c.mainLines), std::to_string(c.pad)});
#if defined(_WIN32)
            // Under Wine a process whose threads contend for the C library's heap when the system ends
            // them now and then (a few runs in a hundred) never finishes ending, after the log is complete:
            // the C runtime's detach of zlib1.dll, which Wine's debug help library imports, frees memory and
            // spins on the heap's lock, which an ended thread held. Such a run, killed at the timeout, is
            // checked like the others and counted.
            if (code == -1 && folder.Output().find("returned") != std::string::npos) {
                ++killed;
            } else
#endif
            {
                ASSERT_EQ(0, code) << folder.Output();
            }
            std::istringstream output(
                folder.Output().substr(std::min(folder.Output().find("returned"), folder.Output().size())));
            std::string word;
            output >> word;
            ASSERT_EQ("returned", word) << folder.Output();
            const std::vector<std::string> logs = folder.LogFiles();
            ASSERT_EQ(1u, logs.size());
            auto calls = CallsByCaller(logs[0], c.pad);

            EXPECT_LE(calls["cut at the end"].size(), 1u);
            EXPECT_EQ(0u, calls["torn"].size())
                << "the first: \""
                << logs[0].substr(static_cast<size_t>(calls["torn"].empty() ? 0 : calls["torn"][0]), 300) << "\"";
            const std::vector<long>& main = calls["m"];
            long skipped = 0;
            EXPECT_EQ("", NotRising(main, skipped)) << "main";
            skipped = c.mainLines - static_cast<long>(main.size());  // a cut end of main's lines too
            EXPECT_EQ(std::vector<long>{0}, calls["end"]);
            const std::string mainLast =
                "host_ip \"m " + std::to_string(main.empty() ? 0 : main.back()) + (c.pad > 0 ? " " : "\"");
            EXPECT_LT(logs[0].find(mainLast), logs[0].find("host_ip \"end 0"));
            for (int t = 0; t < kThreads; ++t) {
                const std::string caller = "t" + std::to_string(t);
                long returned = -1;
                output >> returned;
                const long before = skipped;
                EXPECT_EQ("", NotRising(calls[caller], skipped)) << caller;
                EXPECT_LE(returned, static_cast<long>(calls[caller].size()) + skipped - before) << caller;
            }
            EXPECT_LE(skipped, ToldDropped(logs[0]));
        }
    }
    if (killed > 0) std::printf("note: %d of %d hosts did not finish ending and were killed\n", killed, runs);
    RecordProperty("killed", killed);
}

TEST(ProcessEnd, ALogThatIsOffWritesNothing) {
    HostFolder folder(false);
    ASSERT_TRUE(folder.Ready());
    ASSERT_EQ(0, folder.Run({"find-refused"})) << folder.Output();
    EXPECT_TRUE(folder.LogFiles().empty());
}

// A port that was free a moment ago.
uint16_t FreePort() {
    testsupport::UdpPeer probe;
    return probe.Bind() ? probe.Port() : 0;
}

// Hosts started one after another on one fixed host_port, well within the time the device remembers a
// sender's message ids: each one's Init is answered, none of its requests is taken for a copy.
TEST(HostRestart, HostsRestartedAtOnceOnAFixedPortEachInit) {
    sim::Ql468SimConfig cfg;
    cfg.tuners = 1;
    sim::Ql468Sim device(cfg);
    ASSERT_TRUE(device.Start()) << device.LastError();
    HostFolder folder(true);
    ASSERT_TRUE(folder.Ready());
    const uint16_t hostPort = FreePort();
    ASSERT_NE(0, hostPort);
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(0, folder.Run({"init", "127.0.0.1", std::to_string(device.ControlPort()), std::to_string(hostPort)}))
            << "run " << run << ": " << folder.Output();
    }
    EXPECT_EQ(0u, device.Counters().duplicates);
}

}  // namespace

#endif

#if defined(SUBM_END_FIXTURE_HOST)

namespace {

// A DLL made like the library's ends with its process even when one of its threads was itself ending,
// inside the destruction of its thread-local objects, as the process ended: the system ends that thread
// with the thread library's key lock held, and the DLL's detach must not wait for that lock (its host
// would never end). The host returns 7 from main once the thread is held there.
TEST(DllProcessEnd, AThreadEndingAsTheProcessEndsDoesNotHoldItUp) {
    const int code = testsupport::RunChild(SUBM_END_FIXTURE_HOST, {}, std::chrono::seconds(60));
    EXPECT_EQ(7, code) << "-1: the host had not ended 60 s after it was started";
}

}  // namespace

#endif
