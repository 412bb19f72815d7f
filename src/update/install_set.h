#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vvd::updater {

// The shared-module ending of the platform: ".so", ".dylib" or ".dll".
extern const char* const MODULE_SUFFIX;

// The file set of the source install, in replacement order, relative to the install directory.
// The seven modules carry the shared-module extension of the platform.
const std::vector<std::string>& mac_files();
// The source install's main file, "desktop" + the module extension.
std::string desktop_module_name();
// The file name of the update process's copy of the updater module.
std::string update_helper_name();

// Whether `file` is one of the install's files beside the launcher: the install directory joined
// with a name of the set, written exactly so (no "..", no other spelling).
bool in_install_set(const std::filesystem::path& file, const std::filesystem::path& install_dir);

}  // namespace vvd::updater
