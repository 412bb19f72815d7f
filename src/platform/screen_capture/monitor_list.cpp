/*
 * Arranges the reported monitors in a fixed order, so that callers can pick them by index.
 */
#include "platform/screen_capture/monitor_list.h"

#include <algorithm>

namespace vvd {

std::vector<Monitor> monitor_list(const Monitor& whole, const std::vector<FoundMonitor>& found) {
    std::vector<Monitor> list{whole};
    if (found.empty()) {
        list.push_back(whole);
        return list;
    }
    auto primary =
        std::find_if(found.begin(), found.end(), [](const FoundMonitor& m) { return m.primary; });
    if (primary == found.end()) primary = found.begin();
    list.push_back(primary->rect);
    for (auto it = found.begin(); it != found.end(); ++it) {
        // Compared by position, so a monitor with the same rectangle as the primary keeps its
        // entry. A, B (primary), C gives whole, B, A, C.
        if (it != primary) list.push_back(it->rect);
    }
    return list;
}

}  // namespace vvd
