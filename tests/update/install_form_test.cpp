#include "update/install_form.h"

#include <gtest/gtest.h>

#include "build_config.h"

namespace vvd::updater {
namespace {

// The form decides whether the update loop runs at all: a Windows build that reported none would
// never update itself.
TEST(InstallForm, EachBuildReportsItsOwn) {
#if defined(_WIN32)
    EXPECT_EQ(platform_name(), std::optional<std::string>(FORM_WINDOWS));
#else
    if (std::string_view(build::TEST_INSTALL_FORM).empty()) {
        EXPECT_EQ(platform_name(), std::nullopt);
    } else {
        EXPECT_EQ(platform_name(), std::optional<std::string>(build::TEST_INSTALL_FORM));
    }
#endif
}

}  // namespace
}  // namespace vvd::updater
