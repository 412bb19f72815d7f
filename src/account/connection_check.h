#pragma once

#include <mutex>
#include <string>

#include "account/api.h"

namespace vvd {

// Opened the way a web address is opened, it shows the Accessibility list of macOS's Privacy &
// Security settings.
inline constexpr const char* ACCESSIBILITY_SETTINGS_URL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

inline constexpr const char* CHECKING_CONNECTION = "Checking HTTPS and account registration…";

// The registration state and the unattended option as the connection check sees them. Written by
// the controller on the UI thread whenever either changes; read from the check's background thread.
class RegistrationSnapshot {
  public:
    struct State {
        bool registered = false;
        bool unattended = false;
    };

    void set(State state) {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    State get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

  private:
    mutable std::mutex mutex_;
    State state_;
};

// Asks the service's health endpoint and returns the status text for the user: what to do next
// when the service is healthy, else "Server connection failed: " and the reason. Never throws.
// Blocks on the network: background threads only. The snapshot is read once the answer is in.
std::string check(const ServiceApi& api, const RegistrationSnapshot& snapshot);

}  // namespace vvd
