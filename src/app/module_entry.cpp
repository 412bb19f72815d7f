// The entry the launcher calls when it runs the desktop module file.
#include "app/entry.h"

#if defined(__linux__)
#include <X11/Xlib.h>
#endif

extern "C" __attribute__((visibility("default"))) int vvd_module_main(int argc, char** argv) {
#if defined(__linux__)
    // The session worker's screen grab and input injection use Xlib beside the toolkit.
    XInitThreads();
#endif
    return vvd::run_process(argc, argv);
}
