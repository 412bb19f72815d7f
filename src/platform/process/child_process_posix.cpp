/*
 * Starts programs with posix_spawn and follows them by process id. start_process fills a
 * SpawnSetup with what happens in the child before its program runs, spawns it and returns a
 * PosixChild with the pid. terminate, wait_for and exit_status learn the child's state through
 * running(), which calls waitpid, so an end is noticed when somebody asks. process_running works
 * on a bare pid and keeps no state.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/error.h"
#include "platform/process/child_process.h"

extern char** environ;

namespace vvd {
namespace {

class PosixChild : public ChildProcess {
  public:
    explicit PosixChild(pid_t pid) : pid_(pid) {}

    long pid() const override { return pid_; }

    // waitpid reports a child's end once and then frees the pid for reuse. The result is therefore
    // kept, and pid_ is neither waited for nor signalled again once ended_ is set.
    bool running() override {
        if (ended_) return false;
        int status = 0;
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            // A child ended by SIGTERM, number 15, gives 143; one that returned 3 gives 3.
            status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        }
        // ECHILD means there is no such child to wait for: it counts as ended, and status_ stays
        // empty.
        if (got == pid_ || (got < 0 && errno == ECHILD)) ended_ = true;
        return !ended_;
    }

    std::optional<int> exit_status() override {
        if (running()) return std::nullopt;
        return status_;
    }

    void terminate() override {
        if (running()) ::kill(pid_, SIGTERM);
    }

    // Polls, so a timeout of 0 still checks once and the answer can come up to about 50 ms late:
    // with 120 ms the checks fall near 0, 50, 100 and 150.
    bool wait_for(std::chrono::milliseconds timeout) override {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

  private:
    pid_t pid_;
    bool ended_ = false;
    std::optional<int> status_;
};

// Frees both spawn objects on every way out of start_process, a throw included.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

std::unique_ptr<ChildProcess> start_process(const ProcessCommand& command) {
    if (command.arguments.empty()) throw Error("No program to start");
    SpawnSetup setup;
    // Nothing but the standard streams is handed down: an update process or a new version that
    // kept the old host's service connection open would keep the old host online at the service.
#if defined(__APPLE__)
    short inherit_nothing = POSIX_SPAWN_CLOEXEC_DEFAULT;
    // The flag closes descriptors 0 to 2 as well, so they are named here unless /dev/null replaces
    // them below.
    if (!command.null_streams) {
        for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addinherit_np(&setup.actions, fd);
    }
#else
    short inherit_nothing = 0;
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
    if (command.null_streams) {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (!command.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_directory.c_str());
    }
    // A blocked or ignored signal would stay so in the new program, and terminate() could then
    // have no effect. The child starts with nothing blocked and default handling.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | inherit_nothing;
    if (command.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&setup.attributes, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);

    // The pointers lead into command.arguments, which outlives the call; the list must end with a
    // null.
    std::vector<char*> argv;
    for (const std::string& argument : command.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int result =
        ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    // posix_spawn returns the error number instead of setting errno.
    if (result != 0) throw Error(command.arguments[0] + ": " + std::strerror(result));
    return std::make_unique<PosixChild>(pid);
}

bool process_running(long pid) {
    // To kill, 0 and negative numbers mean process groups, not one process.
    if (pid <= 0) throw Error("Invalid process id");
    // Signal 0 delivers nothing and only tests whether the process can be signalled.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    if (errno == ESRCH) return false;
    throw Error(std::strerror(errno));
}

long current_process_id() {
    return static_cast<long>(::getpid());
}

}  // namespace vvd
