#pragma once

namespace vvd::updater {

// The program version: window title, "ready" message, logs, health marker, release comparison.
inline constexpr const char* VERSION = "2.7.2";

}  // namespace vvd::updater
