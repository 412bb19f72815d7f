#include "core/log.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/test_paths.h"

namespace vvd {
namespace {

// The process may be killed at any moment: every line logged before it must be in the log,
// on standard error and in the copy alike.
TEST(Log, LinesLoggedBeforeAKillAreInTheLog) {
    const std::filesystem::path dir = test::make_temp_dir("log");
    const std::string errors = (dir / "stderr.txt").string();
    const std::string copy = (dir / "copy.log").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int to = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (to < 0 || ::dup2(to, 2) != 2) ::_exit(3);
        // A file the way the update process opens its log: fully buffered by default.
        std::FILE* file = std::fopen(copy.c_str(), "a");
        if (file == nullptr) ::_exit(4);
        also_log_to(file);
        constexpr Logger LOG("test");
        LOG.info("first line");
        LOG.warning("last line before the kill");
        ::raise(SIGKILL);
        ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    for (const std::string& file : {errors, copy}) {
        const std::string text = test::read_file(file);
        EXPECT_NE(text.find(" info [test] first line\n"), std::string::npos)
            << file << ": " << text;
        EXPECT_NE(text.find(" warning [test] last line before the kill\n"), std::string::npos)
            << file << ": " << text;
    }
}

}  // namespace
}  // namespace vvd
#endif
