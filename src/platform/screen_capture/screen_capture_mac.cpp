#include <CoreGraphics/CoreGraphics.h>

#include <vector>

#include "core/error.h"
#include "platform/screen_capture/monitor_list.h"
#include "platform/screen_capture/screen_capture.h"

namespace vvd {
namespace {

Monitor to_monitor(CGRect r) {
    return {static_cast<int>(r.origin.x), static_cast<int>(r.origin.y),
            static_cast<int>(r.size.width), static_cast<int>(r.size.height)};
}

// Monitors are in points (the coordinates of pointer events); a grab has the display's own
// pixel size, twice as large on Retina displays. Without the Screen Recording consent the
// system gives the desktop without windows; the session checks the consent first.
// Session worker only.
class MacScreenCapture : public ScreenCapture {
  public:
    std::vector<Monitor> monitors() override {
        CGDirectDisplayID ids[32];
        uint32_t count = 0;
        if (CGGetActiveDisplayList(32, ids, &count) != kCGErrorSuccess) {
            throw Error("Cannot list the displays");
        }
        const CGDirectDisplayID main = CGMainDisplayID();
        CGRect whole = CGRectNull;
        std::vector<FoundMonitor> found;
        for (uint32_t i = 0; i < count; ++i) {
            CGRect bounds = CGDisplayBounds(ids[i]);
            whole = CGRectUnion(whole, bounds);
            found.push_back({to_monitor(bounds), ids[i] == main});
        }
        if (count == 0) return {};
        return monitor_list(to_monitor(whole), found);
    }

    FrameView grab(const Monitor& monitor) override {
        if (monitor.width <= 0 || monitor.height <= 0) throw Error("Cannot grab an empty monitor");
        const CGRect rect = CGRectMake(monitor.left, monitor.top, monitor.width, monitor.height);
        CGDirectDisplayID display = 0;
        uint32_t count = 0;
        if (CGGetDisplaysWithPoint(rect.origin, 1, &display, &count) != kCGErrorSuccess ||
            count == 0) {
            throw Error("Cannot find the display to grab");
        }
        const CGRect bounds = CGDisplayBounds(display);
        CGImageRef image = CGDisplayCreateImageForRect(
            display, CGRectOffset(rect, -bounds.origin.x, -bounds.origin.y));
        if (image == nullptr) throw Error("Cannot grab the screen");

        // Drawn into our own buffer: little-endian 32-bit pixels with the first byte unused
        // are blue, green, red, unused in memory, whatever the display's own format.
        const int width = static_cast<int>(CGImageGetWidth(image));
        const int height = static_cast<int>(CGImageGetHeight(image));
        const int stride = width * 4;
        pixels_.resize(static_cast<std::size_t>(stride) * height);
        CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
        CGContextRef context =
            CGBitmapContextCreate(pixels_.data(), width, height, 8, stride, space,
                                  kCGBitmapByteOrder32Little | kCGImageAlphaNoneSkipFirst);
        CGColorSpaceRelease(space);
        if (context == nullptr) {
            CGImageRelease(image);
            throw Error("Cannot grab the screen");
        }
        CGContextDrawImage(context, CGRectMake(0, 0, width, height), image);
        CGContextRelease(context);
        CGImageRelease(image);
        return {pixels_.data(), width, height, stride};
    }

  private:
    std::vector<std::uint8_t> pixels_;
};

}  // namespace

std::unique_ptr<ScreenCapture> make_screen_capture() {
    return std::make_unique<MacScreenCapture>();
}

}  // namespace vvd
