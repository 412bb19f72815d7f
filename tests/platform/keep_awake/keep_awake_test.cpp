#include "platform/keep_awake/command_keep_awake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/test_paths.h"

namespace vvd {
namespace {

using namespace std::chrono_literals;

TEST(KeepAwakeTest, MacRunsCaffeinatePreventingIdleSleepWithoutOurStreams) {
    ProcessCommand command = caffeinate_command();
    EXPECT_EQ(command.arguments, (std::vector<std::string>{"/usr/bin/caffeinate", "-i"}));
    EXPECT_TRUE(command.null_streams);
    EXPECT_FALSE(command.new_session) << "it belongs with the host's own process group";
}

// A stand-in for caffeinate that tells its process id, then runs until it is ended.
long wait_for_pid(const std::filesystem::path& file) {
    for (int i = 0; i < 3000; ++i) {
        std::ifstream in(file);
        long pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

TEST(KeepAwakeTest, CommandRunsWhileHeldAndEndsWhenDropped) {
    const std::filesystem::path pid_file = test::make_temp_dir("awake") / "pid";
    ProcessCommand command;
    command.arguments = {"/bin/sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"};
    command.null_streams = true;
    auto awake = make_command_keep_awake(command);
    const long pid = wait_for_pid(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_running(pid));

    const auto begin = std::chrono::steady_clock::now();
    awake.reset();
    // Far from the 60 s it would take to wait the stand-in out, whatever the machine's load.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s) << "ended by SIGTERM, not waited out";
    EXPECT_FALSE(process_running(pid)) << "ended and reaped, no zombie left";
}

TEST(KeepAwakeTest, MissingToolFailsWithTheSystemText) {
    ProcessCommand command = caffeinate_command();
    command.arguments[0] = "/nonexistent/caffeinate";
    try {
        make_command_keep_awake(command);
        FAIL() << "started a missing program";
    } catch (const std::exception& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "/nonexistent/caffeinate: No such file or directory");
    }
}

}  // namespace
}  // namespace vvd
