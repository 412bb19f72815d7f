#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/process/child_process.h"
#include "support/win_test_util.h"

namespace vvd {
namespace {

using namespace std::chrono_literals;

struct Report {
    std::map<std::string, std::string> fields;
    std::vector<std::string> args;
};

Report read_report(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    std::string text = whole.str();
    Report report;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        std::size_t eq = line.find('=');
        if (line.substr(0, eq) == "args") {
            std::string rest = text.substr(at + 5);
            for (std::size_t p = 0, q; (q = rest.find('\0', p)) != std::string::npos; p = q + 1) {
                report.args.push_back(rest.substr(p, q - p));
            }
            break;
        }
        report.fields[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    return report;
}

// The installer starts the new version with CREATE_NO_WINDOW, its own working folder and
// arguments that must arrive unchanged, blanks and quotes included.
TEST(StartProcessOnWindows, UpdateFlagsArgumentsAndWorkingFolderReachTheChild) {
    const std::filesystem::path dir = test::make_temp_dir("child dir");
    const std::filesystem::path report = dir / "report.txt";
    const std::vector<std::string> extra{"--update-health",
                                         (dir / "stage x" / "healthy").string(),
                                         "",
                                         "say \"hi\"",
                                         "C:\\trailing dir\\",
                                         "a\\\"b"};
    std::vector<std::string> arguments{test::self_path().string(), test::CHILD_REPORT,
                                       report.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());

    for (bool null_streams : {false, true}) {
        SCOPED_TRACE(null_streams ? "streams to NUL" : "own streams");
        std::filesystem::remove(report);
        ProcessCommand command{arguments, dir, null_streams, false, true};
        auto child = start_process(command);
        EXPECT_GT(child->pid(), 0);
        ASSERT_TRUE(child->wait_for(20s));
        EXPECT_FALSE(child->running());
        EXPECT_FALSE(process_running(child->pid()));

        Report seen = read_report(report);
        EXPECT_EQ(seen.args, extra);
        EXPECT_EQ(std::filesystem::path(test::wide(seen.fields["cwd"])), dir);
        EXPECT_EQ(seen.fields["console"], "no");
        if (null_streams) {
            EXPECT_EQ(seen.fields["stdout_writable"], "yes");
        }
    }
}

TEST(StartProcessOnWindows, MissingProgramFailsWithTheSystemsText) {
    ProcessCommand command{{"C:\\no\\such\\program.exe"}, {}, true, false, true};
    try {
        start_process(command);
        ADD_FAILURE() << "started";
    } catch (const Error& failure) {
        const std::string text = failure.what();
        EXPECT_EQ(text.rfind("C:\\no\\such\\program.exe: ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::string("C:\\no\\such\\program.exe: ").size()) << text;
    }
    EXPECT_THROW(start_process(ProcessCommand{}), Error);
}

// The installer's and the hand-off's children get the null device and nothing else of ours.
TEST(StartProcessOnWindows, OnlyTheNullDeviceIsInherited) {
    const std::filesystem::path dir = test::make_temp_dir();
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE probe = CreateFileW((dir / "probe.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                               &inheritable, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    SetEnvironmentVariableW(L"VVD_PROBE_HANDLE",
                            std::to_wstring(reinterpret_cast<std::uintptr_t>(probe)).c_str());
    const std::filesystem::path report = dir / "report.txt";
    for (bool null_streams : {true, false}) {
        SCOPED_TRACE(null_streams ? "streams to NUL" : "own streams");
        ProcessCommand command{{test::self_path().string(), test::CHILD_REPORT, report.string()},
                               {},
                               null_streams,
                               false,
                               true};
        ASSERT_TRUE(start_process(command)->wait_for(20s));
        Report seen = read_report(report);
        EXPECT_EQ(seen.fields["probe_inherited"], "no");
        if (null_streams) {
            EXPECT_EQ(seen.fields["stdout_writable"], "yes");
        }
    }
    SetEnvironmentVariableW(L"VVD_PROBE_HANDLE", nullptr);
    CloseHandle(probe);
}

// parent_running: OpenProcess with PROCESS_QUERY_LIMITED_INFORMATION, then the exit code.
TEST(ProcessRunningOnWindows, LiveEndedAndUnknownProcesses) {
    EXPECT_TRUE(process_running(static_cast<long>(GetCurrentProcessId())));

    ProcessCommand sleeper{
        {test::self_path().string(), test::CHILD_SLEEP, "60000"}, {}, true, false, true};
    auto child = start_process(sleeper);
    EXPECT_TRUE(process_running(child->pid()));
    EXPECT_TRUE(child->running());
    EXPECT_FALSE(child->wait_for(50ms));

    // The installer's stop: taskkill /PID <id> /T /F, and the process itself ended when taskkill
    // could not (Wine 8's taskkill has no /T).
    child->terminate();
    EXPECT_TRUE(child->wait_for(15s));
    EXPECT_FALSE(process_running(child->pid()));

    ProcessCommand quick{
        {test::self_path().string(), test::CHILD_SLEEP, "0"}, {}, true, false, true};
    auto ended = start_process(quick);
    ASSERT_TRUE(ended->wait_for(20s));
    // Our handle keeps the ended process's object alive: the exit code, not the open, decides.
    EXPECT_FALSE(process_running(ended->pid()));

    // Process ids are multiples of 4; this one names nothing.
    EXPECT_FALSE(process_running(0x7FFFFFF1));
}

}  // namespace
}  // namespace vvd
