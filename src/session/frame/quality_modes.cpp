/*
 * Looks up a quality mode by its exact name and scales a size down to fit within limits.
 */
#include "session/frame/quality_modes.h"

#include <algorithm>
#include <cstdint>

#include "core/error.h"

namespace vvd::frame {

const QualityMode& quality_mode(std::string_view name) {
    for (const QualityMode& mode : QUALITY_MODES) {
        if (mode.name == name) return mode;
    }
    throw Error("Unknown quality mode");
}

Size fit_within(int width, int height, int max_width, int max_height) {
    if (width <= max_width && height <= max_height) return {width, height};
    // Integer arithmetic so that exact ratios (3840x2160 -> 1920x1080) come out exact.
    const std::int64_t w = width, h = height;
    // Compares the aspect ratios by cross-multiplication to find the limiting side. 1920x1200
    // within 1280x720 is limited by height and gives 1152x720. The clamp keeps very flat sizes
    // alive: 10000x1 within 960x540 would otherwise round to height 0.
    if (w * max_height >= h * max_width) {
        const std::int64_t scaled = (2 * h * max_width + w) / (2 * w);
        return {max_width, static_cast<int>(std::clamp<std::int64_t>(scaled, 1, max_height))};
    }
    const std::int64_t scaled = (2 * w * max_height + h) / (2 * h);
    return {static_cast<int>(std::clamp<std::int64_t>(scaled, 1, max_width)), max_height};
}

}  // namespace vvd::frame
