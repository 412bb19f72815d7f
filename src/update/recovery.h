#pragma once

#include <filesystem>
#include <vector>

namespace vvd::updater {

// Finishes what a killed update process left. A stage directory (named by its version) is
// recovered when it has a journal on disk, neither "success" nor a "failed-" marker, no update
// process holding its plan, and a version above every stage marked "success". Its journal must
// name only the install's files in `install_dir` and backup copies in that stage's own backup
// folder, else it is refused whole. An entry is undone only while its destination still holds the
// file this update unpacked. A recovered, refused or failed stage gets its "failed-" marker, so
// it is never replayed. Runs in the launcher before any module is loaded, since the modules
// themselves may be a mix of two versions then. Returns the stages rolled back.
std::vector<std::filesystem::path> recover_interrupted_updates(
    const std::filesystem::path& updates_dir, const std::filesystem::path& install_dir);

inline constexpr const char* INTERRUPTED_TEXT =
    "The update was interrupted; the previous version was restored.";

}  // namespace vvd::updater
