// The walk beneath a folder for systems without openat2 (macOS), built on Linux as well so that
// its tests and the race test run there. Every name is opened beneath the folder before it with
// O_NOFOLLOW, so a folder swapped for a link between two steps is met as a link and resolved by
// the walk, never followed by the system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <vector>

#include "platform/file_access/file_access.h"
#include "platform/file_access/posix_file.h"

namespace vvd::files {

namespace {

namespace fs = std::filesystem;

// As the system's own resolution counts them.
constexpr int MAX_LINKS = 40;
// A name that keeps changing its kind between the look and the open.
constexpr int MAX_RETRIES = 100;

#if defined(O_PATH)
constexpr int SEARCH = O_PATH;
#elif defined(O_SEARCH)
constexpr int SEARCH = O_SEARCH;
#else
constexpr int SEARCH = O_RDONLY;
#endif

[[noreturn]] void fail(int error) {
    throw std::system_error(error, std::generic_category());
}

bool swapped(int error) {
    return error == ELOOP || error == ENOTDIR || error == EMLINK;
}

// The item a path leads to, the link at its end resolved: `name` ("." for a folder reached as
// such) inside the folder `holder`, and its own status.
struct Found {
    std::vector<Fd> held;  // the open folders from below the root down to the holder
    int holder = -1;
    std::string name;
    struct stat st {};
};

class WalkingFolder : public Folder {
  public:
    WalkingFolder(Fd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {
        for (const fs::path& part : path_.relative_path()) {
            if (!part.empty()) above_.push_back(part.string());
        }
    }

    Status status(const fs::path& relative) override { return status_of(find(relative).st); }

    void list(const fs::path& relative, const std::function<bool(const Item&)>& each) override {
        list_items(open_found(relative, O_RDONLY | O_DIRECTORY, S_IFDIR), each);
    }

    std::unique_ptr<File> open_regular(const fs::path& relative) override {
        return std::make_unique<PosixFile>(
            open_found(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, S_IFREG));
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
    // Opens what `relative` leads to when it is of `kind`: NotRegular for another kind of file,
    // ENOTDIR for a folder that is not one. The open never follows a link, so an item swapped
    // for one after the look is looked at again.
    Fd open_found(const fs::path& relative, int flags, mode_t kind) {
        for (int tries = 0;; ++tries) {
            Found found = find(relative);
            if ((found.st.st_mode & S_IFMT) != kind) {
                if (kind == S_IFREG) throw NotRegular();
                fail(ENOTDIR);
            }
            Fd fd(::openat(found.holder, found.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() < 0) {
                if (swapped(errno) && tries < MAX_RETRIES) continue;
                throw_errno();
            }
            struct stat opened {};
            if (::fstat(fd.get(), &opened) != 0) throw_errno();
            if ((opened.st_mode & S_IFMT) != kind || opened.st_dev != found.st.st_dev ||
                opened.st_ino != found.st.st_ino) {
                if (kind == S_IFREG) throw NotRegular();
                if (tries < MAX_RETRIES) continue;
                fail(ENOTDIR);
            }
            return fd;
        }
    }

    // Where the walk stands: depth > 0 is that many folders below the root, all held open;
    // 0 is the root; below 0 is one of the root's own ancestors, known only by name, from which
    // the only way on is back down towards the root (a link that leaves and comes back in).
    Found find(const fs::path& relative) {
        std::deque<std::string> todo;
        for (const fs::path& part : relative) todo.push_back(part.string());
        Found found;
        int depth = 0;
        int links = 0;
        int tries = 0;
        const int top = -static_cast<int>(above_.size());
        auto only_dots_left = [&] {
            for (const std::string& part : todo) {
                if (!part.empty() && part != ".") return false;
            }
            return true;
        };

        while (!todo.empty()) {
            std::string part = std::move(todo.front());
            todo.pop_front();
            if (part.empty() || part == "." || part == "/") continue;
            if (part == "..") {
                if (depth > 0) found.held.pop_back();
                depth = std::max(depth - 1, top);
                continue;
            }
            if (depth < 0) {
                if (part != above_[above_.size() + depth]) throw EscapesFolder();
                ++depth;
                continue;
            }
            const int dir = depth == 0 ? fd_.get() : found.held.back().get();
            struct stat st {};
            if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_errno();
            if (S_ISLNK(st.st_mode)) {
                if (++links > MAX_LINKS) fail(ELOOP);
                fs::path target = read_link(dir, part);
                if (target.is_absolute()) {
                    found.held.clear();
                    depth = top;
                }
                std::vector<std::string> parts;
                for (const fs::path& p : target) parts.push_back(p.string());
                todo.insert(todo.begin(), parts.begin(), parts.end());
                continue;
            }
            if (only_dots_left()) {
                // "name/" and "name/." name a folder.
                if (!todo.empty() && !S_ISDIR(st.st_mode)) fail(ENOTDIR);
                found.holder = dir;
                found.name = part;
                found.st = st;
                return found;
            }
            if (!S_ISDIR(st.st_mode)) fail(ENOTDIR);
            Fd next(::openat(dir, part.c_str(), SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0) {
                if (!swapped(errno) || ++tries > MAX_RETRIES) throw_errno();
                todo.push_front(part);  // it changed under the walk: look again
                continue;
            }
            found.held.push_back(std::move(next));
            ++depth;
        }
        if (depth < 0) throw EscapesFolder();
        found.holder = depth == 0 ? fd_.get() : found.held.back().get();
        found.name = ".";
        if (::fstat(found.holder, &found.st) != 0) throw_errno();
        return found;
    }

    static fs::path read_link(int dir, const std::string& name) {
        std::vector<char> buffer(256);
        for (;;) {
            ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
            if (n < 0) throw_errno();
            if (static_cast<std::size_t>(n) < buffer.size()) {
                return fs::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
            }
            buffer.resize(buffer.size() * 2);
        }
    }

    Fd fd_;
    fs::path path_;                   // resolved when opened
    std::vector<std::string> above_;  // path_'s names from the top
};

}  // namespace

std::unique_ptr<Folder> walking_folder(Fd fd, fs::path path) {
    return std::make_unique<WalkingFolder>(std::move(fd), std::move(path));
}

std::unique_ptr<Folder> open_folder_walking(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno();
    Fd owned(fd);
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) throw std::system_error(ec);
    return walking_folder(std::move(owned), std::move(resolved));
}

#ifndef __linux__
std::unique_ptr<Folder> open_folder(const fs::path& path) {
    return open_folder_walking(path);
}
#endif

}  // namespace vvd::files
