#include "platform/permissions/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace vvd::mac_support {
namespace {

bool screen_granted = true;
bool screen_after_request = true;
bool accessibility_granted = true;
int requests = 0;
bool preflight() {
    return screen_granted;
}
bool request_access() {
    ++requests;
    return screen_after_request;
}
unsigned char trusted() {
    return accessibility_granted ? 1 : 0;
}

// Hands out the functions above by name and records every framework and symbol asked for.
class FakeLoader : public FrameworkLoader {
  public:
    std::vector<std::string> opened;
    std::vector<std::string> looked_up;
    std::string missing_symbol;

    void* open(const std::string& path) override {
        opened.push_back(path);
        return &opened;
    }
    void* symbol(void*, const std::string& name) override {
        looked_up.push_back(name);
        if (name == missing_symbol) throw Error("symbol not found: " + name);
        static const std::map<std::string, void*> table = {
            {"CGPreflightScreenCaptureAccess", reinterpret_cast<void*>(&preflight)},
            {"CGRequestScreenCaptureAccess", reinterpret_cast<void*>(&request_access)},
            {"AXIsProcessTrusted", reinterpret_cast<void*>(&trusted)},
        };
        return table.at(name);
    }
};

class PermissionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        screen_granted = screen_after_request = accessibility_granted = true;
        requests = 0;
    }
    FakeLoader loader;
};

TEST_F(PermissionsTest, OtherSystemsGrantBothWithoutLoadingAnything) {
    for (Os os : {Os::windows, Os::other}) {
        screen_granted = accessibility_granted = false;
        EXPECT_EQ(permission_error(os, loader), "");
        PermissionFlags flags = permissions(os, loader, true);
        EXPECT_TRUE(flags.screen && flags.accessibility);
    }
    EXPECT_TRUE(loader.opened.empty());
}

TEST_F(PermissionsTest, MessageNamesMissingConsentsInOrder) {
    struct Case {
        bool screen, accessibility;
        std::string expected;
    };
    const std::string tail = ". Open System Settings > Privacy & Security, enable this app (or " +
                             std::string(LAUNCHER_NAME) +
                             " for the source launcher), then quit and reopen Vivavivodo.";
    const Case cases[] = {
        {true, true, ""},
        {false, false, "Mac permission required: Screen Recording, Accessibility" + tail},
        {true, false, "Mac permission required: Accessibility" + tail},
        {false, true, "Mac permission required: Screen Recording" + tail},
    };
    for (const auto& c : cases) {
        screen_granted = c.screen;
        accessibility_granted = c.accessibility;
        EXPECT_EQ(permission_error(Os::mac, loader), c.expected);
    }
    EXPECT_EQ(requests, 0) << "the message never prompts";
    EXPECT_EQ(loader.opened.front(),
              "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics");
}

TEST_F(PermissionsTest, RequestPromptsOnlyWhenScreenRecordingIsMissing) {
    permissions(Os::mac, loader, true);
    EXPECT_EQ(requests, 0);
    screen_granted = false;
    EXPECT_TRUE(permissions(Os::mac, loader, true).screen);
    EXPECT_EQ(requests, 1);
    permissions(Os::mac, loader, true);
    EXPECT_EQ(requests, 2) << "nothing is remembered between calls";
}

// The calls the program makes: off macOS they answer without the system's loader.
TEST_F(PermissionsTest, ThisSystemAnswersWithoutAFramework) {
    if (current_os() == Os::mac) GTEST_SKIP() << "macOS asks its frameworks";
    EXPECT_EQ(permission_error(), "");
    PermissionFlags flags = permissions(true);
    EXPECT_TRUE(flags.screen && flags.accessibility);
}

TEST_F(PermissionsTest, MissingFunctionFailsWithThePlatformText) {
    loader.missing_symbol = "AXIsProcessTrusted";
    EXPECT_THROW(permission_error(Os::mac, loader), Error);
}

}  // namespace
}  // namespace vvd::mac_support
