#pragma once

#include "update_version.h"

namespace vvd {

// The program version: window title, "ready" message, logs, health marker, release comparison.
// Generated from the build (update_version.h), so a test build can be another version.
inline constexpr const char* VERSION = VVD_VERSION_TEXT;

}  // namespace vvd
