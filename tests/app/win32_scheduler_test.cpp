#include "app/win32_scheduler.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vvd {
namespace {

using namespace std::chrono_literals;

// Runs the thread's messages until `done` holds. The cap only ends a run that went wrong.
bool drive_until(const std::function<bool()>& done, std::chrono::seconds cap = 20s) {
    const auto give_up = std::chrono::steady_clock::now() + cap;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        if (!pump_pending_messages()) return done();
    }
    return true;
}

TEST(Win32Scheduler, RunsTimersInDueOrderWhateverTheArmingOrder) {
    Win32Scheduler scheduler;
    std::vector<std::string> ran;
    const std::pair<int, const char*> timers[] = {{90, "c"}, {10, "a"}, {50, "b"}, {90, "d"}};
    for (const auto& [delay, name] : timers) {
        scheduler.after(std::chrono::milliseconds(delay), [&ran, name] { ran.push_back(name); });
    }
    ASSERT_TRUE(drive_until([&] { return ran.size() == 4; }));
    // Equal due times keep the arming order.
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(Win32Scheduler, CancelledTimerNeverRuns) {
    Win32Scheduler scheduler;
    std::vector<std::string> ran;
    auto early = scheduler.after(10ms, [&] { ran.push_back("cancelled"); });
    scheduler.after(60ms, [&] { ran.push_back("kept"); });
    scheduler.cancel(early);
    // Cancelling twice, or a handle that already ran, changes nothing.
    scheduler.cancel(early);
    ASSERT_TRUE(drive_until([&] { return !ran.empty(); }));
    EXPECT_EQ(ran, (std::vector<std::string>{"kept"}));
}

TEST(Win32Scheduler, TimerCancelledByAnEarlierCallbackNeverRunsEvenWhenDue) {
    Win32Scheduler scheduler;
    std::vector<std::string> ran;
    Scheduler::Handle second = 0;
    // Both are due when the first runs: the second is already expired, yet cancelled.
    scheduler.after(20ms, [&] {
        Sleep(60);
        scheduler.cancel(second);
        ran.push_back("first");
    });
    second = scheduler.after(30ms, [&] { ran.push_back("second"); });
    scheduler.after(200ms, [&] { ran.push_back("last"); });
    ASSERT_TRUE(drive_until([&] { return ran.size() >= 2; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "last"}));
}

TEST(Win32Scheduler, ThrowingCallbackIsReportedAndTheLoopGoesOn) {
    Win32Scheduler scheduler;
    std::vector<std::string> ran;
    testing::internal::CaptureStderr();
    scheduler.after(10ms, [] { throw std::runtime_error("broken timer"); });
    scheduler.after(30ms, [&] { ran.push_back("after"); });
    const bool finished = drive_until([&] { return !ran.empty(); });
    const std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finished);
    EXPECT_NE(errors.find("Exception in timer callback: broken timer"), std::string::npos)
        << errors;
}

TEST(Win32Scheduler, CallbackMayArmTheNextTimer) {
    Win32Scheduler scheduler;
    int passes = 0;
    std::function<void()> pass = [&] {
        if (++passes < 5) scheduler.after(10ms, pass);
    };
    scheduler.after(0ms, pass);
    ASSERT_TRUE(drive_until([&] { return passes == 5; }));
}

TEST(Win32Scheduler, DestroyedSchedulerRunsNothing) {
    std::vector<std::string> ran;
    {
        Win32Scheduler scheduler;
        scheduler.after(10ms, [&] { ran.push_back("gone"); });
    }
    Win32Scheduler other;
    other.after(60ms, [&] { ran.push_back("other"); });
    ASSERT_TRUE(drive_until([&] { return !ran.empty(); }));
    EXPECT_EQ(ran, (std::vector<std::string>{"other"}));
}

TEST(Win32MessageLoop, EndsWithTheQuitCodeAndRunsTimersMeanwhile) {
    Win32Scheduler scheduler;
    std::vector<std::string> ran;
    scheduler.after(10ms, [&] { ran.push_back("timer"); });
    scheduler.after(40ms, [] { PostQuitMessage(3); });
    EXPECT_EQ(run_message_loop(), 3);
    EXPECT_EQ(ran, (std::vector<std::string>{"timer"}));
}

TEST(Win32MessageLoop, PumpLeavesTheQuitMessageForTheLoop) {
    PostQuitMessage(4);
    EXPECT_FALSE(pump_pending_messages());
    EXPECT_EQ(run_message_loop(), 4);
}

}  // namespace
}  // namespace vvd
