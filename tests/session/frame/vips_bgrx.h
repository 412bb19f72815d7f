#pragma once

// libvips for tests and benchmarks only: loading the screenshots and the reference resampling.

#include <filesystem>

#include "session/frame/bgrx_image.h"

namespace vvd::frame::testing {

// A PNG (RGB, RGBA, grey) as BGRX with X = 0xff. Throws with libvips' text.
BgrxImage load_bgrx(const std::filesystem::path& path);

// vips_resize with kernel lanczos3 and gap 0, to exactly width x height.
BgrxImage vips_lanczos3(const BgrxView& in, int width, int height);

}  // namespace vvd::frame::testing
