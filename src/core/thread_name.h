#pragma once

#include <string_view>

namespace vvd {

// Names the calling thread for debuggers, profilers and /proc (at most 15 characters are kept).
// Best effort: a system that refuses leaves the name as it was.
void name_this_thread(std::string_view name);

}  // namespace vvd
