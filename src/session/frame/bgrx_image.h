#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vvd::frame {

// Pixels in memory order blue, green, red, unused: what the screen grab delivers.
// A view does not own its pixels.
struct BgrxView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from one row to the next, at least width * 4

    const std::uint8_t* row(int y) const { return data + static_cast<std::ptrdiff_t>(y) * stride; }
};

// An owned BGRX image with unpadded rows, reused across frames: it only ever grows.
class BgrxImage {
  public:
    void resize(int width, int height) {
        width_ = width;
        height_ = height;
        const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
        if (pixels_.size() < bytes) pixels_.resize(bytes);
    }
    int width() const { return width_; }
    int height() const { return height_; }
    int stride() const { return width_ * 4; }
    std::uint8_t* row(int y) { return pixels_.data() + static_cast<std::size_t>(y) * stride(); }
    const std::uint8_t* row(int y) const {
        return pixels_.data() + static_cast<std::size_t>(y) * stride();
    }
    BgrxView view() const { return {pixels_.data(), width_, height_, stride()}; }

  private:
    std::vector<std::uint8_t> pixels_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace vvd::frame
