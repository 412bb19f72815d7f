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
#include "app/update_schedule.h"
#include "app/view.h"
#include "build_config.h"
#include "core/event_queue.h"
#include "core/os.h"
#include "core/session_worker.h"
#include "platform/autostart/autostart.h"
#include "platform/credential_store/credential_store.h"

namespace vvd {

// How long the end of the Windows session waits for the worker: Windows waits 5 s for the
// answer before it offers to end the program, and the worker's goodbye to the service takes
// at most 3.
inline constexpr std::chrono::milliseconds SESSION_END_WAIT{4'000};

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
    std::chrono::milliseconds session_end_wait = SESSION_END_WAIT;
};

// The controller: owns the options, the credentials record and the session worker, and turns
// every background report into window changes. UI thread only; background work reaches it
// through the event queue, drained every 100 ms. The window reaches it as its ActionHandler.
class App : public ActionHandler {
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
    // The system's session ends (sign-out, shutdown) and the process may be ended as soon as
    // this returns: stops the worker as quit_app does, but waits here for its end, at most
    // `session_end_wait`, and destroys the window at once.
    void end_session();
    void permission_changed();
    void enable_automatic();
    void reset_device();
    void open_account();

    // Operations whose work lives in other subsystems.
    void enroll();
    void diagnose();
    void check_updates();
    void startup_changed();

    // The window's check boxes.
    void unattended_toggled(bool on);
    void autostart_toggled(bool on);
    void auto_update_toggled(bool on);

    void perform(Action action, bool checked) override;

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
    static constexpr std::chrono::milliseconds UPDATE_QUIT_DELAY{500};

  private:
    void handle(ControllerEvent& event);
    void handle(StatusEvent& event);
    void handle(OnlineEvent& event);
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
    UpdateSituation update_situation() const;

    AppDeps deps_;
    View& view_;
    Scheduler& scheduler_;
    std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
    std::shared_ptr<SessionWorker> host_;
    std::optional<boost::json::object> credentials_;
    // The worker's last OnlineEvent; false without a worker.
    bool worker_online_ = false;
    UpdateSchedule updates_;
    std::optional<Scheduler::Handle> permission_retry_;
    bool loading_ = true;
    Options options_;
    // The status line still shows the notice of stop(), which the worker's end replaces.
    bool stop_notice_shown_ = false;
    std::shared_ptr<RegistrationSnapshot> snapshot_ = std::make_shared<RegistrationSnapshot>();
};

}  // namespace vvd
