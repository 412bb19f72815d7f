#pragma once

#include <memory>

#include "platform/screen_capture/screen_capture.h"

namespace vvd {

// With `shared_memory` false the capture reads pixels through the X connection even where
// the shared-memory extension would work, as it does by itself on a remote display.
std::unique_ptr<ScreenCapture> make_screen_capture_x11(bool shared_memory);

}  // namespace vvd
