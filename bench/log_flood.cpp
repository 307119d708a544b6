// What the debug log keeps and tells under a flood: host threads write lines as fast as they can into an
// asynchronous log without a rate limit for a while, a file named by --free is then removed (room made on a
// full file system, or an inode freed), 20 more lines follow and the log ends. The program then reads every
// log file in the folder and prints the lines written, the lines found whole in the files, the lines the
// files' notices tell of as dropped or lost, and the lines found cut or joined; written must equal found +
// told. Meant for a log folder on a small file system (a tmpfs with a few MB or a few inodes).
// --end makes the log end like a process that calls exit(), with WriteQueuedAtProcessEnd and without the
// 20 lines, and reads the folder before the log is destroyed (a process's log is never destroyed, and the
// destructor would tell what the end did not):
//   after   the hosts stop, the writer drains for 2 s into the full file system, the --free file is
//           removed, and the end follows at once;
//   during  at the end of the flood the --free file is removed and the end runs while the hosts still
//           write (their lines after it are written at once by their own threads); they stop 100 ms
//           after it returns.
// Usage: bench_log_flood FOLDER [--threads=N] [--seconds=S] [--segment=BYTES] [--free=PATH]
//                               [--end=after|during]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/StrUtils.h"
#include "log/CDebugLog.h"

namespace {

struct Counts {
    uint64_t whole = 0;    // host lines found whole
    uint64_t broken = 0;   // host lines cut short, or with something else joined to them
    uint64_t dropped = 0;  // told by "records dropped" notices
    uint64_t lost = 0;     // told by "records lost" notices
    uint64_t files = 0;
};

uint64_t NoticeCount(const std::string& line, const char* what) {
    const size_t at = line.find(what);
    if (at == std::string::npos) return 0;
    const size_t stars = line.rfind("*** ", at);
    if (stars == std::string::npos) return 0;
    return std::strtoull(line.c_str() + stars + 4, nullptr, 10);
}

Counts ReadFolder(const std::filesystem::path& folder) {
    Counts c;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
        ++c.files;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t host = line.find("flood-line ");
            if (host != std::string::npos) {
                // Whole: one host line, ending as it was written, and nothing else in it.
                const bool whole = line.size() >= 4 && line.compare(line.size() - 4, 4, " end") == 0 &&
                                   line.find("flood-line ", host + 1) == std::string::npos &&
                                   line.find("***") == std::string::npos;
                ++(whole ? c.whole : c.broken);
                if (whole) continue;
            }
            c.dropped += NoticeCount(line, " log records dropped");
            c.lost += NoticeCount(line, " log records lost");
        }
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s FOLDER [--threads=N] [--seconds=S] [--segment=BYTES] [--free=PATH] "
                     "[--end=after|during]\n",
                     argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    unsigned threads = 8;
    double seconds = 10;
    uint64_t segment = 1024 * 1024;
    std::string freePath;
    enum class End { Destroy, After, During } end = End::Destroy;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--threads=", 0) == 0) threads = static_cast<unsigned>(std::atoi(a.c_str() + 10));
        if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(a.c_str() + 10);
        if (a.rfind("--segment=", 0) == 0) segment = std::strtoull(a.c_str() + 10, nullptr, 10);
        if (a.rfind("--free=", 0) == 0) freePath = a.substr(7);
        if (a.rfind("--end=", 0) == 0) {
            const std::string e = a.substr(6);
            if (e == "after") {
                end = End::After;
            } else if (e == "during") {
                end = End::During;
            } else {
                std::fprintf(stderr, "--end: after or during\n");
                return 2;
            }
        }
    }
    DebugLogSettings s;
    s.folderPath = Utf8ToWide(folder.string());
    s.logName = L"flood";
    s.entriesPerMinute = 0;
    s.segmentSize = segment;
    s.totalBytesLimit = uint64_t(1) << 40;  // retention removes nothing that was written
    s.maxDays = 3650;
    std::atomic<uint64_t> written{0};
    auto log = std::make_unique<CDebugLog>(s);
    std::atomic<bool> stop{false};
    std::vector<std::thread> hosts;
    for (unsigned t = 0; t < threads; ++t) {
        hosts.emplace_back([&, t] {
            uint64_t n = 0;
            const std::wstring head = L"flood-line t=" + std::to_wstring(t) + L" n=";
            while (!stop.load(std::memory_order_relaxed)) {
                log->Write(head + std::to_wstring(n++) + L" end");
                written.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    const auto makeRoom = [&] {
        if (freePath.empty()) return;
        std::error_code ec;
        std::filesystem::remove(freePath, ec);
    };
    const auto stopHosts = [&] {
        stop = true;
        for (auto& h : hosts) h.join();
    };
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    if (end == End::During) {
        // The process ends while its hosts still write, just after room came back.
        makeRoom();
        log->WriteQueuedAtProcessEnd(1000, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopHosts();
    } else {
        stopHosts();
        // Let the writer drain what waits into the full file system, then make room.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        makeRoom();
        if (end == End::After) {
            // The process ends with nothing more to say.
            log->WriteQueuedAtProcessEnd(1000, false);
        } else {
            // The log tries a file again at most once a second: the last lines come after that.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            for (int i = 0; i < 20; ++i) {
                log->Write(L"flood-line after n=" + std::to_wstring(i) + L" end");
                written.fetch_add(1);
            }
            log.reset();
        }
    }
    // After a process's end the log is still alive: its destructor would write what the end left.
    const Counts c = ReadFolder(folder);
    log.reset();
    const uint64_t told = c.dropped + c.lost;
    std::printf(
        "written %llu, whole in %llu files %llu, told %llu (dropped %llu, lost %llu), missing untold %lld, "
        "cut or joined %llu\n",
        static_cast<unsigned long long>(written.load()), static_cast<unsigned long long>(c.files),
        static_cast<unsigned long long>(c.whole), static_cast<unsigned long long>(told),
        static_cast<unsigned long long>(c.dropped), static_cast<unsigned long long>(c.lost),
        static_cast<long long>(written.load()) - static_cast<long long>(c.whole + told),
        static_cast<unsigned long long>(c.broken));
    return written.load() == c.whole + told && c.broken == 0 ? 0 : 1;
}
