// The launch agent of macOS. Only POSIX calls, so Linux builds and tests it as well.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/error.h"
#include "platform/autostart/autostart.h"

namespace vvd {
namespace {

[[noreturn]] void fail(int error, const std::filesystem::path& path) {
    throw Error(std::string(std::strerror(error)) + ": " + path.string());
}

class LaunchAgentRegistration : public SigninRegistration {
  public:
    LaunchAgentRegistration(std::filesystem::path agent, std::filesystem::path data)
        : agent_(std::move(agent)), data_(std::move(data)) {}

    // Replaced in place: the launch service reads the file only at the next sign-in.
    void register_command(const std::vector<std::string>& command) override {
        const std::string text = launch_agent_plist(command, data_);
        std::error_code ec;
        std::filesystem::create_directories(agent_.parent_path(), ec);
        if (ec) fail(ec.value(), agent_.parent_path());
        int fd = ::open(agent_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) fail(errno, agent_);
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int error = errno;
                ::close(fd);
                fail(error, agent_);
            }
            done += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0 && errno != EINTR) fail(errno, agent_);
    }

    void unregister() override {
        if (::unlink(agent_.c_str()) != 0 && errno != ENOENT) fail(errno, agent_);
    }

  private:
    std::filesystem::path agent_;
    std::filesystem::path data_;
};

}  // namespace

std::unique_ptr<SigninRegistration> make_launch_agent_registration(
    const std::filesystem::path& agent, const std::filesystem::path& data) {
    return std::make_unique<LaunchAgentRegistration>(agent, data);
}

}  // namespace vvd
