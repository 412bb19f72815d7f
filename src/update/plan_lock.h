#pragma once

#include <filesystem>
#include <optional>

#include "platform/files/file_lock.h"

namespace vvd::updater {

// The update process holds its plan locked for the whole installation, so that the start-up
// recovery never rolls back an update that is still in progress, and a second update process
// started on the same plan stops before it touches anything.
class PlanLock {
  public:
    // Throws when the plan cannot be opened or another process holds it.
    explicit PlanLock(const std::filesystem::path& plan);
    PlanLock(const PlanLock&) = delete;
    PlanLock& operator=(const PlanLock&) = delete;

    // Whether some process holds the plan locked now.
    static bool held(const std::filesystem::path& plan);

  private:
    std::optional<FileLock> lock_;
};

}  // namespace vvd::updater
