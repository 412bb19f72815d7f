// Linux and macOS: programs are started with posix_spawn; there is no bitmap clipboard or shell
// here (macOS fills its clipboard through a program).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "platform/photo_clipboard/photo_clipboard.h"

extern char** environ;

namespace vvd {

namespace {

pid_t spawn(const std::vector<std::string>& command) {
    if (command.empty()) throw Error("No program to run");
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    pid_t pid = 0;
    int status = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) throw std::system_error(status, std::generic_category());
    return pid;
}

// Waits for `pid` without blocking longer than `limit`; nothing when it is still running.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category());
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class PosixPhotoClipboard : public PhotoClipboard {
  public:
    void set_dib(std::span<const std::uint8_t>) override {
        throw Error("This system has no bitmap clipboard");
    }

    void run(const std::vector<std::string>& command, std::chrono::milliseconds limit) override {
        pid_t pid = spawn(command);
        std::optional<int> status = wait_for(pid, limit);
        if (!status) {
            ::kill(pid, SIGKILL);
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
            throw Timeout();
        }
        if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return;
        std::string name = command.front().substr(command.front().find_last_of('/') + 1);
        if (WIFSIGNALED(*status)) {
            throw Error(name + " ended by signal " + std::to_string(WTERMSIG(*status)));
        }
        throw Error(name + " exited with status " + std::to_string(WEXITSTATUS(*status)));
    }

    void start(const std::vector<std::string>& command) override {
        pid_t pid = spawn(command);
        // Reaped on a thread of its own, so that it leaves no zombie and nobody waits for it.
        std::thread([pid] {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }

    void shell_open(const std::filesystem::path&) override {
        throw Error("This system has no shell to open files with");
    }
};

}  // namespace

std::unique_ptr<PhotoClipboard> make_photo_clipboard() {
    return std::make_unique<PosixPhotoClipboard>();
}

}  // namespace vvd
