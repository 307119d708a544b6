// Tests of JSON::ParseFile: byte-order marks, empty and missing files, invalid UTF-8.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/Json.h"

namespace {

namespace stdfs = std::filesystem;

// Gives each test its own folder under the system's temporary directory, made before the body and
// removed after it; Write fills it and returns the wide path ParseFile takes.
class JsonFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name in the folder name keeps the tests of one run apart.
        dir_ = stdfs::temp_directory_path() /
               ("json_file_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code remove_all reports failure instead of throwing, so a failed cleanup
        // does not fail the test.
        std::error_code ec;
        stdfs::remove_all(dir_, ec);
    }
    std::wstring Write(const std::string& name, const std::string& bytes) {
        const stdfs::path p = dir_ / name;
        // Binary mode keeps the bytes exact, and the temporary stream closes at the end of this
        // statement, so the file is complete before its path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p.wstring();
    }
    stdfs::path dir_;
};

}  // namespace

TEST_F(JsonFile, ParsesWithOrWithoutByteOrderMark) {
    const std::pair<std::string, bool> cases[] = {
        {"{\"a\":[1,\"\xC3\xA9\"]}", true},
        {"\xEF\xBB\xBF{\"a\":[1,\"\xC3\xA9\"]}", true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":[1,\"\xC3\xA9\"]}", true},  // the parser skips a second one
        {"\xEF\xBB\xBF", false},
        {"", false},
        {"{\"a\":\"\xC3\"}", false},  // invalid UTF-8
        {"{\"a\":", false},
    };
    int i = 0;
    for (const auto& [bytes, ok] : cases) {
        SCOPED_TRACE(i);
        JSON::Value v;
        // The trace above took i before this increment, so trace 0 belongs to f0.json.
        EXPECT_EQ(JSON::ParseFile(Write("f" + std::to_string(i++) + ".json", bytes), v), ok);
        if (ok) {
            EXPECT_EQ(v.ToString(), L"{\"a\":[1,\"\xE9\"]}");
        }
    }
}

TEST_F(JsonFile, MissingFileFails) {
    JSON::Value v;
    v.SetInt(3);
    EXPECT_FALSE(JSON::ParseFile((dir_ / "missing.json").wstring(), v));
    EXPECT_FALSE(JSON::ParseFile(dir_.wstring(), v));  // a folder
}
