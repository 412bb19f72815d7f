#include "platform/screen_capture/screen_capture_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <optional>

#include "core/error.h"
#include "platform/input/x11_error_trap.h"
#include "platform/screen_capture/monitor_list.h"

namespace vvd {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Damage reports cover what the server draws; a driver that writes the screen behind its back
// would go unseen, so even a screen reported still is read again this often.
constexpr std::chrono::seconds RECHECK_STILL_SCREEN{2};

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
        if (XDamageQueryExtension(d, &damage_event_base_, &error_base) &&
            XDamageQueryVersion(d, &major, &minor)) {
            // One event each time the damaged area goes from empty to not empty: nothing is
            // sent for a still screen, and little for a busy one.
            damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
        }
    }

    ~X11ScreenCapture() override {
        if (damage_ != 0) XDamageDestroy(display_.get(), damage_);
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
        const auto now = std::chrono::steady_clock::now();
        if (damage_ != 0) collect_damage();
        if (damage_ != 0 && !drawn_ && kept_ == monitor && now - kept_at_ < RECHECK_STILL_SCREEN) {
            FrameView still = view_of(kept_image_);
            still.unchanged = true;
            return still;
        }
        kept_.reset();
        x11::ErrorTrap trap(display_.get());
        if (damage_ != 0) {
            // Emptied before reading, so whatever is drawn from here on is reported next time.
            emptied_at_ = NextRequest(display_.get());
            XDamageSubtract(display_.get(), damage_, 0, 0);
            drawn_ = false;
        }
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
        kept_ = monitor;
        kept_at_ = now;
        kept_image_ = image;
        return view_of(image);
    }

  private:
    static FrameView view_of(const XImage* image) {
        return {reinterpret_cast<const std::uint8_t*>(image->data), image->width, image->height,
                image->bytes_per_line};
    }

    // Reads the events that have arrived without waiting for more; the capture's connection
    // asks for damage events only.
    void collect_damage() {
        Display* d = display_.get();
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            // An event carries the serial of this connection's last request that the server had
            // handled: below the emptying request it reports drawing this grab has already read.
            if (event.type == damage_event_base_ + XDamageNotify &&
                event.xany.serial >= emptied_at_) {
                drawn_ = true;
            }
        }
    }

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
        kept_.reset();
        XShmDetach(display_.get(), &segment_);
        XSync(display_.get(), False);
        shared_image_->data = nullptr;
        XDestroyImage(shared_image_);
        shmdt(segment_.shmaddr);
        shared_image_ = nullptr;
    }

    void drop_image() {
        if (image_ != nullptr && image_ == kept_image_) kept_.reset();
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

    Damage damage_ = 0;  // 0 without the extension: every grab reads the screen
    int damage_event_base_ = 0;
    bool drawn_ = true;             // a damage event arrived since the last read
    unsigned long emptied_at_ = 0;  // serial of the request that last emptied the damage
    // The rectangle whose pixels `kept_image_` holds, from a grab that succeeded.
    std::optional<Monitor> kept_;
    std::chrono::steady_clock::time_point kept_at_;
    XImage* kept_image_ = nullptr;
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
