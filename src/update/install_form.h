#pragma once

#include <optional>
#include <string_view>

#include "core/os.h"

namespace vvd::updater {

// How the program is installed, which decides what an update replaces and how it restarts.
enum class InstallForm {
    windows,     // the one packaged Windows executable
    mac_source,  // the macOS source install: a launcher running the module files
};

// The form's name in a release's "artifacts" and in the plan: "windows" or "mac-source".
std::string_view form_name(InstallForm form);
// The form of that name; none for any other text.
std::optional<InstallForm> form_named(std::string_view name);

// The form of a program built for `os`, as module files or as one executable; none where it
// cannot update itself. `test_form` is what a test build claims instead ("mac-source" or empty).
std::optional<InstallForm> install_form(Os os, bool module_files, std::string_view test_form);

// The install form of the running program.
std::optional<InstallForm> platform_name();

}  // namespace vvd::updater
