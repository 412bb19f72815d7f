#include "platform/input/x11_error_trap.h"

#include "core/error.h"

namespace vvd::x11 {
namespace {

thread_local ErrorTrap* active_trap = nullptr;

}  // namespace

ErrorTrap::ErrorTrap(Display* display)
    : display_(display), outer_(active_trap), previous_(XSetErrorHandler(&ErrorTrap::handle)) {
    active_trap = this;
}

ErrorTrap::~ErrorTrap() {
    // Errors of requests still in flight must reach this trap, not Xlib's default handler,
    // which would end the process.
    XSync(display_, False);
    active_trap = outer_;
    XSetErrorHandler(previous_);
}

int ErrorTrap::handle(Display* display, XErrorEvent* event) {
    ErrorTrap* outermost = nullptr;
    for (ErrorTrap* trap = active_trap; trap != nullptr; trap = trap->outer_) {
        if (trap->display_ == display) {
            if (trap->error_code_ == 0) trap->error_code_ = event->error_code;
            return 0;
        }
        outermost = trap;
    }
    // Another connection's error goes where it went before any trap existed.
    if (outermost != nullptr && outermost->previous_ != nullptr) {
        return outermost->previous_(display, event);
    }
    return 0;
}

void ErrorTrap::check(std::string_view what) {
    XSync(display_, False);
    if (error_code_ == 0) return;
    char text[256] = {};
    XGetErrorText(display_, error_code_, text, sizeof text);
    error_code_ = 0;
    throw Error(std::string(what) + ": " + text);
}

}  // namespace vvd::x11
