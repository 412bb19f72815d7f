/*
 * Lists the monitors and copies screen pixels with GDI. make_screen_capture gives a
 * WinScreenCapture, which holds a screen context and a memory context for its whole life. Each
 * grab copies into one bitmap, kept while the requested size stays the same, and returns a view
 * straight into its memory. The next grab therefore overwrites or frees the pixels of the previous
 * one.
 */
#include <windows.h>

#include "core/error.h"
#include "platform/screen_capture/monitor_list.h"
#include "platform/screen_capture/screen_capture.h"

namespace vvd {
namespace {

// Called once per monitor, with the vector from monitors() in data. A monitor whose details cannot
// be read is left out, and TRUE keeps the enumeration going.
BOOL CALLBACK collect(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, &info)) {
        const RECT& r = info.rcMonitor;
        reinterpret_cast<std::vector<FoundMonitor>*>(data)->push_back(
            {{r.left, r.top, r.right - r.left, r.bottom - r.top},
             (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
    }
    return TRUE;
}

// GDI copy of the desktop into a top-down 32-bit DIB section, whose memory is blue, green,
// red, unused per pixel. Session worker only: the device contexts belong to that thread.
class WinScreenCapture : public ScreenCapture {
  public:
    WinScreenCapture() {
        screen_ = GetDC(nullptr);
        if (screen_ == nullptr) throw Error("Cannot open the screen");
        memory_ = CreateCompatibleDC(screen_);
        if (memory_ == nullptr) {
            // The destructor does not run when the constructor throws, so the screen context is
            // released here.
            ReleaseDC(nullptr, screen_);
            throw Error("Cannot open the screen");
        }
    }

    ~WinScreenCapture() override {
        drop_bitmap();
        DeleteDC(memory_);
        ReleaseDC(nullptr, screen_);
    }

    std::vector<Monitor> monitors() override {
        // The origin can be negative: a 1920 wide monitor to the left of the primary one starts at
        // -1920.
        const Monitor whole{
            GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
        std::vector<FoundMonitor> found;
        EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&found));
        return monitor_list(whole, found);
    }

    FrameView grab(const Monitor& monitor) override {
        if (monitor.width <= 0 || monitor.height <= 0) throw Error("Cannot grab an empty monitor");
        // Only the size matters; monitors of equal size at different positions share the bitmap.
        if (bitmap_ == nullptr || width_ != monitor.width || height_ != monitor.height) {
            drop_bitmap();
            BITMAPINFO info{};
            info.bmiHeader.biSize = sizeof info.bmiHeader;
            info.bmiHeader.biWidth = monitor.width;
            info.bmiHeader.biHeight = -monitor.height;  // top-down rows
            info.bmiHeader.biPlanes = 1;
            info.bmiHeader.biBitCount = 32;
            info.bmiHeader.biCompression = BI_RGB;
            bitmap_ = CreateDIBSection(memory_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
            // bitmap_ is null here, so the next grab tries again whatever size is asked for.
            if (bitmap_ == nullptr) throw Error("Cannot allocate the screen image");
            // The context's original bitmap is kept, to be put back before ours is deleted.
            previous_ = SelectObject(memory_, bitmap_);
            width_ = monitor.width;
            height_ = monitor.height;
        }
        // CAPTUREBLT includes layered (translucent) windows.
        if (!BitBlt(memory_, 0, 0, width_, height_, screen_, monitor.left, monitor.top,
                    SRCCOPY | CAPTUREBLT)) {
            throw Error("Cannot grab the screen");
        }
        // GDI may queue its drawing; the copy must be finished before the memory is read directly.
        GdiFlush();
        // Rows of 4-byte pixels need no padding: 1366 pixels take 5464 bytes.
        return {static_cast<const std::uint8_t*>(bits_), width_, height_, width_ * 4};
    }

  private:
    // The bitmap must leave the context before DeleteObject, which fails on a selected one. bits_
    // goes with it, since that memory belongs to the bitmap.
    void drop_bitmap() {
        if (bitmap_ == nullptr) return;
        SelectObject(memory_, previous_);
        DeleteObject(bitmap_);
        bitmap_ = nullptr;
        bits_ = nullptr;
    }

    HDC screen_ = nullptr;
    HDC memory_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_ = nullptr;
    void* bits_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace

std::unique_ptr<ScreenCapture> make_screen_capture() {
    return std::make_unique<WinScreenCapture>();
}

}  // namespace vvd
