#include "platform/screen_capture/screen_capture_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "core/error.h"
#include "platform/input/x11_error_trap.h"
#include "platform/screen_capture/monitor_list.h"

namespace vvd {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Session worker only.
class X11ScreenCapture : public ScreenCapture {
  public:
    X11ScreenCapture(std::unique_ptr<Display, DisplayCloser> display, bool shared_memory)
        : display_(std::move(display)), root_(DefaultRootWindow(display_.get())) {
        Display* d = display_.get();
        shared_memory_ = shared_memory && XShmQueryExtension(d);
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        monitors_known_ = XRRQueryExtension(d, &event_base, &error_base) &&
                          XRRQueryVersion(d, &major, &minor) &&
                          (major > 1 || (major == 1 && minor >= 5));
    }

    ~X11ScreenCapture() override {
        drop_shared_image();
        drop_image();
    }

    std::vector<Monitor> monitors() override {
        x11::ErrorTrap trap(display_.get());
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        // The root's current size: the connection's own figures miss later resizes.
        if (!XGetGeometry(display_.get(), root_, &root, &x, &y, &width, &height, &border, &depth)) {
            trap.check("Cannot read the screen size");
            throw Error("Cannot read the screen size");
        }
        const Monitor whole{0, 0, static_cast<int>(width), static_cast<int>(height)};

        int count = 0;
        XRRMonitorInfo* info =
            monitors_known_ ? XRRGetMonitors(display_.get(), root_, True, &count) : nullptr;
        trap.check("Cannot list the monitors");
        std::vector<FoundMonitor> found;
        for (int i = 0; i < count; ++i) {
            found.push_back(
                {{info[i].x, info[i].y, info[i].width, info[i].height}, info[i].primary != 0});
        }
        if (info != nullptr) XRRFreeMonitors(info);
        return monitor_list(whole, found);
    }

    FrameView grab(const Monitor& monitor) override {
        if (monitor.width <= 0 || monitor.height <= 0) throw Error("Cannot grab an empty monitor");
        x11::ErrorTrap trap(display_.get());
        XImage* image = nullptr;
        if (shared_memory_ && prepare_shared_image(monitor.width, monitor.height)) {
            XShmGetImage(display_.get(), root_, shared_image_, monitor.left, monitor.top,
                         AllPlanes);
            trap.check("Cannot grab the screen");
            image = shared_image_;
        } else {
            drop_image();
            image_ = XGetImage(display_.get(), root_, monitor.left, monitor.top, monitor.width,
                               monitor.height, AllPlanes, ZPixmap);
            trap.check("Cannot grab the screen");
            if (image_ == nullptr) throw Error("Cannot grab the screen");
            image = image_;
        }
        // Little-endian 32-bit pixels with red in bits 16..23 are blue, green, red, unused in
        // memory: the layout the frame encoder takes as it is.
        if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst ||
            image->red_mask != 0xFF0000 || image->green_mask != 0xFF00 ||
            image->blue_mask != 0xFF) {
            throw Error("Unsupported screen format: only 24-bit colour screens can be streamed");
        }
        return {reinterpret_cast<const std::uint8_t*>(image->data), image->width, image->height,
                image->bytes_per_line};
    }

  private:
    // Reuses the segment while the size stays; false (and shared memory off for good) when
    // the server cannot share memory with this process.
    bool prepare_shared_image(int width, int height) {
        if (shared_image_ != nullptr && shared_image_->width == width &&
            shared_image_->height == height) {
            return true;
        }
        drop_shared_image();
        Display* d = display_.get();
        const int screen = DefaultScreen(d);
        XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen),
                                        ZPixmap, nullptr, &segment_, width, height);
        if (image == nullptr) return give_up_shared_memory();
        segment_.shmid =
            shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height,
                   IPC_CREAT | 0600);
        if (segment_.shmid < 0) {
            XDestroyImage(image);
            return give_up_shared_memory();
        }
        segment_.shmaddr = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
        // Marked for removal at once: it then goes away with the last detach, also on a crash.
        shmctl(segment_.shmid, IPC_RMID, nullptr);
        if (segment_.shmaddr == reinterpret_cast<char*>(-1)) {
            XDestroyImage(image);
            return give_up_shared_memory();
        }
        image->data = segment_.shmaddr;
        segment_.readOnly = False;
        bool attached = false;
        {
            x11::ErrorTrap trap(d);
            attached = XShmAttach(d, &segment_);
            try {
                trap.check("Cannot share memory with the display");
            } catch (const Error&) {
                attached = false;
            }
        }
        if (!attached) {
            image->data = nullptr;
            XDestroyImage(image);
            shmdt(segment_.shmaddr);
            return give_up_shared_memory();
        }
        shared_image_ = image;
        return true;
    }

    bool give_up_shared_memory() {
        shared_memory_ = false;
        return false;
    }

    void drop_shared_image() {
        if (shared_image_ == nullptr) return;
        XShmDetach(display_.get(), &segment_);
        XSync(display_.get(), False);
        shared_image_->data = nullptr;
        XDestroyImage(shared_image_);
        shmdt(segment_.shmaddr);
        shared_image_ = nullptr;
    }

    void drop_image() {
        if (image_ != nullptr) XDestroyImage(image_);
        image_ = nullptr;
    }

    std::unique_ptr<Display, DisplayCloser> display_;
    Window root_;
    bool shared_memory_ = false;
    bool monitors_known_ = false;
    XShmSegmentInfo segment_{};
    XImage* shared_image_ = nullptr;
    XImage* image_ = nullptr;  // the last grab without shared memory
};

}  // namespace

std::unique_ptr<ScreenCapture> make_screen_capture_x11(bool shared_memory) {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) throw Error("Cannot open display");
    return std::make_unique<X11ScreenCapture>(std::move(display), shared_memory);
}

std::unique_ptr<ScreenCapture> make_screen_capture() {
    return make_screen_capture_x11(true);
}

}  // namespace vvd
