#pragma once

// For tests and benchmarks only: loading the screenshots.

#include <filesystem>

#include "session/frame/bgrx_image.h"

namespace vvd::frame::testing {

// A PNG (RGB, RGBA, grey) as BGRX with X = 0xff. Throws with libpng's text.
BgrxImage load_bgrx(const std::filesystem::path& path);

}  // namespace vvd::frame::testing
