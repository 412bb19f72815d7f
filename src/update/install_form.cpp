#include "update/install_form.h"

#include <string_view>

#include "build_config.h"
#include "core/os.h"

namespace vvd::updater {

std::optional<std::string> platform_name() {
#if defined(_WIN32)
    // Every Windows build is the one packaged executable.
    return std::string(FORM_WINDOWS);
#elif defined(__APPLE__) && defined(VVD_MODULE_FILES)
    return std::string(FORM_MAC_SOURCE);
#else
    // Test builds of the module-file form on Linux stand in for the macOS source install.
    if (std::string_view(build::TEST_INSTALL_FORM) == FORM_MAC_SOURCE) {
        return std::string(FORM_MAC_SOURCE);
    }
    return std::nullopt;
#endif
}

}  // namespace vvd::updater
