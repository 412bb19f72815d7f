#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "update/archive.h"
#include "update/install_form.h"
#include "update/install_set.h"
#include "update/journal.h"
#include "update/payload.h"

namespace vvd::updater {

// A version whose start is refused is tried this often, a second apart: a new executable may be
// held for a moment (a virus scanner reading it; under Wine, a process that ends in the loader).
inline constexpr int START_ATTEMPTS = 5;

struct InstallOptions {
    std::string public_key;  // Base64; the build's release key by default
    std::chrono::milliseconds parent_wait{90'000};
    std::chrono::milliseconds parent_poll{500};
    std::chrono::milliseconds health_wait{90'000};
    std::chrono::milliseconds health_poll{1'000};
    std::chrono::milliseconds stop_wait{15'000};
    // The pause between tries of a refused start, as RenameHooks::sleep; tests act there.
    std::function<void(std::chrono::milliseconds)> start_retry_sleep;
    // Asked at every poll of the wait for the old host; tests act in that wait.
    std::function<bool(long pid)> parent_running;
};
// The build's key and waits (test builds may shorten the health wait).
InstallOptions install_options();

// Installs the update described by the plan file, starts the new version and waits for its
// health marker; rolls back, marks the version failed and restarts the old one otherwise.
void apply(const std::string& plan_path, const InstallOptions& options = install_options());

// Replaces the installed files with the payload's, journalling each replacement first.
// On a failure it undoes its own replacements before rethrowing.
Journal install_files(Payload&& payload, const std::filesystem::path& target, InstallForm platform,
                      const std::filesystem::path& backup, const RenameHooks& hooks = {});
// The same from the artifact's file, copied once into the backup folder.
Journal install_files(const std::filesystem::path& payload, const std::filesystem::path& target,
                      InstallForm platform, const std::filesystem::path& backup,
                      const RenameHooks& hooks = {});

bool parent_running(long pid);

// The update process's entry: run_installer, with its log also appended to update.log beside the
// plan.
int run_update_process(const std::string& plan_path);

// The update module run as the main program: with exactly "--apply-update" and a plan path it
// installs (0) or writes error.txt beside the plan (1); with anything else it does nothing (0).
int module_main(const std::vector<std::string>& args);

// The process entry's "--apply-update": installs, or writes the failure's text as the whole of
// error.txt beside the plan. Returns the exit status.
int run_installer(const std::string& plan_path);

}  // namespace vvd::updater
