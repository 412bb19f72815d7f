#pragma once

namespace vvd {

// Lets the session worker's threads use the display beside the window toolkit. Call once, before
// anything opens the display. Nothing to do where the system's display calls are thread-safe.
void enable_display_threads();

}  // namespace vvd
