#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vvd {

// One-shot timers on the UI thread. Callbacks run on the UI thread; a cancelled timer never fires.
class Scheduler {
  public:
    using Handle = std::uint64_t;
    virtual ~Scheduler() = default;
    virtual Handle after(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
    virtual void cancel(Handle handle) = 0;
};

}  // namespace vvd
