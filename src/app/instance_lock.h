#pragma once

#include <filesystem>
#include <optional>

#include "platform/files/file_lock.h"

namespace vvd {

// Exclusive lock on "host.lock" in the data directory, held until the process ends.
class InstanceLock {
  public:
    // Nothing held when another process has the lock; throws on any other failure.
    explicit InstanceLock(const std::filesystem::path& data_dir);
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    bool held() const { return lock_.has_value(); }

  private:
    std::optional<FileLock> lock_;
};

inline constexpr const char* ALREADY_RUNNING =
    "Vivavivodo is already running. Open its existing window from the Dock.";

}  // namespace vvd
