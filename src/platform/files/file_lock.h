#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vvd {

// An exclusive lock on a file, between processes and also between two openings of the file in
// one process: flock on POSIX, LockFileEx on Windows. On Windows, where locks are mandatory, it
// covers a byte far past the end, so the file's content stays readable and writable for all.
// The lock goes with the object, or with the process.
class FileLock {
  public:
    enum class Open {
        existing,  // the file must exist
        create,    // created when missing (empty); nothing is ever written to it
    };

    // Nothing when another holder has the file locked. Throws with the path and the system's
    // text when the file cannot be opened or locked for another reason.
    static std::optional<FileLock> try_lock(const std::filesystem::path& file, Open open);

    // Whether some holder has the file locked now: false when it cannot be opened, true when the
    // lock is refused for any reason (a caller that cannot tell leaves the file alone).
    static bool held(const std::filesystem::path& file);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    // A file descriptor or a HANDLE; -1 (also INVALID_HANDLE_VALUE) once moved from.
    std::intptr_t handle_;
};

}  // namespace vvd
