#pragma once

#include <filesystem>
#include <vector>

namespace vvd::updater {

// Finishes what a killed update process left: every stage directory with a journal on disk,
// neither "success" nor a "failed-" marker, and no update process holding its plan is rolled
// back from that journal and marked failed. Runs in the launcher before any module is loaded,
// since the modules themselves may be a mix of two versions then. Returns the stages recovered.
std::vector<std::filesystem::path> recover_interrupted_updates(const std::filesystem::path& updates_dir);

inline constexpr const char* INTERRUPTED_TEXT =
    "The update was interrupted; the previous version was restored.";

}  // namespace vvd::updater
