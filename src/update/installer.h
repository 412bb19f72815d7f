#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "update/journal.h"

namespace vvd::updater {

// The file set of the source install, in replacement order, relative to the install directory.
// The seven modules carry the shared-module extension of the platform.
const std::vector<std::string>& mac_files();
// The source install's main file, "desktop" + the module extension.
std::string desktop_module_name();
// The file name of the update process's copy of the updater module.
std::string update_helper_name();

inline constexpr std::uint64_t MAX_EXPANDED_SIZE = 20'000'000;
inline constexpr const char* WINDOWS_EXECUTABLE = "Direvevuvu2.exe";

struct InstallOptions {
    std::string public_key;  // Base64; the build's release key by default
    std::chrono::milliseconds parent_wait{90'000};
    std::chrono::milliseconds parent_poll{500};
    std::chrono::milliseconds health_wait{90'000};
    std::chrono::milliseconds health_poll{1'000};
    std::chrono::milliseconds stop_wait{15'000};
};
// The build's key and waits (test builds may shorten the health wait).
InstallOptions install_options();

// Installs the update described by the plan file, starts the new version and waits for its
// health marker; rolls back, marks the version failed and restarts the old one otherwise.
void apply(const std::string& plan_path, const InstallOptions& options = install_options());

// Replaces the installed files with the artifact's, journalling each replacement first.
// On a failure it undoes its own replacements before rethrowing.
Journal install_files(const std::filesystem::path& payload, const std::filesystem::path& target,
                      const std::string& platform, const std::filesystem::path& backup,
                      const RenameHooks& hooks = {});

bool parent_running(long pid);

// The update module run as the main program: with exactly "--apply-update" and a plan path it
// installs (0) or writes error.txt beside the plan (1); with anything else it does nothing (0).
int module_main(const std::vector<std::string>& args);

// The process entry's "--apply-update": installs, or writes the failure's text as the whole of
// error.txt beside the plan. Returns the exit status.
int run_installer(const std::string& plan_path);

}  // namespace vvd::updater
