#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/scheduler.h"
#include "build_config.h"
#include "core/event_queue.h"

namespace vvd {

// The updater as the controller uses it; entry.cpp gives the real functions, tests give fakes.
struct UpdateFunctions {
    // The install form, none where the program cannot update itself.
    std::function<std::optional<std::string>()> platform_name;
    // Downloads and verifies a newer release; its stage directory or none. Blocking, may throw.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& data_dir)>
        check;
    // Starts the update process for a stage; throws with the reason when it cannot.
    std::function<void(const std::filesystem::path& stage, const std::filesystem::path& data_dir)>
        launch_helper;
    // Writes the health marker at the argument's path when it lies in data_dir's updates.
    std::function<bool(const std::string& marker, const std::filesystem::path& data_dir)>
        report_healthy;
};

// What the schedule reads of the controller at the moment it decides.
struct UpdateSituation {
    bool loading = false;      // the credential read has not ended
    bool auto_update = false;  // the option
    bool busy = false;         // a viewer is in a session
    // Registered with unattended access on, while the worker is not online: not yet healthy.
    bool awaiting_online = false;
};

// The update side of the controller: the 6-hourly check, the hand-off once remote access has
// been idle, and the health report of a start by the update process. UI thread only.
class UpdateSchedule {
  public:
    struct Deps {
        Scheduler& scheduler;
        UpdateFunctions updates;
        std::filesystem::path data_dir;
        // Runs a job on a background thread that nobody joins.
        std::function<void(std::function<void()>)> spawn;
        std::shared_ptr<EventQueue> events;
        std::function<std::chrono::steady_clock::time_point()> now;
        // The value of "--update-health": this process was started by the update process.
        std::optional<std::string> health_marker;
        std::function<UpdateSituation()> situation;
        // A new text for the update-status line.
        std::function<void(const std::string&)> show;
        // The update process has started: stop remote access and close.
        std::function<void()> close_for_update;
    };

    explicit UpdateSchedule(Deps deps);
    UpdateSchedule(const UpdateSchedule&) = delete;
    UpdateSchedule& operator=(const UpdateSchedule&) = delete;

    // Arms the health report and the first check.
    void arm();
    // The event pump saw remote access busy.
    void busy_now();
    void check_updates();
    void scheduled_update();
    void mark_update_healthy();
    void apply_update_when_idle();
    void checked(const UpdateCheckedEvent& event);
    void failed(const UpdateErrorEvent& event);
    // The options were saved; a staged update may now go ahead.
    void options_saved();

    // Test builds with short update waits run the whole update loop in seconds.
    static constexpr bool SHORT_WAITS = build::SHORT_UPDATE_WAITS;
    static constexpr std::chrono::milliseconds HEALTH_DELAY{SHORT_WAITS ? 1'000 : 10'000};
    static constexpr std::chrono::milliseconds FIRST_UPDATE_DELAY{SHORT_WAITS ? 2'000 : 15'000};
    static constexpr std::chrono::milliseconds UPDATE_INTERVAL{6 * 3600 * 1000};
    static constexpr std::chrono::milliseconds HEALTH_RETRY{2'000};
    // Remote access must have been idle this long before the host closes for an update.
    static constexpr std::chrono::seconds IDLE_BEFORE_UPDATE{SHORT_WAITS ? 6 : 120};
    static constexpr std::chrono::milliseconds IDLE_RETRY{SHORT_WAITS ? 1'000 : 10'000};
    static constexpr std::chrono::milliseconds APPLY_AFTER_SAVE{1'000};

  private:
    Deps deps_;
    bool checking_ = false;
    // Once set, it stays set for the rest of the process.
    std::optional<std::filesystem::path> stage_;
    bool applying_ = false;
    std::chrono::steady_clock::time_point last_busy_;
};

}  // namespace vvd
