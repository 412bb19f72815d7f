#pragma once

#include <functional>

namespace vvd::test {

// Runs `open` with DISPLAY naming a display that no server serves (restored afterwards, also on
// failure) and expects it to fail with "Cannot open display".
void expect_cannot_open_display(const std::function<void()>& open);

}  // namespace vvd::test
