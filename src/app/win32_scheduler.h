#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "app/scheduler.h"

struct HWND__;

namespace vvd {

// One-shot timers on the UI thread of a native Windows program. UI thread only: made, used and
// destroyed on the thread that runs the message loop. Callbacks run from that loop in the order
// of their due times (arming order among equal ones); a cancelled timer never runs, even when
// it was due already. A callback that throws is reported on standard error and the loop goes on.
class Win32Scheduler : public Scheduler {
  public:
    Win32Scheduler();
    ~Win32Scheduler() override;
    Win32Scheduler(const Win32Scheduler&) = delete;
    Win32Scheduler& operator=(const Win32Scheduler&) = delete;

    Handle after(std::chrono::milliseconds delay, std::function<void()> callback) override;
    void cancel(Handle handle) override;

  private:
    using Clock = std::chrono::steady_clock;
    using Key = std::pair<Clock::time_point, Handle>;

    static std::intptr_t __stdcall window_proc(HWND__* window, unsigned message,
                                               std::uintptr_t wparam, std::intptr_t lparam);
    void run_due();
    // One system timer for the earliest entry; the entries themselves decide what runs.
    void arm();

    HWND__* window_ = nullptr;
    std::map<Key, std::function<void()>> due_;
    std::map<Handle, Clock::time_point> when_;
    Handle next_ = 1;
};

// Runs the thread's message loop until WM_QUIT and returns its exit code.
int run_message_loop();

// Handles the messages (and due timers) waiting now without blocking. Returns false when it
// met WM_QUIT, which it leaves in the queue for run_message_loop.
bool pump_pending_messages();

}  // namespace vvd
