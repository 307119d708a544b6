// Runs the public JSONTestSuite parsing cases through JSON::Parse on raw bytes: every y_ file is
// accepted and its text is stable after a second parse; every n_ file is rejected except the named
// deviations below; i_ files must only be handled without harm. Skipped where the suite is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "json/Json.h"

namespace {

namespace stdfs = std::filesystem;

// n_ files this parser accepts on purpose, each with its reason.
const std::map<std::string, std::string> kAcceptedOnPurpose = {
    // Text after the first complete value is not examined.
    {"n_array_comma_after_close.json", "text after the value"},
    {"n_array_extra_close.json", "text after the value"},
    {"n_object_trailing_comment.json", "text after the value"},
    {"n_object_trailing_comment_open.json", "text after the value"},
    {"n_object_trailing_comment_slash_open.json", "text after the value"},
    {"n_object_trailing_comment_slash_open_incomplete.json", "text after the value"},
    {"n_object_with_trailing_garbage.json", "text after the value"},
    {"n_string_with_trailing_garbage.json", "text after the value"},
    {"n_structure_array_trailing_garbage.json", "text after the value"},
    {"n_structure_array_with_extra_array_close.json", "text after the value"},
    {"n_structure_double_array.json", "text after the value"},
    {"n_structure_object_followed_by_closing_object.json", "text after the value"},
    {"n_structure_object_with_trailing_garbage.json", "text after the value"},
    {"n_structure_trailing_#.json", "text after the value"},
    // A NUL ends the text.
    {"n_multidigit_number_then_00.json", "a NUL ends the text"},
    // A sign is accepted anywhere among the exponent's digits.
    {"n_number_invalid+-.json", "a sign inside the exponent"},
};

std::string ReadBytes(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<stdfs::path> SuiteFiles() {
    std::vector<stdfs::path> files;
    const stdfs::path dir = stdfs::path(SUBM_CONFORMANCE_DIR) / "JSONTestSuite" / "test_parsing";
    std::error_code ec;
    if (!stdfs::is_directory(dir, ec)) return files;
    for (const auto& entry : stdfs::directory_iterator(dir, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST(JsonConformance, JsonTestSuiteParsing) {
    const std::vector<stdfs::path> files = SuiteFiles();
    if (files.empty()) GTEST_SKIP() << "JSONTestSuite not found under " << SUBM_CONFORMANCE_DIR;

    std::vector<std::string> acceptedAsExpected;
    size_t yes = 0, no = 0;
    for (const stdfs::path& path : files) {
        const std::string name = path.filename().string();
        const std::string bytes = ReadBytes(path);
        SCOPED_TRACE(name);
        JSON::Value value;
        const bool accepted = JSON::Parse(bytes, value);

        if (name.rfind("y_", 0) == 0) {
            ++yes;
            ASSERT_TRUE(accepted);
            // Written, parsed again and written again: the same text, in both forms.
            std::string text;
            ASSERT_NO_THROW(value.Serialize(text));
            JSON::Value again;
            ASSERT_TRUE(JSON::Parse(text, again)) << text;
            std::string text2;
            again.Serialize(text2);
            EXPECT_EQ(text, text2);
            JSON::Value wide;
            ASSERT_TRUE(JSON::Parse(value.ToString(), wide));
            std::string text3;
            wide.Serialize(text3);
            EXPECT_EQ(text, text3);
        } else if (name.rfind("n_", 0) == 0) {
            ++no;
            const bool deviation = kAcceptedOnPurpose.count(name) != 0;
            EXPECT_EQ(accepted, deviation) << (accepted ? "accepted" : "rejected");
            if (accepted && deviation) acceptedAsExpected.push_back(name);
        } else if (accepted) {
            // i_ files: either answer is allowed; an accepted one must be writable or refuse
            // cleanly (a number beyond the double range has no text).
            std::string text;
            try {
                value.Serialize(text);
                JSON::Value again;
                EXPECT_TRUE(JSON::Parse(text, again)) << text;
            } catch (const JSON::Exception&) {
            }
        }
    }
    EXPECT_GT(yes, 0u);
    EXPECT_GT(no, 0u);
    // Every named deviation is still needed (a file that disappeared leaves a stale entry).
    EXPECT_EQ(acceptedAsExpected.size(), kAcceptedOnPurpose.size());
}
