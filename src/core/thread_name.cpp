#include "core/thread_name.h"

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace vvd {

void name_this_thread(std::string_view name) {
    // Linux refuses names longer than 15 characters outright, so cut rather than lose the name.
    std::string text(name.substr(0, 15));
#if defined(_WIN32)
    std::wstring wide(text.begin(), text.end());
    SetThreadDescription(GetCurrentThread(), wide.c_str());
#elif defined(__APPLE__)
    pthread_setname_np(text.c_str());
#else
    pthread_setname_np(pthread_self(), text.c_str());
#endif
}

}  // namespace vvd
