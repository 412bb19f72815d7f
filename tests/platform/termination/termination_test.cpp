#include "platform/termination/termination.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "core/error.h"

namespace vvd {
namespace {

bool readable(int descriptor, int timeout_ms) {
    pollfd entry{descriptor, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN) != 0;
}

std::atomic<int> earlier_handler_calls{0};
void earlier_handler(int) {
    ++earlier_handler_calls;
}

// A log-out's SIGTERM must reach the UI loop as something to read, not end the process there.
TEST(TerminationTest, RequestBecomesReadableAndIsTakenOnce) {
    auto watch = watch_termination();
    EXPECT_FALSE(watch->take());
    EXPECT_FALSE(readable(watch->descriptor(), 0));
    // Delivered to this thread before raise returns.
    ASSERT_EQ(std::raise(SIGTERM), 0);
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_TRUE(readable(watch->descriptor(), 0));
    EXPECT_TRUE(watch->take());
    EXPECT_FALSE(readable(watch->descriptor(), 0));
    EXPECT_FALSE(watch->take());
}

TEST(TerminationTest, OneWatchAtATimeAndTheEarlierHandlerReturnsAfterIt) {
    struct sigaction mine = {};
    mine.sa_handler = earlier_handler;
    sigemptyset(&mine.sa_mask);
    struct sigaction before = {};
    ASSERT_EQ(::sigaction(SIGTERM, &mine, &before), 0);
    {
        auto watch = watch_termination();
        EXPECT_THROW(watch_termination(), Error);
        ASSERT_EQ(std::raise(SIGTERM), 0);
        EXPECT_EQ(earlier_handler_calls.load(), 0);
        EXPECT_TRUE(watch->take());
    }
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_EQ(earlier_handler_calls.load(), 1);
    EXPECT_NO_THROW(watch_termination());
    ::sigaction(SIGTERM, &before, nullptr);
}

}  // namespace
}  // namespace vvd
