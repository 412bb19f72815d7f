#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/screen_capture/screen_capture.h"
#include "platform/screen_capture/screen_capture_x11.h"
#include "support/no_display.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

namespace vvd {
namespace {

struct Rgb {
    std::uint8_t r, g, b;
    unsigned long pixel() const { return (r << 16) | (g << 8) | b; }
};

class ScreenCaptureX11Test : public ::testing::TestWithParam<bool> {
  protected:
    // Held for the whole suite: a server without clients resets itself, and a connection made
    // during the reset fails.
    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY") != nullptr) display_ = XOpenDisplay(nullptr);
    }
    static void TearDownTestSuite() {
        if (display_ != nullptr) XCloseDisplay(display_);
        display_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(display_, nullptr) << "X tests run under the test command's display";
        capture_ = make_screen_capture_x11(GetParam());
        width_ = DisplayWidth(display_, DefaultScreen(display_));
        height_ = DisplayHeight(display_, DefaultScreen(display_));
    }

    // Drawn straight onto the root window, near the bottom right corner where no other test
    // puts a window.
    void fill(int x, int y, int w, int h, Rgb colour) {
        Window root = DefaultRootWindow(display_);
        GC gc = XCreateGC(display_, root, 0, nullptr);
        XSetSubwindowMode(display_, gc, IncludeInferiors);
        XSetForeground(display_, gc, colour.pixel());
        XFillRectangle(display_, root, gc, x, y, w, h);
        XFreeGC(display_, gc);
        XSync(display_, False);
    }

    static void expect_pixel(const FrameView& frame, int x, int y, Rgb colour) {
        const std::uint8_t* p = frame.data + static_cast<std::ptrdiff_t>(y) * frame.stride + x * 4;
        EXPECT_EQ(p[0], colour.b) << "blue at " << x << "," << y;
        EXPECT_EQ(p[1], colour.g) << "green at " << x << "," << y;
        EXPECT_EQ(p[2], colour.r) << "red at " << x << "," << y;
    }

    static inline Display* display_ = nullptr;
    std::unique_ptr<ScreenCapture> capture_;
    int width_ = 0;
    int height_ = 0;
};

TEST_P(ScreenCaptureX11Test, ListsTheWholeScreenThenThePrimaryMonitor) {
    std::vector<Monitor> monitors = capture_->monitors();
    ASSERT_GE(monitors.size(), 2u);
    EXPECT_EQ(monitors[0], (Monitor{0, 0, width_, height_}));

    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &count);
    if (count <= 1) {
        // One monitor (or none) covers the whole screen, as on a 1366x768 virtual display.
        EXPECT_EQ(monitors[1], monitors[0]);
    } else {
        for (int i = 0; i < count; ++i) {
            if (info[i].primary) {
                EXPECT_EQ(monitors[1],
                          (Monitor{info[i].x, info[i].y, info[i].width, info[i].height}));
            }
        }
    }
    if (info != nullptr) XRRFreeMonitors(info);
}

TEST_P(ScreenCaptureX11Test, GrabsWhatIsOnScreenAsBlueGreenRedUnused) {
    const Rgb first{0x12, 0x80, 0xF3};
    const Rgb second{0xE5, 0x3A, 0x07};
    const int x = width_ - 120, y = height_ - 90;
    fill(x, y, 40, 30, first);
    fill(x + 40, y, 40, 30, second);

    FrameView whole = capture_->grab({0, 0, width_, height_});
    EXPECT_EQ(whole.width, width_);
    EXPECT_EQ(whole.height, height_);
    EXPECT_GE(whole.stride, width_ * 4);
    expect_pixel(whole, x, y, first);
    expect_pixel(whole, x + 39, y + 29, first);
    expect_pixel(whole, x + 40, y, second);

    // A rectangle off the origin: its own top left is the screen's (left, top).
    const Monitor part{x - 10, y - 5, 100, 40};
    FrameView frame = capture_->grab(part);
    EXPECT_EQ(frame.width, 100);
    EXPECT_EQ(frame.height, 40);
    expect_pixel(frame, 10, 5, first);
    expect_pixel(frame, 50, 34, second);

    // The next grab of the same size shows what changed meanwhile.
    fill(x, y, 40, 30, second);
    frame = capture_->grab(part);
    expect_pixel(frame, 10, 5, second);
}

TEST_P(ScreenCaptureX11Test, SkipsReadingAStillScreenUntilSomethingIsDrawn) {
    const int x = width_ - 120, y = height_ - 90;
    const Monitor part{x - 10, y - 5, 100, 40};
    const Rgb grey{0x40, 0x40, 0x40}, orange{0xF0, 0x90, 0x10}, teal{0x10, 0x90, 0x90};
    fill(x, y, 80, 30, grey);
    FrameView first = capture_->grab(part);
    EXPECT_FALSE(first.unchanged);
    expect_pixel(first, 10, 5, grey);

    FrameView still = capture_->grab(part);
    EXPECT_TRUE(still.unchanged);
    EXPECT_EQ(still.data, first.data);
    EXPECT_EQ(still.stride, first.stride);
    expect_pixel(still, 10, 5, grey);

    // Drawing into a window above the root is reported like drawing on the root itself.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = orange.pixel();
    Window window =
        XCreateWindow(display_, DefaultRootWindow(display_), x, y, 20, 20, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window);
    XSync(display_, False);
    FrameView mapped = capture_->grab(part);
    EXPECT_FALSE(mapped.unchanged);
    expect_pixel(mapped, 10, 5, orange);
    EXPECT_TRUE(capture_->grab(part).unchanged);

    GC gc = XCreateGC(display_, window, 0, nullptr);
    XSetForeground(display_, gc, teal.pixel());
    XFillRectangle(display_, window, gc, 0, 0, 20, 20);
    XFreeGC(display_, gc);
    XSync(display_, False);
    FrameView drawn = capture_->grab(part);
    EXPECT_FALSE(drawn.unchanged);
    expect_pixel(drawn, 10, 5, teal);

    // Another rectangle is always read.
    EXPECT_FALSE(capture_->grab({x - 10, y - 5, 100, 41}).unchanged);
    XDestroyWindow(display_, window);
    XSync(display_, False);
}

TEST(ScreenCaptureX11StillScreen, ReadsTheScreenAgainAfterTwoSecondsEvenWhenNothingWasDrawn) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    auto capture = make_screen_capture();
    const Monitor part{0, 0, 32, 32};
    capture->grab(part);
    EXPECT_TRUE(capture->grab(part).unchanged);
    usleep(2'100'000);
    EXPECT_FALSE(capture->grab(part).unchanged);
    EXPECT_TRUE(capture->grab(part).unchanged);
}

// Sizes of the shared-memory segments that this process created and that still exist.
std::vector<long> own_segments() {
    std::vector<long> sizes;
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long key, id, perms, size, creator;
        if (fields >> key >> id >> perms >> size >> creator && creator == getpid()) {
            sizes.push_back(size);
        }
    }
    return sizes;
}

TEST(ScreenCaptureX11SharedMemory, ReusesOneSegmentPerSizeAndFreesIt) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    ASSERT_TRUE(own_segments().empty());
    auto capture = make_screen_capture();
    FrameView first = capture->grab({0, 0, 64, 32});
    const std::uint8_t* data = first.data;
    EXPECT_EQ(own_segments(), std::vector<long>{first.stride * 32L});
    EXPECT_EQ(capture->grab({8, 8, 64, 32}).data, data);
    FrameView bigger = capture->grab({0, 0, 128, 32});
    EXPECT_EQ(own_segments(), std::vector<long>{bigger.stride * 32L});
    capture.reset();
    EXPECT_TRUE(own_segments().empty());
}

TEST_P(ScreenCaptureX11Test, GrabOutsideTheScreenFailsAndTheNextOneWorks) {
    EXPECT_THROW(capture_->grab({width_ - 10, 0, 20, 20}), Error);
    EXPECT_THROW(capture_->grab({0, 0, 0, 10}), Error);
    FrameView frame = capture_->grab({0, 0, 16, 16});
    EXPECT_EQ(frame.width, 16);
}

INSTANTIATE_TEST_SUITE_P(Paths, ScreenCaptureX11Test, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "SharedMemory" : "Protocol");
                         });

TEST(ScreenCaptureX11NoDisplay, FailsWithAClearText) {
    test::expect_cannot_open_display([] { make_screen_capture(); });
}

}  // namespace
}  // namespace vvd
