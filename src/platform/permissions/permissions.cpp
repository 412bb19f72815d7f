#include "platform/permissions/permissions.h"

#include "core/error.h"

namespace vvd::mac_support {
namespace {

constexpr const char* CORE_GRAPHICS =
    "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";
constexpr const char* APPLICATION_SERVICES =
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";

// CoreGraphics answers with C bool, ApplicationServices with an unsigned char Boolean.
bool call_bool(void* function) {
    return reinterpret_cast<bool (*)()>(function)();
}
bool call_boolean(void* function) {
    return reinterpret_cast<unsigned char (*)()>(function)() != 0;
}

}  // namespace

PermissionFlags permissions(Os os, FrameworkLoader& loader, bool request) {
    if (os != Os::mac) return {};
    void* graphics = loader.open(CORE_GRAPHICS);
    void* services = loader.open(APPLICATION_SERVICES);
    PermissionFlags flags;
    flags.screen = call_bool(loader.symbol(graphics, "CGPreflightScreenCaptureAccess"));
    if (request && !flags.screen) {
        flags.screen = call_bool(loader.symbol(graphics, "CGRequestScreenCaptureAccess"));
    }
    flags.accessibility = call_boolean(loader.symbol(services, "AXIsProcessTrusted"));
    return flags;
}

std::string permission_error(Os os, FrameworkLoader& loader) {
    PermissionFlags flags = permissions(os, loader, false);
    std::string missing;
    if (!flags.screen) missing = "Screen Recording";
    if (!flags.accessibility) missing += missing.empty() ? "Accessibility" : ", Accessibility";
    if (missing.empty()) return "";
    return "Mac permission required: " + missing +
           ". Open System Settings > Privacy & Security, enable this app (or " + LAUNCHER_NAME +
           " for the source launcher), then quit and reopen Vivavivodo.";
}

PermissionFlags permissions(bool request) {
    if (current_os() != Os::mac) return {};
    auto loader = make_framework_loader();
    return permissions(current_os(), *loader, request);
}

std::string permission_error() {
    if (current_os() != Os::mac) return "";
    auto loader = make_framework_loader();
    return permission_error(current_os(), *loader);
}

}  // namespace vvd::mac_support
