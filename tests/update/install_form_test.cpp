#include "update/install_form.h"

#include <gtest/gtest.h>

#include "build_config.h"

namespace vvd::updater {
namespace {

// The form decides whether the update loop runs at all: a Windows build that reported none would
// never update itself.
TEST(InstallForm, EachBuildReportsItsOwn) {
    struct Case {
        const char* name;
        Os os;
        bool module_files;
        const char* test_form;
        std::optional<InstallForm> form;
    };
    const Case cases[] = {
        {"the packaged Windows program", Os::windows, false, "", InstallForm::windows},
        {"a Windows test build claims nothing else", Os::windows, false, "mac-source",
         InstallForm::windows},
        {"the macOS source install", Os::mac, true, "", InstallForm::mac_source},
        {"a packaged macOS build", Os::mac, false, "", std::nullopt},
        {"Linux", Os::other, false, "", std::nullopt},
        {"the Linux module-file test build", Os::other, true, "mac-source",
         InstallForm::mac_source},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(install_form(c.os, c.module_files, c.test_form), c.form);
    }
#if defined(_WIN32)
    EXPECT_EQ(platform_name(), InstallForm::windows);
#else
    EXPECT_EQ(platform_name(), form_named(build::TEST_INSTALL_FORM));
#endif
}

TEST(InstallForm, NamesAreThoseOfReleasesAndPlans) {
    for (InstallForm form : {InstallForm::windows, InstallForm::mac_source})
        EXPECT_EQ(form_named(form_name(form)), form);
    EXPECT_EQ(form_name(InstallForm::windows), "windows");
    EXPECT_EQ(form_name(InstallForm::mac_source), "mac-source");
    for (const char* other : {"", "Windows", "mac", "mac-source "})
        EXPECT_EQ(form_named(other), std::nullopt) << other;
}

}  // namespace
}  // namespace vvd::updater
