/*
 * Does file input and output, folder listing and work on a folder's children over POSIX
 * descriptors. Fd owns a descriptor and closes it, PosixFile reads and writes through one, and
 * list_items passes its own on to a directory stream, while a `dirfd` is only borrowed. The
 * functions that create, open, remove or publish a child check for a plain name before they touch
 * the folder. throw_errno must run before another call changes errno.
 */
#include "platform/file_access/posix_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vvd::files {

void throw_errno() {
    throw std::system_error(errno, std::generic_category());
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Loops over short reads, so a count below the span's size means the end of the file.
std::size_t PosixFile::read(std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        ssize_t n = ::read(fd_.get(), into.data() + done, into.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void PosixFile::write(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        done += static_cast<std::size_t>(n);
    }
}

void PosixFile::sync() {
#ifdef F_FULLFSYNC
    // macOS: fsync leaves the data in the drive's cache.
    if (::fcntl(fd_.get(), F_FULLFSYNC) == 0) return;
#endif
    // Also reached on macOS when F_FULLFSYNC is refused.
    if (::fsync(fd_.get()) != 0) throw_errno();
}

std::uint64_t PosixFile::size() {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throw_errno();
    return static_cast<std::uint64_t>(st.st_size);
}

std::string PosixFile::name() {
#ifdef __linux__
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd_.get());
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // readlink cuts a long path without an error, so a full buffer counts as no answer.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
        return std::filesystem::path(std::string(target, static_cast<std::size_t>(n)))
            .filename()
            .string();
    }
#elif defined(F_GETPATH)
    char target[PATH_MAX];
    if (::fcntl(fd_.get(), F_GETPATH, target) == 0) {
        return std::filesystem::path(target).filename().string();
    }
#endif
    return {};
}

void PosixFile::close() {
    // Given up before the close, so the destructor cannot close the same number again after a
    // failure. A second call finds -1 and does nothing.
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_errno();
}

Status status_of(const struct stat& st) {
    Status status;
    status.kind = S_ISDIR(st.st_mode)   ? Kind::directory
                  : S_ISREG(st.st_mode) ? Kind::regular
                                        : Kind::other;
    status.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    return status;
}

void list_items(Fd fd, const std::function<bool(const Item&)>& each) {
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) throw_errno();
    // The stream owns the descriptor from here; until fdopendir succeeded, `fd` still had to close
    // it.
    fd.release();
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) throw_errno();
            return;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        Item item;
        item.name = name;
        struct stat st {};
        // An item whose status cannot be read, such as one just removed, is still reported, with
        // its name alone. Links are not followed, and are picked out before status_of, which would
        // call them other.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            item.modified = static_cast<std::int64_t>(st.st_mtime);
            if (S_ISLNK(st.st_mode)) {
                item.kind = Kind::link;
            } else {
                Status status = status_of(st);
                item.kind = status.kind;
                item.size = status.size;
            }
        }
        if (!each(item)) return;
    }
}

namespace {

// A slash or ".." would let the calls below leave the folder.
void check_plain(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw std::system_error(EINVAL, std::generic_category());
    }
}

}  // namespace

std::unique_ptr<File> create_child(int dirfd, const std::string& name) {
    check_plain(name);
    // O_EXCL makes an existing name an error, a link included, so nothing is overwritten.
    int fd =
        ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) throw_errno();
    return std::make_unique<PosixFile>(Fd(fd));
}

std::unique_ptr<File> open_child_regular(int dirfd, const std::string& name) {
    check_plain(name);
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer. The type is then read
    // from the descriptor, so that it is the opened file that was checked.
    Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_errno();
    if (!S_ISREG(st.st_mode)) throw NotRegular();
    return std::make_unique<PosixFile>(std::move(fd));
}

void remove_child(int dirfd, const std::string& name) {
    check_plain(name);
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) throw_errno();
}

void publish_child(int dirfd, const std::string& from, const std::string& to) {
    check_plain(from);
    check_plain(to);
    // linkat fails when `to` exists, so it never replaces. Both names remain after it, but only
    // `to` after the rename; remove_child on `from` works after either, since it accepts a missing
    // name.
    if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) != 0) {
        // File systems without hard links: a rename that refuses to replace.
        if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) throw_errno();
#if defined(__linux__)
        if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) != 0) {
            throw_errno();
        }
#elif defined(RENAME_EXCL)
        if (::renameatx_np(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_EXCL) != 0) {
            throw_errno();
        }
#else
        throw_errno();
#endif
    }
    // The name now exists whatever follows, so a folder that cannot be flushed is no failure.
    Fd folder(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
}

std::size_t name_max_of(int dirfd) {
    errno = 0;
    long max = ::fpathconf(dirfd, _PC_NAME_MAX);
    // No answer, or no limit: the common one.
    return max > 0 ? static_cast<std::size_t>(max) : 255;
}

void check_child_name(int dirfd, const std::string& name) {
    check_plain(name);
    // Counted in bytes: 130 two-byte UTF-8 letters are 260 and exceed a limit of 255.
    if (name.size() > name_max_of(dirfd))
        throw std::system_error(ENAMETOOLONG, std::generic_category());
}

}  // namespace vvd::files
