// Linux: everything beneath a folder is opened with openat2(RESOLVE_BENEATH), so containment
// is decided by the kernel's own walk at the moment of opening, not by an earlier check that a
// rename could outrun. What the kernel refuses as written (an absolute link, a ".." that leaves
// and comes back in) or will not vouch for while renames go on goes to the portable walk, also
// beneath the handle.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_access/file_access.h"
#include "platform/file_access/file_access_linux.h"
#include "platform/file_access/posix_file.h"

namespace vvd::files {

namespace {

namespace fs = std::filesystem;

// A rename that raced a lookup is rare; more in a row means someone keeps renaming.
constexpr int MAX_AGAIN = 8;

long system_openat2(int dirfd, const char* path, const open_how& how) {
    return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

class LinuxFolder : public Folder {
  public:
    LinuxFolder(Fd fd, fs::path path, Openat2 openat2)
        : fd_(std::move(fd)), openat2_(std::move(openat2)) {
        Fd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (copy.get() < 0) throw_errno();
        walk_ = walking_folder(std::move(copy), std::move(path));
    }

    Status status(const fs::path& relative) override {
        Fd fd = open_beneath(relative, O_PATH);
        if (fd.get() < 0) return walk_->status(relative);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw_errno();
        return status_of(st);
    }

    void list(const fs::path& relative, const std::function<bool(const Item&)>& each) override {
        Fd fd = open_beneath(relative, O_RDONLY | O_DIRECTORY);
        if (fd.get() < 0) return walk_->list(relative, each);
        list_items(std::move(fd), each);
    }

    std::unique_ptr<File> open_regular(const fs::path& relative) override {
        // The type comes from a handle that cannot read; only then is the file opened, and
        // without blocking, so a FIFO swapped in between is still refused below.
        Fd probe = open_beneath(relative, O_PATH);
        if (probe.get() < 0) return walk_->open_regular(relative);
        struct stat first {};
        if (::fstat(probe.get(), &first) != 0) throw_errno();
        if (!S_ISREG(first.st_mode)) throw NotRegular();
        Fd fd = open_beneath(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd.get() < 0) return walk_->open_regular(relative);
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) throw_errno();
        if (!S_ISREG(opened.st_mode) || opened.st_dev != first.st_dev ||
            opened.st_ino != first.st_ino) {
            throw NotRegular();
        }
        return std::make_unique<PosixFile>(std::move(fd));
    }

    std::unique_ptr<File> create(const std::string& name) override {
        return create_child(fd_.get(), name);
    }
    std::unique_ptr<File> open_child(const std::string& name) override {
        return open_child_regular(fd_.get(), name);
    }
    void remove(const std::string& name) override { remove_child(fd_.get(), name); }
    void publish(const std::string& from, const std::string& to) override {
        publish_child(fd_.get(), from, to);
    }
    std::size_t name_max() override { return name_max_of(fd_.get()); }
    void check_name(const std::string& name) override { check_child_name(fd_.get(), name); }

  private:
    // -1 with errno EAGAIN once the kernel has said so MAX_AGAIN times.
    int openat2_beneath(const char* path, int flags) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (int again = 0;;) {
            long fd = openat2_(fd_.get(), path, how);
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EINTR) continue;
            // The kernel saw a rename somewhere during a lookup through ".." and will not vouch
            // for it. Any user can rename without pause, so the tries are counted.
            if (errno != EAGAIN || ++again == MAX_AGAIN) return -1;
        }
    }

    // Nothing (an empty Fd) where the kernel refuses the path as written: an absolute link, or
    // ".." that steps out, even when they come back in; or where it keeps seeing renames. The
    // walk then resolves it the way the folder's own path resolves, still beneath the handle,
    // which renames elsewhere do not disturb.
    Fd open_beneath(const fs::path& relative, int flags) {
        const std::string first = relative.empty() ? "." : relative.string();
        int fd = openat2_beneath(first.c_str(), flags);
        if (fd >= 0) return Fd(fd);
        if (errno != EXDEV && errno != EAGAIN) throw_errno();
        return Fd();
    }

    Fd fd_;
    Openat2 openat2_;
    std::unique_ptr<Folder> walk_;  // on a copy of fd_
};

}  // namespace

std::unique_ptr<Folder> open_folder(const fs::path& path) {
    return open_folder_with(path, &system_openat2);
}

std::unique_ptr<Folder> open_folder_with(const fs::path& path, Openat2 openat2) {
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno();
    Fd owned(fd);
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) throw std::system_error(ec);
    return std::make_unique<LinuxFolder>(std::move(owned), std::move(resolved), std::move(openat2));
}

}  // namespace vvd::files
