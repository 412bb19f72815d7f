#include "app/instance_lock.h"

#include <gtest/gtest.h>

#include "support/test_paths.h"

namespace vvd {
namespace {

// flock belongs to the open file, so a second lock in the same process meets the first.
TEST(InstanceLock, SecondCopyIsRefusedUntilTheFirstEnds) {
    auto dir = test::make_temp_dir("lock") / "data";
    {
        InstanceLock first(dir);
        ASSERT_TRUE(first.held());
        InstanceLock second(dir);
        EXPECT_FALSE(second.held());
        EXPECT_TRUE(first.held());
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "host.lock"));
    EXPECT_EQ(std::filesystem::file_size(dir / "host.lock"), 0u);
    InstanceLock next(dir);
    EXPECT_TRUE(next.held());
}

TEST(InstanceLock, FailsWhenTheFileCannotBeOpened) {
    auto dir = test::make_temp_dir("lock");
    std::filesystem::create_directory(dir / "host.lock");
    EXPECT_ANY_THROW(InstanceLock lock(dir));
}

}  // namespace
}  // namespace vvd
