#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/download.h"
#include "update/install_form.h"

namespace vvd::updater {

// Where a check looks and what it trusts: the build's own by default.
struct ReleaseSource {
    InstallForm platform = InstallForm::windows;
    DownloadOptions server = release_server();
    std::string public_key;
};

// Downloads and verifies a newer signed release into data_dir/updates/<version>. None when the
// program has no install form or nothing newer is published. Blocking; background threads only.
std::optional<std::filesystem::path> check(const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> check(const std::filesystem::path& data_dir,
                                           const ReleaseSource& source);

// What the hand-off needs of the running program; the real one by default.
struct HandOff {
    InstallForm platform = InstallForm::windows;
    std::string public_key;
    std::filesystem::path launcher;     // the executable running this process
    std::filesystem::path module_file;  // the updater module's own file
    long pid = 0;
    // Starts the update process: the arguments, detached, in the stage directory.
    std::function<void(const std::vector<std::string>& arguments,
                       const std::filesystem::path& stage)>
        start;
};

// Verifies the stage once more, writes plan.json and starts the update process detached.
// UI thread; throws with the reason when the hand-off cannot be made.
void launch_helper(const std::filesystem::path& stage, const std::filesystem::path& data_dir);
void launch_helper(const std::filesystem::path& stage, const std::filesystem::path& data_dir,
                   const HandOff& hand_off);

// The new version's health report: writes {"version": VERSION, "pid": <this process>} to the
// marker path given after "--update-health" (beside it, then renamed) when the path lies in a
// stage directory of data_dir/updates. Returns whether it wrote the marker.
bool report_healthy(const std::string& marker_argument, const std::filesystem::path& data_dir);

}  // namespace vvd::updater
