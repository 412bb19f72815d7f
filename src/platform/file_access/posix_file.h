#pragma once

// POSIX pieces shared by the file-access implementations of Linux and macOS.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/file_access/file_access.h"

namespace vvd::files {

[[noreturn]] void throw_errno();

// Owns one descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    int release();

  private:
    int fd_ = -1;
};

class PosixFile : public File {
  public:
    explicit PosixFile(Fd fd) : fd_(std::move(fd)) {}
    std::size_t read(std::span<std::uint8_t> into) override;
    void write(std::span<const std::uint8_t> data) override;
    void sync() override;
    std::uint64_t size() override;
    std::string name() override;
    void close() override;

  private:
    Fd fd_;
};

Status status_of(const struct stat& st);

// Reads the directory open at `fd` (which it takes over).
void list_items(Fd fd, const std::function<bool(const Item&)>& each);

// Children of the folder open at `dirfd`; `name` must be one plain component.
std::unique_ptr<File> create_child(int dirfd, const std::string& name);
std::unique_ptr<File> open_child_regular(int dirfd, const std::string& name);
void remove_child(int dirfd, const std::string& name);
void publish_child(int dirfd, const std::string& from, const std::string& to);
std::size_t name_max_of(int dirfd);
void check_child_name(int dirfd, const std::string& name);

// The portable walk beneath the folder open at `fd`, whose resolved path is `path`.
std::unique_ptr<Folder> walking_folder(Fd fd, std::filesystem::path path);

}  // namespace vvd::files
