#pragma once

#include <X11/Xlib.h>

#include <string>
#include <string_view>

namespace vvd::x11 {

// Turns X protocol errors of one display into exceptions for the function that made the
// requests: create one at the top of that function, call check() after the requests.
// Xlib's error handler is process-wide, so only one thread of the process may use Xlib
// (the session worker; the window toolkit talks to the server through its own library).
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits until the server has handled every request so far; throws vvd::Error with
    // `what` and X's own text when one of them failed since the last check.
    void check(std::string_view what);

  private:
    static int handle(Display* display, XErrorEvent* event);

    Display* display_;
    ErrorTrap* outer_;
    int (*previous_)(Display*, XErrorEvent*);
    int error_code_ = 0;
};

}  // namespace vvd::x11
