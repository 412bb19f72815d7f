#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/keep_awake/keep_awake.h"

namespace vvd {
namespace {

// A call without ES_CONTINUOUS leaves a continuous request as it is and returns it.
EXECUTION_STATE current_state() {
    return SetThreadExecutionState(0);
}

// The session worker asks for the system on its own thread and withdraws it there.
TEST(KeepAwakeOnWindows, RequiresTheSystemWhileItLivesOnItsThread) {
    EXECUTION_STATE during = 0, after = 0;
    std::thread worker([&] {
        {
            auto keep_awake = make_keep_awake();
            during = current_state();
        }
        after = current_state();
    });
    worker.join();
    EXPECT_EQ(during, static_cast<EXECUTION_STATE>(ES_CONTINUOUS | ES_SYSTEM_REQUIRED));
    EXPECT_EQ(during, 0x80000001u);
    EXPECT_EQ(after, static_cast<EXECUTION_STATE>(ES_CONTINUOUS));
}

}  // namespace
}  // namespace vvd
