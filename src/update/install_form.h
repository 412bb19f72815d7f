#pragma once

#include <optional>
#include <string>

namespace vvd::updater {

inline constexpr const char* FORM_WINDOWS = "windows";
inline constexpr const char* FORM_MAC_SOURCE = "mac-source";

// The install form of the running program: "windows" for the packaged Windows executable,
// "mac-source" for the macOS source install, none where the program cannot update itself.
std::optional<std::string> platform_name();

}  // namespace vvd::updater
