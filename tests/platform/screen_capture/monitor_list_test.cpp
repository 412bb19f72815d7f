#include "platform/screen_capture/monitor_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vvd {
namespace {

using ::testing::ElementsAre;

constexpr Monitor WHOLE{0, 0, 3286, 1080};
constexpr Monitor LEFT{0, 0, 1366, 768};
constexpr Monitor RIGHT{1366, 0, 1920, 1080};
constexpr Monitor THIRD{0, 768, 1366, 312};

TEST(MonitorList, WholeScreenThenPrimaryThenTheOthers) {
    EXPECT_THAT(monitor_list(WHOLE, {{LEFT, false}, {RIGHT, true}, {THIRD, false}}),
                ElementsAre(WHOLE, RIGHT, LEFT, THIRD));
}

TEST(MonitorList, FirstMonitorWhenNoneIsPrimary) {
    EXPECT_THAT(monitor_list(WHOLE, {{RIGHT, false}, {LEFT, false}}),
                ElementsAre(WHOLE, RIGHT, LEFT));
}

TEST(MonitorList, WholeScreenStandsInWhenNoMonitorIsReported) {
    EXPECT_THAT(monitor_list(LEFT, {}), ElementsAre(LEFT, LEFT));
}

}  // namespace
}  // namespace vvd
