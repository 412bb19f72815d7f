#include "app/command_line.h"

#include <gtest/gtest.h>

namespace vvd {
namespace {

TEST(CommandLine, RecognisesOptionsAnywhereWithTheFollowingValue) {
    CommandLine line =
        parse_command_line({"x", "--smoke-test", "--update-health", "/m", "--apply-update", "/p"});
    EXPECT_TRUE(line.smoke_test);
    EXPECT_EQ(line.health_marker, "/m");
    EXPECT_TRUE(line.apply_update);
    EXPECT_EQ(line.plan_path, "/p");
}

TEST(CommandLine, ApplyUpdateWithoutAPlanHasNoPath) {
    CommandLine line = parse_command_line({"--smoke-test", "--apply-update"});
    EXPECT_TRUE(line.apply_update);
    EXPECT_FALSE(line.plan_path.has_value());
}

TEST(CommandLine, NothingGivenMeansTheNormalHost) {
    CommandLine line = parse_command_line({"--unknown", "value"});
    EXPECT_FALSE(line.apply_update || line.smoke_test || line.health_marker);
}

}  // namespace
}  // namespace vvd
