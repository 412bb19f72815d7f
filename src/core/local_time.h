#pragma once

#include <ctime>

namespace vvd {

// `when` as broken-down local time in the process's time zone (TZ where it is set). Throws Error
// when the system cannot convert it (a value beyond its calendar). Per system, in
// src/platform/local_time/, since core may not include the platform layer.
std::tm local_time(std::time_t when);

}  // namespace vvd
