/*
 * Turns the compile target into an Os value, and an Os value into a platform name; for Os::other
 * the name comes from the build, not the argument.
 */
#include "core/os.h"

namespace vvd {

Os current_os() {
#if defined(_WIN32)
    return Os::windows;
#elif defined(__APPLE__)
    return Os::mac;
#else
    return Os::other;
#endif
}

std::string_view platform_word(Os os) {
    switch (os) {
        case Os::windows:
            return "win32";
        case Os::mac:
            return "darwin";
        case Os::other:
            break;
    }
#if defined(__linux__)
    return "linux";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "unknown";
#endif
}

}  // namespace vvd
