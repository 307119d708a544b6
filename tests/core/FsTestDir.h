// Test fixture for the file-system tests: a fresh temporary folder per test, removed afterwards, and a
// check that every file and search the test opened has been released from the handle table.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/StrUtils.h"
#include "core/fsapi.h"
#include "support/UniqueTempDir.h"

namespace fstest {

inline fs::implFS* TheFS() {
    return static_cast<fs::implFS*>(fs::GetFS());
}

class FsTestDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::MakeUniqueTempDir("subm-fs-");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(0u, TheFS()->GetOpenCount()) << "a previous test left files open";
    }

    void TearDown() override {
        EXPECT_EQ(0u, TheFS()->GetOpenCount()) << "the test left files or searches open";
        std::error_code ec;
        // Restore write permission on anything a test made read-only, so the folder can go.
        for (auto& entry : std::filesystem::recursive_directory_iterator(dir_, ec))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir_, ec);
    }

    // Narrow and wide full paths of a name inside the test folder.
    std::string PathA(const std::string& name) const { return (dir_ / name).string(); }
    std::wstring Path(const std::string& name) const { return Utf8ToWide(PathA(name)); }
    std::wstring Dir() const { return Utf8ToWide(dir_.string()); }

    void MakeFile(const std::string& name, const std::string& content) const {
        std::ofstream out(dir_ / name, std::ios::binary);
        out << content;
    }
    std::string Content(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

    std::filesystem::path dir_;
};

}  // namespace fstest
