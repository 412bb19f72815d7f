#pragma once

#include <ctime>
#include <filesystem>
#include <string>

namespace vvd {

inline constexpr std::uintmax_t STARTUP_LOG_LIMIT = 1'000'000;

// Appends one failure report to "host-startup-error.log" in `data_dir`: a header line with the
// local time and the version, then `report`. A log larger than STARTUP_LOG_LIMIT bytes first
// becomes "host-startup-error.previous.log". Throws when the log cannot be written.
void write_startup_error(const std::filesystem::path& data_dir, const std::string& report,
                         std::time_t now = std::time(nullptr));

// The report of one uncaught failure: its kind and text (C++ keeps no call stack for it).
std::string failure_report(const std::exception& failure);

}  // namespace vvd
