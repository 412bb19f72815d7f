#pragma once

#include <cstdint>
#include <span>

struct HICON__;

namespace vvd {

// A window's two icons, the title bar's small one and the task switcher's big one, in the
// system's sizes. Owns them; movable.
class WindowIcons {
  public:
    // Empty when the bytes are no usable PNG image.
    static WindowIcons from_png(std::span<const std::uint8_t> png);

    WindowIcons() = default;
    ~WindowIcons();
    WindowIcons(WindowIcons&& other) noexcept;
    WindowIcons& operator=(WindowIcons&& other) noexcept;
    WindowIcons(const WindowIcons&) = delete;
    WindowIcons& operator=(const WindowIcons&) = delete;

    explicit operator bool() const { return big_ != nullptr && small_ != nullptr; }
    HICON__* big() const { return big_; }
    HICON__* small() const { return small_; }

  private:
    void release();

    HICON__* big_ = nullptr;
    HICON__* small_ = nullptr;
};

}  // namespace vvd
