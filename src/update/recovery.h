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

// The same for the Windows program, whose one file is `program`, the running program's own, so
// this runs in the program itself before anything else. Windows neither replaces nor deletes a
// running program's file, but renames it: when the update to undo is this very file, the file
// makes way as "<program>.update-old" (removed at a later start) and the previous version takes
// its place. Returns true then: this process must start the program again and end.
bool recover_interrupted_windows_update(const std::filesystem::path& updates_dir,
                                        const std::filesystem::path& program);

inline constexpr const char* INTERRUPTED_TEXT =
    "The update was interrupted; the previous version was restored.";

}  // namespace vvd::updater
