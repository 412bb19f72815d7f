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

// Puts the system's reader back however the case ends: a later test would read the stand-in.
struct ReportedPath {
    ReportedPath() : previous(replace_program_path_reader(&read_reported)) {}
    ~ReportedPath() { replace_program_path_reader(previous); }
    ProgramPathReader previous;
};

TEST(ProgramPath, OnlyAnAbsoluteReportCounts) {
#ifdef _WIN32
    const std::string root = "C:";  // "/opt" alone is relative to the current drive
#else
    const std::string root;
#endif
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> reported;
        std::optional<std::string> directory;  // none: fails
    };
    const Case cases[] = {
        {"absolute", root + "/opt/vvd/bin/vivavivodo", root + "/opt/vvd/bin"},
        {"unknown", std::nullopt, std::nullopt},
        {"relative", "vivavivodo", std::nullopt},
        {"a folder", root + "/opt/vvd/bin/", std::nullopt},
        {"empty", "", std::nullopt},
#ifdef _WIN32
        {"rooted without a drive", "/opt/vvd/bin/vivavivodo", std::nullopt},
        {"a drive without a root", "C:vivavivodo", std::nullopt},
#endif
    };
    ReportedPath stand_in;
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
}

TEST(ProgramPath, TheSystemReportsThisTestProgram) {
    std::filesystem::path self = program_path();
    EXPECT_TRUE(self.is_absolute());
#ifdef _WIN32
    EXPECT_EQ(self.filename(), "windows_test.exe");
    EXPECT_TRUE(std::filesystem::is_regular_file(self));
#else
    EXPECT_EQ(self.filename(), "core_test");
    EXPECT_TRUE(std::filesystem::equivalent(self, "/proc/self/exe"));
#endif
}

#ifdef _WIN32
// Sets a variable for the time of a case, the C library's copy and the process's alike; an
// empty value removes it.
class Variable {
  public:
    Variable(const wchar_t* name, const std::wstring& value) : name_(name) {
        if (const wchar_t* old = ::_wgetenv(name)) saved_ = old;
        ::_wputenv_s(name, value.c_str());
    }
    ~Variable() { ::_wputenv_s(name_, saved_.c_str()); }

  private:
    const wchar_t* name_;
    std::wstring saved_;
};

// The test program's HOME, USERPROFILE and APPDATA are its own (support/test_main.cpp).
TEST(DataDirectory, ThisProcessReadsAppDataElseTheProfile) {
    struct Case {
        const char* name;
        std::wstring appdata;  // empty: unset
        std::wstring expected;
    };
    const Case cases[] = {
        {"APPDATA", L"C:\\Users\\u\\AppData\\Roaming",
         L"C:\\Users\\u\\AppData\\Roaming\\Direvevuvu2"},
        {"no APPDATA", L"", L"C:\\Users\\p\\Direvevuvu2"},
        // Outside every ANSI code page at once: Cyrillic and CJK.
        {"non-ASCII", L"C:\\Users\\\u0416\u6771\\AppData",
         L"C:\\Users\\\u0416\u6771\\AppData\\Direvevuvu2"},
    };
    Variable profile(L"USERPROFILE", L"C:\\Users\\p");
    for (const Case& c : cases) {
        Variable appdata(L"APPDATA", c.appdata);
        EXPECT_EQ(data_directory().wstring(), c.expected) << c.name;
    }
}
#endif

}  // namespace
}  // namespace vvd
