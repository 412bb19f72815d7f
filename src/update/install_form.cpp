/*
 * Decides which install form a build has, and turns forms into names and back. platform_name feeds
 * the build's own constants into install_form, which depends on its arguments alone and so can be
 * asked about any combination.
 */
#include "update/install_form.h"

#include "build_config.h"

namespace vvd::updater {
namespace {

#if defined(VVD_MODULE_FILES)
constexpr bool MODULE_FILES = true;
#else
constexpr bool MODULE_FILES = false;
#endif

constexpr std::string_view WINDOWS_NAME = "windows";
constexpr std::string_view MAC_SOURCE_NAME = "mac-source";

}  // namespace

// Every value but `windows` gets the source install's name, so a further form would need its own
// branch here and in form_named.
std::string_view form_name(InstallForm form) {
    return form == InstallForm::windows ? WINDOWS_NAME : MAC_SOURCE_NAME;
}

std::optional<InstallForm> form_named(std::string_view name) {
    if (name == WINDOWS_NAME) return InstallForm::windows;
    if (name == MAC_SOURCE_NAME) return InstallForm::mac_source;
    return std::nullopt;
}

std::optional<InstallForm> install_form(Os os, bool module_files, std::string_view test_form) {
    if (os == Os::windows && !module_files) return InstallForm::windows;
    if (os == Os::mac && module_files) return InstallForm::mac_source;
    // Test builds of the module-file form on Linux stand in for the macOS source install.
    if (os != Os::windows && test_form == MAC_SOURCE_NAME) return InstallForm::mac_source;
    return std::nullopt;
}

std::optional<InstallForm> platform_name() {
    return install_form(current_os(), MODULE_FILES, build::TEST_INSTALL_FORM);
}

}  // namespace vvd::updater
