#pragma once

#include <string_view>

namespace vvd {

// Names the calling thread (UTF-8) for debuggers, profilers and /proc. Linux keeps at most 15
// bytes, so the name is cut there before a character that would not fit whole. Best effort: a
// system that refuses, or lacks the call, leaves the name as it was. Per system, in
// src/platform/thread_name/ (core may not include the platform layer).
void name_this_thread(std::string_view name);

}  // namespace vvd
