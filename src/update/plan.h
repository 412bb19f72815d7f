#pragma once

#include <filesystem>
#include <string>

#include "update/install_form.h"

namespace vvd::updater {

// What the hand-off tells the update process: "plan.json" in the stage directory.
struct UpdatePlan {
    InstallForm platform = InstallForm::windows;
    std::filesystem::path target;    // the installed executable, or the install directory
    std::filesystem::path launcher;  // the executable that ran the old host
    long parent = 0;                 // the old host's process id
    std::filesystem::path data_dir;
};

void write_plan(const std::filesystem::path& file, const UpdatePlan& plan);
// Fails with the parser's text, or names the member that is missing or of the wrong kind.
UpdatePlan read_plan(const std::filesystem::path& file);

}  // namespace vvd::updater
