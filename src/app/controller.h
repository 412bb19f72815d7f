#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/api.h"
#include "account/connection_check.h"
#include "app/scheduler.h"
#include "app/settings.h"
#include "app/view.h"
#include "build_config.h"
#include "core/event_queue.h"
#include "core/os.h"
#include "core/session_worker.h"
#include "platform/autostart/autostart.h"
#include "platform/credential_store/credential_store.h"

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

// Everything the controller is given by the composition root. The references must outlive it.
struct AppDeps {
    View& view;
    Scheduler& scheduler;
    std::shared_ptr<CredentialStore> store;
    // Creates the session worker for a credentials record; it posts into the given queue.
    std::function<std::shared_ptr<SessionWorker>(const boost::json::object& credentials,
                                                 std::shared_ptr<EventQueue> events)>
        make_worker;
    // Runs a job on a background thread that nobody joins.
    std::function<void(std::function<void()>)> spawn;
    // The macOS permission message, empty when nothing is missing; may throw.
    std::function<std::string()> permission_error;
    // Asks macOS for the consents that are missing (Screen Recording shows its prompt); may throw.
    std::function<void()> request_permissions;
    std::shared_ptr<ServiceApi> api;
    std::filesystem::path data_dir;
    std::string server;
    bool smoke_test = false;
    // The value of "--update-health": this process was started by the update process.
    std::optional<std::string> health_marker;
    UpdateFunctions updates;
    // The system's sign-in start entry; none where the program does not start at sign-in.
    std::shared_ptr<SigninRegistration> signin;
    // What sign-in starts: this program as it runs now. May throw.
    std::function<std::vector<std::string>()> start_command;
    // The monotonic clock of the idle rule.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    Os os = current_os();
};

// The controller: owns the options, the credentials record and the session worker, and turns
// every background report into window changes. UI thread only; background work reaches it
// through the event queue, drained every 100 ms.
class App {
  public:
    explicit App(AppDeps deps);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    void read_credentials();
    void poll();
    void save();
    void ready();
    void start();
    void retry_permissions();
    void stop();
    void close();
    void quit_app();
    void permission_changed();
    void enable_automatic();
    void reset_device();
    void open_account();

    // Operations whose work lives in other subsystems.
    void enroll();
    void diagnose();
    void check_updates();
    void scheduled_update();
    void mark_update_healthy();
    void apply_update_when_idle();
    void startup_changed();

    // The window's check boxes.
    void unattended_toggled(bool on);
    void autostart_toggled(bool on);
    void auto_update_toggled(bool on);

    const std::string& status() const { return status_; }
    const Options& options() const { return options_; }
    bool loading() const { return loading_; }
    bool has_worker() const { return host_ != nullptr; }
    const std::optional<boost::json::object>& credentials() const { return credentials_; }
    std::shared_ptr<EventQueue> events() const { return events_; }

    static constexpr std::chrono::milliseconds PUMP_INTERVAL{100};
    static constexpr std::chrono::milliseconds START_DELAY{100};
    static constexpr std::chrono::milliseconds CREDENTIAL_RETRY{15'000};
    static constexpr std::chrono::milliseconds PERMISSION_RETRY{5'000};
    static constexpr std::chrono::milliseconds QUIT_DELAY{400};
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
    static constexpr std::chrono::milliseconds UPDATE_QUIT_DELAY{500};

  private:
    void handle(StatusEvent& event);
    void handle(StoppedEvent& event);
    void handle(CredentialsLoadedEvent& event);
    void handle(CredentialsErrorEvent& event);
    void handle(EnrolledEvent& event);
    void handle(EnrollErrorEvent& event);
    void handle(UpdateCheckedEvent& event);
    void handle(UpdateErrorEvent& event);
    void handle(ClipboardEvent& event);
    void credentials_loaded(const std::optional<std::string>& text);
    void enrolled(const boost::json::object& record);
    void worker_stopped();
    void set_status(const std::string& text);
    void set_identity(const std::string& text);
    void set_update_status(const std::string& text);
    // Keeps the connection check's view of the registration and the option current.
    void publish_snapshot();

    AppDeps deps_;
    View& view_;
    Scheduler& scheduler_;
    std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
    std::shared_ptr<SessionWorker> host_;
    std::optional<boost::json::object> credentials_;
    bool update_checking_ = false;
    std::optional<std::filesystem::path> update_stage_;
    bool update_applying_ = false;
    std::chrono::steady_clock::time_point last_busy_;
    std::optional<Scheduler::Handle> permission_retry_;
    bool loading_ = true;
    Options options_;
    std::string status_;
    std::shared_ptr<RegistrationSnapshot> snapshot_ = std::make_shared<RegistrationSnapshot>();
};

}  // namespace vvd
