#pragma once

#include <any>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace vvd {

// One report of background work to the controller. `value` holds what the kind needs:
// std::string for texts, boost::json::object for a record, std::shared_ptr<...> for requests,
// or nothing.
struct ControllerEvent {
    std::string kind;
    std::any value;
};

// Unbounded FIFO shared by every background thread and the UI thread. Producers never block
// beyond the short lock; only the UI thread takes events off.
class EventQueue {
  public:
    void post(std::string kind, std::any value = {}) {
        std::lock_guard lock(mutex_);
        events_.push_back(ControllerEvent{std::move(kind), std::move(value)});
    }

    std::optional<ControllerEvent> try_take() {
        std::lock_guard lock(mutex_);
        if (events_.empty()) return std::nullopt;
        ControllerEvent event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

  private:
    std::mutex mutex_;
    std::deque<ControllerEvent> events_;
};

}  // namespace vvd
