#pragma once

#include <memory>

namespace vvd {

// Keeps the computer from sleeping while it exists. Created and destroyed on the session
// worker's thread: the Windows request belongs to the thread that made it.
class KeepAwake {
  public:
    virtual ~KeepAwake() = default;
};

// Throws when the computer cannot be kept awake (for example a missing helper tool).
std::unique_ptr<KeepAwake> make_keep_awake();

}  // namespace vvd
