#pragma once

#include <memory>
#include <string>

#include "core/os.h"

namespace vvd::mac_support {

// Consents that screen streaming and input injection need on macOS. Nothing is cached.
struct PermissionFlags {
    bool screen = true;
    bool accessibility = true;
};

// Loads system frameworks by absolute path at run time, so this code compiles everywhere.
// Both calls throw with the platform's text when a framework or function is missing.
class FrameworkLoader {
  public:
    virtual ~FrameworkLoader() = default;
    virtual void* open(const std::string& path) = 0;
    virtual void* symbol(void* framework, const std::string& name) = 0;
};

std::unique_ptr<FrameworkLoader> make_framework_loader();

// The executable listed in Privacy & Security when the program runs from its source install.
inline constexpr const char* LAUNCHER_NAME = "vivavivodo-launcher";

// `request` shows the system's Screen Recording prompt when that consent is missing.
PermissionFlags permissions(Os os, FrameworkLoader& loader, bool request = false);
// The message for missing consents, or an empty text. Never requests.
std::string permission_error(Os os, FrameworkLoader& loader);

// The same for this process and system.
PermissionFlags permissions(bool request = false);
std::string permission_error();

}  // namespace vvd::mac_support
