#include "platform/keep_awake/keep_awake.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <system_error>

extern char** environ;

namespace vvd {
namespace {

// "caffeinate -i" holds off idle sleep for as long as it runs.
class CaffeinateKeepAwake : public KeepAwake {
  public:
    CaffeinateKeepAwake() {
        char program[] = "/usr/bin/caffeinate";
        char flag[] = "-i";
        char* argv[] = {program, flag, nullptr};
        int rc = posix_spawn(&pid_, program, nullptr, nullptr, argv, environ);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), program);
    }
    ~CaffeinateKeepAwake() override {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

  private:
    pid_t pid_ = 0;
};

}  // namespace

std::unique_ptr<KeepAwake> make_keep_awake() {
    return std::make_unique<CaffeinateKeepAwake>();
}

}  // namespace vvd
