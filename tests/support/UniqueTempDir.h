// A fresh folder under the system's temporary folder, for fixtures that need a private place for
// files. Standard library only, so it serves the tests on every system.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace testsupport {

// Creates <temp>/<prefix><random hex> and returns its path; an empty path when no name could be taken.
// create_directory fails for an existing name, so two tests never share a folder.
inline std::filesystem::path MakeUniqueTempDir(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    std::random_device device;
    const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::mt19937_64 random(now ^ (static_cast<unsigned long long>(device()) << 20) ^ counter.fetch_add(1));
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof(name), "%012llx", static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFULL));
        const std::filesystem::path candidate = base / (prefix + name);
        if (std::filesystem::create_directory(candidate, ec)) return candidate;
    }
    return {};
}

}  // namespace testsupport
