#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace vvd {

// Defined by the clipboard bridge; the queue only carries it.
struct ClipboardRequest;

// The reports of background work to the controller, one type per kind, so that a report of the
// wrong kind or with the wrong value does not compile. `KIND` names the kind in logs.

// A new text for the status line.
struct StatusEvent {
    static constexpr const char* KIND = "status";
    std::string text;
};

// The session worker's link to the service: online from the service's "online" until that
// attempt ends. The controller decides on it, never on the status text.
struct OnlineEvent {
    static constexpr const char* KIND = "online";
    bool online = false;
};

// The session worker has ended; always its last report.
struct StoppedEvent {
    static constexpr const char* KIND = "stopped";
};

// The credential read ended; none or an empty text when nothing is stored.
struct CredentialsLoadedEvent {
    static constexpr const char* KIND = "credentials_loaded";
    std::optional<std::string> text;
};

struct CredentialsErrorEvent {
    static constexpr const char* KIND = "credentials_error";
    std::string text;
};

// Enrollment stored this credentials record.
struct EnrolledEvent {
    static constexpr const char* KIND = "enrolled";
    boost::json::object record;
};

struct EnrollErrorEvent {
    static constexpr const char* KIND = "enroll_error";
    std::string text;
};

// An update check ended: the stage directory of a newer release, or none.
struct UpdateCheckedEvent {
    static constexpr const char* KIND = "update_checked";
    std::optional<std::filesystem::path> stage;
};

struct UpdateErrorEvent {
    static constexpr const char* KIND = "update_error";
    std::string text;
};

// A session's clipboard command, to be carried out on the UI thread.
struct ClipboardEvent {
    static constexpr const char* KIND = "clipboard";
    std::shared_ptr<ClipboardRequest> request;
};

using ControllerEvent = std::variant<StatusEvent, OnlineEvent, StoppedEvent, CredentialsLoadedEvent,
                                     CredentialsErrorEvent, EnrolledEvent, EnrollErrorEvent,
                                     UpdateCheckedEvent, UpdateErrorEvent, ClipboardEvent>;

inline const char* kind_of(const ControllerEvent& event) {
    return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::KIND; }, event);
}

// Unbounded FIFO shared by every background thread and the UI thread. Producers never block
// beyond the short lock; only the UI thread takes events off, and waits for one only when the
// process is about to end.
class EventQueue {
  public:
    void post(ControllerEvent event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        posted_.notify_one();
    }

    std::optional<ControllerEvent> try_take() {
        std::lock_guard lock(mutex_);
        if (events_.empty()) return std::nullopt;
        ControllerEvent event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

    // Waits for the next event until `deadline`; none when it passed first.
    std::optional<ControllerEvent> take_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!posted_.wait_until(lock, deadline, [this] { return !events_.empty(); })) {
            return std::nullopt;
        }
        ControllerEvent event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

  private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<ControllerEvent> events_;
};

}  // namespace vvd
