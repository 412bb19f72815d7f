#pragma once

#include <filesystem>

namespace vvd {

// Exclusive advisory lock on "host.lock" in the data directory, held until the process ends.
class InstanceLock {
  public:
    // Nothing held when another process has the lock; throws on any other failure.
    explicit InstanceLock(const std::filesystem::path& data_dir);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

inline constexpr const char* ALREADY_RUNNING =
    "Vivavivodo is already running. Open its existing window from the Dock.";

}  // namespace vvd
