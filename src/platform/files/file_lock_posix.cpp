/*
 * Holds a file by flock on a descriptor of its own: try_lock hands the locked descriptor to the
 * FileLock, and closing it in the destructor gives the lock up.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files/file_lock.h"

namespace vvd {

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& file, Open open) {
    int flags =
        open == Open::create ? O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC;
    int fd = ::open(file.c_str(), flags, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close may change errno.
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::nullopt;
        throw std::system_error(error, std::generic_category(), file.string());
    }
    return FileLock(fd);
}

bool FileLock::held(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A free lock is taken here for a moment; the close returns it.
    bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) {
    other.handle_ = -1;
}

FileLock::~FileLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace vvd
