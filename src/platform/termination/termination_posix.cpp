/*
 * Turns SIGTERM into a readable descriptor. The handler writes one byte into a pipe, descriptor()
 * hands out the read end for a UI loop to poll, and take() empties it. The write end sits in a
 * global atomic because a signal handler is given no object, and that same global marks that a
 * watch exists. The pipe must outlive the installed handler, so it is made before and closed after
 * it.
 */
#include "platform/termination/termination.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

#include "core/error.h"

namespace vvd {
namespace {

// The handler may touch nothing but this descriptor.
std::atomic<int> signal_pipe{-1};

void on_terminate(int) {
    // write() may change errno, and the handler can run between a failed call and the code that
    // reads its error.
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a request; the byte is not needed.
    [[maybe_unused]] auto written = ::write(signal_pipe.load(), &byte, 1);
    errno = saved;
}

std::system_error os_failure(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

class SignalPipeWatch : public TerminationWatch {
  public:
    SignalPipeWatch() {
        if (signal_pipe.load() >= 0) throw Error("The termination request is watched already");
        if (::pipe(fds_) != 0) throw os_failure("pipe");
        for (int fd : fds_) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        // Set before sigaction, so a signal that arrives right after it already finds a descriptor
        // to write to.
        signal_pipe.store(fds_[1]);
        struct sigaction action = {};
        action.sa_handler = on_terminate;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(SIGTERM, &action, &previous_) != 0) {
            // Built before close_pipe(), whose calls could overwrite errno.
            std::system_error failure = os_failure("sigaction");
            close_pipe();
            throw failure;
        }
    }

    ~SignalPipeWatch() override {
        ::sigaction(SIGTERM, &previous_, nullptr);
        close_pipe();
    }

    SignalPipeWatch(const SignalPipeWatch&) = delete;
    SignalPipeWatch& operator=(const SignalPipeWatch&) = delete;

    int descriptor() const override { return fds_[0]; }

    bool take() override {
        bool taken = false;
        // Several waiting bytes merge into one true; the non-blocking read ends the loop once the
        // pipe is empty.
        char buffer[64];
        while (::read(fds_[0], buffer, sizeof buffer) > 0) taken = true;
        return taken;
    }

  private:
    void close_pipe() {
        signal_pipe.store(-1);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    int fds_[2] = {-1, -1};
    struct sigaction previous_ = {};
};

}  // namespace

std::unique_ptr<TerminationWatch> watch_termination() {
    return std::make_unique<SignalPipeWatch>();
}

}  // namespace vvd
