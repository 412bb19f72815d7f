#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/screen_capture/monitor.h"

namespace vvd {

// Pixels of one grab: 4 bytes per pixel in memory order blue, green, red, unused.
// Points into the facility's own buffer and stays valid until the next grab or its end.
struct FrameView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from one row to the next
    // The facility knows that nothing was drawn since its previous grab of the same rectangle and
    // did not read the pixels again: `data` still holds that grab's pixels.
    bool unchanged = false;
};

// Session worker only. Failures throw with the platform's text.
class ScreenCapture {
  public:
    virtual ~ScreenCapture() = default;

    // Entry 0 is the whole virtual screen, entry 1 the primary monitor, then any others.
    virtual std::vector<Monitor> monitors() = 0;
    // One monitor (or any rectangle inside the virtual screen) at its own pixel size.
    // A facility that learns from the system what was drawn may skip reading an unchanged screen
    // and say so in `unchanged`.
    virtual FrameView grab(const Monitor& monitor) = 0;
};

// Throws when the screen cannot be opened (for example "Cannot open display").
std::unique_ptr<ScreenCapture> make_screen_capture();

}  // namespace vvd
