#pragma once

#include <filesystem>

namespace vvd::updater {

// The update process holds its plan locked for the whole installation, so that the start-up
// recovery never rolls back an update that is still in progress. No lock on Windows, where an
// update replaces one file and needs no recovery.
class PlanLock {
  public:
    // Throws when the plan cannot be opened or another process holds it.
    explicit PlanLock(const std::filesystem::path& plan);
    ~PlanLock();
    PlanLock(const PlanLock&) = delete;
    PlanLock& operator=(const PlanLock&) = delete;

    // Whether some process holds the plan locked now.
    static bool held(const std::filesystem::path& plan);

  private:
    int fd_ = -1;
};

}  // namespace vvd::updater
