#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vvd {

InstanceLock::InstanceLock(const std::filesystem::path& data_dir) {
    std::filesystem::create_directories(data_dir);
    std::filesystem::path path = data_dir / "host.lock";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return;
        throw std::system_error(error, std::generic_category(), path.string());
    }
    fd_ = fd;
}

// The file stays; only the lock goes, and the system drops it anyway when the process ends.
InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vvd
