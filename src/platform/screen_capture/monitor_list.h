#pragma once

#include <vector>

#include "platform/screen_capture/monitor.h"

namespace vvd {

struct FoundMonitor {
    Monitor rect;
    bool primary = false;
};

// The facility's monitor list from what the platform reports: entry 0 the whole virtual
// screen, entry 1 the primary monitor (the first one when none is marked, the whole screen
// when none is reported), then the others in the platform's order.
std::vector<Monitor> monitor_list(const Monitor& whole, const std::vector<FoundMonitor>& found);

}  // namespace vvd
