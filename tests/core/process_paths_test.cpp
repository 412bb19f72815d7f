#include "core/process_paths.h"

#include <gtest/gtest.h>

namespace vvd {
namespace {

TEST(DataDirectory, FollowsTheSystem) {
    struct Case {
        Os os;
        std::optional<std::string> appdata;
        std::string expected;
    };
    const Case cases[] = {
        {Os::windows, "/roaming", "/roaming/Direvevuvu2"},
        {Os::windows, std::nullopt, "/home/u/Direvevuvu2"},
        {Os::mac, "/roaming", "/home/u/Library/Application Support/Direvevuvu2"},
        {Os::other, std::nullopt, "/home/u/Library/Application Support/Direvevuvu2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(data_directory(c.os, c.appdata, "/home/u").generic_string(), c.expected);
    }
}

}  // namespace
}  // namespace vvd
