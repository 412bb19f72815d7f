#include "core/process_paths.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace vvd {
namespace {

TEST(DataDirectory, FollowsTheSystem) {
    struct Case {
        Os os;
        std::optional<std::string> appdata;
        std::string expected;
    };
    const Case cases[] = {
        {Os::windows, "/roaming", "/roaming/Direvevuvu2"},
        {Os::windows, std::nullopt, "/home/u/Direvevuvu2"},
        {Os::mac, "/roaming", "/home/u/Library/Application Support/Direvevuvu2"},
        {Os::other, std::nullopt, "/home/u/Library/Application Support/Direvevuvu2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(data_directory(c.os, c.appdata, "/home/u").generic_string(), c.expected);
    }
}

// What the system reports when it cannot tell, or tells something relative; the test's own
// answer is never the working directory.
std::optional<std::filesystem::path> reported;
std::optional<std::filesystem::path> read_reported() {
    return reported;
}

TEST(ProgramPath, OnlyAnAbsoluteReportCounts) {
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> reported;
        std::optional<std::string> directory;  // none: fails
    };
    const Case cases[] = {
        {"absolute", "/opt/vvd/bin/vivavivodo", "/opt/vvd/bin"},
        {"unknown", std::nullopt, std::nullopt},
        {"relative", "vivavivodo", std::nullopt},
        {"a folder", "/opt/vvd/bin/", std::nullopt},
        {"empty", "", std::nullopt},
    };
    ProgramPathReader previous = replace_program_path_reader(&read_reported);
    for (const auto& c : cases) {
        reported = c.reported;
        if (c.directory) {
            EXPECT_EQ(program_path(), *c.reported) << c.name;
            EXPECT_EQ(program_directory().generic_string(), *c.directory) << c.name;
            continue;
        }
        try {
            std::filesystem::path directory = program_directory();
            ADD_FAILURE() << c.name << ": took " << directory;
        } catch (const Error& failure) {
            EXPECT_STREQ(failure.what(),
                         "Cannot find this program's own file: the system did not report it")
                << c.name;
        }
        EXPECT_THROW(program_path(), Error) << c.name;
    }
    replace_program_path_reader(previous);
}

TEST(ProgramPath, TheSystemReportsThisTestProgram) {
    std::filesystem::path self = program_path();
    EXPECT_TRUE(self.is_absolute());
    EXPECT_EQ(self.filename(), "core_test");
    EXPECT_TRUE(std::filesystem::equivalent(self, "/proc/self/exe"));
}

}  // namespace
}  // namespace vvd
