#pragma once

#include <array>
#include <chrono>
#include <string_view>

namespace vvd::frame {

struct QualityMode {
    std::string_view name;
    int max_width;
    int max_height;
    int quality;                         // JPEG quality, 1..100
    std::chrono::milliseconds interval;  // pause after each frame
    friend bool operator==(const QualityMode&, const QualityMode&) = default;
};

// A session starts in the first mode.
inline constexpr std::array<QualityMode, 4> QUALITY_MODES{{
    {"sharp", 3840, 2160, 95, std::chrono::milliseconds(120)},
    {"fullhd", 1920, 1080, 95, std::chrono::milliseconds(120)},
    {"balanced", 1280, 720, 82, std::chrono::milliseconds(140)},
    {"data", 960, 540, 72, std::chrono::milliseconds(200)},
}};

// Throws vvd::Error("Unknown quality mode") for a name not in QUALITY_MODES.
const QualityMode& quality_mode(std::string_view name);

struct Size {
    int width;
    int height;
    friend bool operator==(const Size&, const Size&) = default;
};

// The largest size within max_width x max_height with the aspect ratio of width x height, rounded
// to whole pixels and at least 1 x 1. Never larger than width x height.
Size fit_within(int width, int height, int max_width, int max_height);

}  // namespace vvd::frame
