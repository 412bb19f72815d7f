#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include "app/scheduler.h"

namespace vvd::test {

// Timers on a manual clock: `advance` fires what falls due, in order of due time.
class FakeScheduler : public Scheduler {
  public:
    Handle after(std::chrono::milliseconds delay, std::function<void()> callback) override {
        Handle handle = next_++;
        timers_.emplace(std::make_pair(now_ + delay, handle), std::move(callback));
        return handle;
    }

    void cancel(Handle handle) override {
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->first.second == handle) {
                timers_.erase(it);
                return;
            }
        }
    }

    void advance(std::chrono::milliseconds by) {
        auto until = now_ + by;
        while (!timers_.empty() && timers_.begin()->first.first <= until) {
            auto it = timers_.begin();
            now_ = it->first.first;
            auto callback = std::move(it->second);
            timers_.erase(it);
            callback();
        }
        now_ = until;
    }

    std::size_t pending() const { return timers_.size(); }
    // The manual clock, for code that also reads a clock of its own.
    std::chrono::milliseconds now() const { return now_; }
    // Forgets every timer (their owner is going away).
    void clear() { timers_.clear(); }

  private:
    std::chrono::milliseconds now_{0};
    Handle next_ = 1;
    std::map<std::pair<std::chrono::milliseconds, Handle>, std::function<void()>> timers_;
};

}  // namespace vvd::test
