#include "platform/display_threads/display_threads.h"

namespace vvd {

void enable_display_threads() {}

}  // namespace vvd
