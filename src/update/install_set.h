#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/os.h"

namespace vvd::updater {

// The shared-module ending of a system: ".dll", ".dylib" or ".so".
std::string_view module_suffix(Os os = current_os());

// The Windows program's one file, the whole of its install set.
inline constexpr const char* WINDOWS_EXECUTABLE = "Direvevuvu2.exe";
const std::vector<std::string>& windows_files();

// The file set of the source install, in replacement order, relative to the install directory.
// The seven modules carry the shared-module extension of the running system.
const std::vector<std::string>& mac_files();
// The source install's main file, "desktop" + the module extension.
std::string desktop_module_name();
// The file name of the update process's copy of the updater module.
std::string update_helper_name();

// Whether `file` is one of the install's files: the install directory joined with a name of the
// set (the source install's by default), written exactly so (no "..", no other spelling).
bool in_install_set(const std::filesystem::path& file, const std::filesystem::path& install_dir,
                    const std::vector<std::string>& names = mac_files());

}  // namespace vvd::updater
