#pragma once

#include <memory>

namespace vvd {

// The system's request that the process end (SIGTERM: a log-out, a service manager, `kill`),
// made something a UI loop can watch. While the watch exists the request no longer ends the
// process by itself; the owner decides. One watch at a time, made and used on one thread.
class TerminationWatch {
  public:
    virtual ~TerminationWatch() = default;
    // Becomes readable once a request has arrived, until take() takes it.
    virtual int descriptor() const = 0;
    // Takes the requests that arrived; true when there was one.
    virtual bool take() = 0;
};

// Throws when the process cannot watch (a second watch, no descriptors left).
std::unique_ptr<TerminationWatch> watch_termination();

}  // namespace vvd
