#include "core/os.h"
#include "platform/autostart/autostart.h"

namespace vvd {

// macOS has its launch agent; other POSIX systems do not start the program at sign-in.
std::unique_ptr<SigninRegistration> make_signin_registration(const std::filesystem::path& home,
                                                             const std::filesystem::path& data) {
    if (current_os() != Os::mac) return nullptr;
    return make_launch_agent_registration(launch_agent_file(home), data);
}

}  // namespace vvd
