// Systems without openat2 (macOS): the path is resolved and checked against the folder first,
// then opened. Between the two a rename can still swap a link in; only the Linux version closes
// that gap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_access/file_access.h"
#include "platform/file_access/posix_file.h"

namespace vvd::files {

namespace {

namespace fs = std::filesystem;

class PosixFolder : public Folder {
  public:
    PosixFolder(Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

    Status status(const fs::path& relative) override {
        fs::path rest = resolve(relative);
        struct stat st {};
        if (::fstatat(fd_.get(), rest.c_str(), &st, 0) != 0) throw_errno();
        return status_of(st);
    }

    void list(const fs::path& relative, const std::function<bool(const Item&)>& each) override {
        list_items(open_resolved(relative, O_RDONLY | O_DIRECTORY), each);
    }

    std::unique_ptr<File> open_regular(const fs::path& relative) override {
        // No O_PATH here: stat the resolved name first and open without blocking.
        fs::path rest = resolve(relative);
        struct stat first {};
        if (::fstatat(fd_.get(), rest.c_str(), &first, 0) != 0) throw_errno();
        if (!S_ISREG(first.st_mode)) throw NotRegular();
        Fd fd(::openat(fd_.get(), rest.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.get() < 0) throw_errno();
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) throw_errno();
        if (!S_ISREG(opened.st_mode) || opened.st_ino != first.st_ino) throw NotRegular();
        return std::make_unique<PosixFile>(std::move(fd));
    }

    std::unique_ptr<File> create(const std::string& name) override {
        return create_child(fd_.get(), name);
    }
    std::unique_ptr<File> open_child(const std::string& name) override {
        return open_child_regular(fd_.get(), name);
    }
    void remove(const std::string& name) override { remove_child(fd_.get(), name); }

  private:
    fs::path resolve(const fs::path& relative) {
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(path_ / relative, ec);
        if (ec) throw std::system_error(ec);
        fs::path rest = resolved.lexically_relative(path_);
        if (rest.empty() || *rest.begin() == "..") throw EscapesFolder();
        return rest;
    }

    Fd open_resolved(const fs::path& relative, int flags) {
        fs::path rest = resolve(relative);
        int fd = ::openat(fd_.get(), rest.c_str(), flags | O_CLOEXEC);
        if (fd < 0) throw_errno();
        return Fd(fd);
    }

    Fd fd_;
    fs::path path_;
};

}  // namespace

std::unique_ptr<Folder> open_folder(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno();
    Fd owned(fd);
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) throw std::system_error(ec);
    return std::make_unique<PosixFolder>(std::move(owned), std::move(resolved));
}

}  // namespace vvd::files
