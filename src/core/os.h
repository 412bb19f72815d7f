#pragma once

#include <string_view>

namespace vvd {

// Decisions that differ per operating system take this as a value, so tests cover every branch.
enum class Os { windows, mac, other };

Os current_os();

// "win32", "darwin", or the system's own lower-case name ("linux").
std::string_view platform_word(Os os);

}  // namespace vvd
