#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/screen_capture/screen_capture.h"

namespace vvd::test {

// A still primary monitor of `width` x `height` pixels (a colour ramp) that is also the whole
// virtual screen. `before_grab` runs at the start of every grab, on the grabbing thread, and may
// throw to make the grab fail. Every grab after the first reports the screen unchanged.
class FakeScreenCapture : public ScreenCapture {
  public:
    explicit FakeScreenCapture(int width = 64, int height = 48)
        : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height * 4) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = &pixels_[(static_cast<std::size_t>(y) * width + x) * 4];
                p[0] = static_cast<std::uint8_t>(x * 255 / width);
                p[1] = static_cast<std::uint8_t>(y * 255 / height);
                p[2] = 128;
                p[3] = 0;
            }
        }
    }

    std::vector<Monitor> monitors() override {
        Monitor screen{0, 0, width_, height_};
        return {screen, screen};
    }

    FrameView grab(const Monitor&) override {
        if (before_grab) before_grab();
        int count = ++grabs;
        return {pixels_.data(), width_, height_, width_ * 4, count > 1};
    }

    std::function<void()> before_grab;
    std::atomic<int> grabs{0};

  private:
    int width_;
    int height_;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace vvd::test
