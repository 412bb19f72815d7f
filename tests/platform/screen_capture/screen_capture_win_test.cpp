#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/screen_capture/screen_capture.h"

namespace vvd {
namespace {

using namespace std::chrono_literals;

// A borderless top-most window filled with one colour, on a thread that pumps its messages.
class ColourWindow {
  public:
    ColourWindow(RECT where, COLORREF colour) {
        thread_ = std::thread([this, where, colour] {
            WNDCLASSW kind{};
            kind.lpfnWndProc = DefWindowProcW;
            kind.hInstance = GetModuleHandleW(nullptr);
            kind.hbrBackground = CreateSolidBrush(colour);
            kind.lpszClassName = L"VvdColourWindow";
            RegisterClassW(&kind);
            window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kind.lpszClassName, L"",
                                      WS_POPUP | WS_VISIBLE, where.left, where.top,
                                      where.right - where.left, where.bottom - where.top, nullptr,
                                      nullptr, kind.hInstance, nullptr);
            UpdateWindow(window_);
            thread_id_ = GetCurrentThreadId();
            ready_ = true;
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            DestroyWindow(window_);
            UnregisterClassW(kind.lpszClassName, kind.hInstance);
            DeleteObject(kind.hbrBackground);
        });
        while (!ready_) std::this_thread::sleep_for(1ms);
    }
    ~ColourWindow() {
        PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    bool shown() const { return window_ != nullptr; }

  private:
    std::thread thread_;
    std::atomic<bool> ready_{false};
    DWORD thread_id_ = 0;
    HWND window_ = nullptr;
};

TEST(ScreenCaptureOnWindows, MonitorsStartWithTheWholeScreenAndThePrimary) {
    auto capture = make_screen_capture();
    const std::vector<Monitor> monitors = capture->monitors();
    ASSERT_GE(monitors.size(), 2u);
    EXPECT_EQ(
        monitors[0],
        (Monitor{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                 GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)}));
    EXPECT_EQ(monitors[1],
              (Monitor{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}));
}

// Reads back a window of a known colour: top-down rows, blue, green, red per pixel.
TEST(ScreenCaptureOnWindows, GrabsWhatIsOnTheScreenThroughGdi) {
    auto capture = make_screen_capture();
    const Monitor primary = capture->monitors()[1];
    ColourWindow window({40, 30, 140, 90}, RGB(0xD0, 0x20, 0x60));
    ASSERT_TRUE(window.shown());

    auto pixel = [](const FrameView& frame, int x, int y) {
        const std::uint8_t* p = frame.data + y * frame.stride + x * 4;
        return RGB(p[2], p[1], p[0]);
    };
    FrameView frame{};
    for (int attempt = 0; attempt < 50; ++attempt) {
        frame = capture->grab(primary);
        if (pixel(frame, 90 - primary.left, 60 - primary.top) == RGB(0xD0, 0x20, 0x60)) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(frame.width, primary.width);
    EXPECT_EQ(frame.height, primary.height);
    EXPECT_EQ(frame.stride, primary.width * 4);
    EXPECT_EQ(pixel(frame, 40, 30), RGB(0xD0, 0x20, 0x60));
    EXPECT_EQ(pixel(frame, 139, 89), RGB(0xD0, 0x20, 0x60));
    EXPECT_NE(pixel(frame, 141, 91), RGB(0xD0, 0x20, 0x60));

    // A rectangle inside the screen, at its own size: the window is at its origin.
    const FrameView part = capture->grab(Monitor{40, 30, 16, 8});
    EXPECT_EQ(part.width, 16);
    EXPECT_EQ(part.height, 8);
    EXPECT_EQ(pixel(part, 0, 0), RGB(0xD0, 0x20, 0x60));
    EXPECT_EQ(pixel(part, 15, 7), RGB(0xD0, 0x20, 0x60));

    EXPECT_ANY_THROW(capture->grab(Monitor{0, 0, 0, 10}));
}

}  // namespace
}  // namespace vvd
