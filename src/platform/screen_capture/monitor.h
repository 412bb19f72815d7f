#pragma once

namespace vvd {

// A rectangle of the virtual screen in pixels, as the screen-capture facility reports it.
// The input facility's pointer positions use the same coordinates.
struct Monitor {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

}  // namespace vvd
