#include "platform/autostart/autostart.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/autostart/join_cases.h"
#include "support/test_paths.h"

extern char** environ;

namespace vvd {
namespace {

namespace fs = std::filesystem;

TEST(JoinCommandLine, FollowsTheWindowsQuotingRules) {
    for (const test::JoinCase& c : test::join_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(join_command_line(c.args), c.line);
    }
}

TEST(StartCommand, PackagedIsTheExecutableAsReportedWithLinksKept) {
    fs::path dir = test::make_temp_dir();
    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "real", dir / "link");
    const fs::path exe = dir / "link" / "Direvevuvu2.exe";
    EXPECT_EQ(start_command(true, exe, dir / "ignored" / "desktop.so"),
              std::vector<std::string>{exe.string()});
}

TEST(StartCommand, SourceInstallIsLauncherAndResolvedMainFile) {
    fs::path dir = test::make_temp_dir();
    fs::create_directories(dir / "install" / "app");
    std::ofstream(dir / "install" / "app" / "desktop.so") << "module";
    fs::create_symlink(dir / "install", dir / "current");
    const fs::path launcher = dir / "current" / "launcher";

    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    const std::vector<std::string> command =
        start_command(false, launcher, fs::path("current") / "app" / ".." / "app" / "desktop.so");
    fs::current_path(previous);
    ASSERT_EQ(command.size(), 2u);
    EXPECT_EQ(command[0], launcher.string());  // the launcher as reported, not resolved
    EXPECT_EQ(command[1], fs::canonical(dir / "install" / "app" / "desktop.so").string());
}

// What a program prints on standard output, and its exit status.
struct Ran {
    std::string out;
    int status = -1;
};

Ran run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    Ran result;
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return result;
    }
    std::array<char, 4096> buffer;
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer.data(), buffer.size())) > 0;) {
        result.out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

struct PlistCase {
    const char* name;
    std::vector<std::string> command;
    std::string data;
};

// The reference is Python's plistlib: it writes the text we must match byte for byte and reads
// ours back to the same dictionary.
TEST(LaunchAgentPlist, MatchesPlistlibAndParsesBack) {
    const fs::path python = "/usr/bin/python3";
    if (!fs::exists(python)) GTEST_SKIP() << "no " << python;
    const PlistCase cases[] = {
        {"source install",
         {"/Applications/Vivavivodo/launcher", "/Applications/Vivavivodo/app/desktop.so"},
         "/Users/ann/Library/Application Support/Direvevuvu2"},
        {"packaged", {"/opt/vivavivodo/Direvevuvu2"}, "/Users/ann/Library/Application Support/x"},
        {"XML characters in paths",
         {"/Users/a&b/<launcher>", "/tmp/x>y&&z<"},
         "/Users/R&D <team>/Library/Application Support/Direvevuvu2"},
        {"non-ASCII and blanks",
         {"/Users/Zo\xC3\xAB/\xE2\x82\xAC \xF0\x9F\x98\x80/launcher"},
         "/Users/Zo\xC3\xAB/Library/Application Support/Direvevuvu2"},
        {"tab and line feed are kept", {"/a\tb/launcher", "/c\nd"}, "/data"},
    };
    const fs::path reference =
        test::source_dir() / "tests" / "platform" / "autostart" / "plistlib_reference.py";
    const fs::path dir = test::make_temp_dir();
    for (const PlistCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ours = launch_agent_plist(c.command, c.data);
        const fs::path file = dir / "ours.plist";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << ours;
        std::vector<std::string> call{python.string(), reference.string(), file.string(), c.data};
        call.insert(call.end(), c.command.begin(), c.command.end());
        const Ran reference = run(call);
        EXPECT_EQ(reference.status, 0) << "plistlib read our list back differently";
        EXPECT_EQ(ours, reference.out);
    }
}

TEST(LaunchAgentPlist, RefusesTextsAPropertyListCannotHold) {
    const std::string refused[] = {"/a\rb", std::string("/a\0b", 4), "/a\x01", "/\xC3(", "/\xFF"};
    for (const std::string& arg : refused) {
        EXPECT_THROW(launch_agent_plist({"/launcher", arg}, "/data"), Error) << arg;
        EXPECT_THROW(launch_agent_plist({"/launcher"}, "/data/" + arg), Error) << arg;
    }
}

TEST(LaunchAgentPlist, LivesInTheUsersLaunchAgents) {
    EXPECT_EQ(launch_agent_file("/Users/ann"),
              fs::path("/Users/ann/Library/LaunchAgents/app.vivavivodo.host.plist"));
}

TEST(SigninRegistration, NoneOnThisSystem) {
    EXPECT_EQ(make_signin_registration("/home/x", "/home/x/data"), nullptr);
}

class LaunchAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = test::make_temp_dir("home");
        agent_ = launch_agent_file(home_);
        data_ = home_ / "Library" / "Application Support" / "Direvevuvu2";
        registration_ = make_launch_agent_registration(agent_, data_);
    }

    fs::path home_, agent_, data_;
    std::unique_ptr<SigninRegistration> registration_;
};

TEST_F(LaunchAgentTest, WritesTheListCreatingMissingFolders) {
    const std::vector<std::string> command{"/Apps/V V/launcher", "/Apps/V V/desktop.so"};
    registration_->register_command(command);
    EXPECT_EQ(test::read_file(agent_), launch_agent_plist(command, data_));
}

// The launch service may hold the file; it is rewritten in place, never renamed over.
TEST_F(LaunchAgentTest, ReplacesAnEarlierListInPlace) {
    registration_->register_command({"/old/place/with a much longer name/launcher", "/old/x"});
    struct stat before {};
    ASSERT_EQ(::stat(agent_.c_str(), &before), 0);
    registration_->register_command({"/new/launcher"});
    struct stat after {};
    ASSERT_EQ(::stat(agent_.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(test::read_file(agent_), launch_agent_plist({"/new/launcher"}, data_));
    EXPECT_EQ(fs::directory_iterator(agent_.parent_path())->path(), agent_);
}

TEST_F(LaunchAgentTest, UnregisteringTwiceSucceedsAndLeavesNoFile) {
    registration_->register_command({"/launcher"});
    registration_->unregister();
    EXPECT_FALSE(fs::exists(agent_));
    EXPECT_NO_THROW(registration_->unregister());
    EXPECT_FALSE(fs::exists(agent_));
}

TEST_F(LaunchAgentTest, RefusedPlistWritesNothing) {
    EXPECT_THROW(registration_->register_command({"/bad\x01"}), Error);
    EXPECT_FALSE(fs::exists(agent_));
}

// Runs `step` as an ordinary user when this process is root, whom permission bits do not stop;
// returns the text of its failure, or "" when it succeeded.
std::string failure_as_ordinary_user(const std::function<void()>& step) {
    auto attempt = [&]() -> std::string {
        try {
            step();
            return "";
        } catch (const std::exception& failure) {
            return failure.what();
        }
    };
    if (::geteuid() != 0) return attempt();
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string text = "could not drop root";
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) text = attempt();
        if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return text;
}

TEST_F(LaunchAgentTest, ReadOnlyFolderRefusesWithTheSystemsText) {
    fs::create_directories(agent_.parent_path());
    registration_->register_command({"/old/launcher"});
    const std::string before = test::read_file(agent_);
    // An ordinary user must reach the folder: open every level above it for reading.
    for (fs::path p = agent_.parent_path(); p != p.root_path(); p = p.parent_path()) {
        if (p == fs::temp_directory_path()) break;
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    }
    fs::permissions(agent_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(agent_, fs::perms::owner_read | fs::perms::others_read);

    std::string text =
        failure_as_ordinary_user([&] { registration_->register_command({"/new/launcher"}); });
    EXPECT_EQ(text, "Permission denied: " + agent_.string());
    text = failure_as_ordinary_user([&] { registration_->unregister(); });
    EXPECT_EQ(text, "Permission denied: " + agent_.string());
    EXPECT_EQ(test::read_file(agent_), before);

    // A missing LaunchAgents folder that cannot be created.
    fs::remove(agent_);
    fs::remove(agent_.parent_path());
    fs::permissions(agent_.parent_path().parent_path(),
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                        fs::perms::others_exec);
    text = failure_as_ordinary_user([&] { registration_->register_command({"/launcher"}); });
    EXPECT_EQ(text, "Permission denied: " + agent_.parent_path().string());
    // Removing what was never there is no failure, even here.
    EXPECT_EQ(failure_as_ordinary_user([&] { registration_->unregister(); }), "");
    fs::permissions(agent_.parent_path().parent_path(), fs::perms::owner_all);
}

}  // namespace
}  // namespace vvd
