#include "platform/display_threads/display_threads.h"

#include <X11/Xlib.h>

namespace vvd {

void enable_display_threads() {
    // The session worker's screen grab and input injection call Xlib on its threads while the
    // toolkit calls it on the UI thread.
    XInitThreads();
}

}  // namespace vvd
