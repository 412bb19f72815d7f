#include <pthread.h>

#include <string>

#include "core/thread_name.h"

namespace vvd {

void name_this_thread(std::string_view name) {
    // Linux refuses names longer than 15 bytes outright, so cut rather than lose the name, and
    // never inside a character: the tools that show the name would print a broken one.
    std::size_t size = name.size() < 15 ? name.size() : 15;
    if (size < name.size()) {
        while (size > 0 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
    }
    std::string text(name.substr(0, size));
#if defined(__APPLE__)
    pthread_setname_np(text.c_str());
#else
    pthread_setname_np(pthread_self(), text.c_str());
#endif
}

}  // namespace vvd
