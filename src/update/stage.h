#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vvd::updater {

// Downloads and verifies a newer signed release into data_dir/updates/<version>. None when the
// program has no install form or nothing newer is published. Blocking; background threads only.
std::optional<std::filesystem::path> check(const std::filesystem::path& data_dir);

// Verifies the stage once more, writes plan.json and starts the update process detached.
// UI thread; throws with the reason when the hand-off cannot be made.
void launch_helper(const std::filesystem::path& stage, const std::filesystem::path& data_dir);

// The new version's health report: writes {"version": VERSION, "pid": <this process>} to the
// marker path given after "--update-health" (beside it, then renamed) when the path lies in a
// stage directory of data_dir/updates. Returns whether it wrote the marker.
bool report_healthy(const std::string& marker_argument, const std::filesystem::path& data_dir);

}  // namespace vvd::updater
