#include "app/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "core/json_writer.h"
#include "fakes/fake_credential_store.h"
#include "fakes/fake_scheduler.h"
#include "fakes/fake_session_worker.h"
#include "fakes/fake_signin_registration.h"
#include "fakes/fake_view.h"
#include "support/test_paths.h"
#include "update/version.h"

namespace vvd {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

// Stands in for the updater: records every call, answers as the test says.
struct FakeUpdater {
    std::optional<std::string> form = "windows";
    // What `check` returns; a set `check_failure` is thrown instead.
    std::optional<fs::path> newer;
    std::optional<std::string> check_failure;
    std::optional<std::string> launch_failure;
    int checks = 0;
    std::vector<fs::path> launched;
    int launch_attempts = 0;
    std::vector<std::string> health_reports;

    UpdateFunctions functions(const fs::path& expected_data_dir) {
        return {
            .platform_name = [this] { return form; },
            .check =
                [this, expected_data_dir](const fs::path& data_dir) {
                    EXPECT_EQ(data_dir, expected_data_dir);
                    ++checks;
                    if (check_failure) throw Error(*check_failure);
                    return newer;
                },
            .launch_helper =
                [this, expected_data_dir](const fs::path& stage, const fs::path& data_dir) {
                    EXPECT_EQ(data_dir, expected_data_dir);
                    ++launch_attempts;
                    if (launch_failure) throw Error(*launch_failure);
                    launched.push_back(stage);
                },
            .report_healthy =
                [this, expected_data_dir](const std::string& marker, const fs::path& data_dir) {
                    EXPECT_EQ(data_dir, expected_data_dir);
                    health_reports.push_back(marker);
                    return true;
                },
        };
    }
};

const std::string UP_TO_DATE = std::string("Version ") + updater::VERSION + " · Up to date";
const std::string CHECKING = "Checking for a signed update…";
const std::string WAITING_FOR_IDLE =
    "Update ready · Waiting until remote access has been idle for 2 minutes";
const std::string INSTALLING = "Installing update. Vivavivodo will reopen automatically…";

const char* RECORD =
    R"({"id": "d1", "token": "t", "secret": "s", "email": "a@example.com", "name": "Desk"})";

// Ends on a thread of its own once asked, as the real worker does.
class StoppingWorker : public test::FakeSessionWorker {
  public:
    using FakeSessionWorker::FakeSessionWorker;
    ~StoppingWorker() override {
        if (ending_.joinable()) ending_.join();
    }
    void stop() override {
        ++stops;
        if (!ending_.joinable()) ending_ = std::thread([this] { finish(); });
    }

  private:
    std::thread ending_;
};

class ControllerTest : public ::testing::Test {
  protected:
    void launch(bool smoke_test = false) {
        app_.reset();
        scheduler_.clear();
        app_ = std::make_unique<App>(AppDeps{
            .view = view_,
            .scheduler = scheduler_,
            .store = store_,
            .make_worker =
                [this](const boost::json::object&, std::shared_ptr<EventQueue> events) {
                    if (workers_stop_themselves_) {
                        workers_.push_back(std::make_shared<StoppingWorker>(events));
                    } else {
                        workers_.push_back(std::make_shared<test::FakeSessionWorker>(events));
                    }
                    return workers_.back();
                },
            .spawn = [](std::function<void()> job) { job(); },
            .permission_error =
                [this] {
                    if (permission_throws_) throw Error("no frameworks");
                    return permission_message_;
                },
            .request_permissions = [this] { ++permission_requests_; },
            .api = std::make_shared<ServiceApi>("https://127.0.0.1:9"),
            .data_dir = data_dir_,
            .server = "https://service.test",
            .smoke_test = smoke_test,
            .health_marker = health_marker_,
            .updates = updater_.functions(data_dir_),
            .signin = signin_,
            .start_command =
                [this] {
                    ++start_commands_built_;
                    if (start_command_failure_) throw Error(*start_command_failure_);
                    return start_command_;
                },
            .now = [this] { return std::chrono::steady_clock::time_point(scheduler_.now()); },
            .os = os_,
            .session_end_wait = session_end_wait_,
        });
    }

    void store_record(const std::string& text) {
        store_->entries[{"Direvevuvu2", "device"}] = text;
    }
    void post(ControllerEvent event) { app_->events()->post(std::move(event)); }
    void settle(std::chrono::milliseconds time = 100ms) { scheduler_.advance(time); }

    // Registered, unattended on, the worker started.
    void launch_running() {
        store_record(RECORD);
        launch();
        settle(200ms);
        ASSERT_EQ(workers_.size(), 1u);
    }

    test::FakeView view_;
    test::FakeScheduler scheduler_;
    std::shared_ptr<test::FakeCredentialStore> store_ =
        std::make_shared<test::FakeCredentialStore>();
    std::vector<std::shared_ptr<test::FakeSessionWorker>> workers_;
    bool workers_stop_themselves_ = false;
    std::chrono::milliseconds session_end_wait_ = SESSION_END_WAIT;
    std::string permission_message_;
    bool permission_throws_ = false;
    int permission_requests_ = 0;
    Os os_ = Os::other;
    FakeUpdater updater_;
    std::shared_ptr<test::FakeSigninRegistration> signin_ =
        std::make_shared<test::FakeSigninRegistration>();
    std::vector<std::string> start_command_{"C:\\Program Files\\Vivavivodo\\vivavivodo.exe"};
    std::optional<std::string> start_command_failure_;
    int start_commands_built_ = 0;
    std::optional<std::string> health_marker_;
    std::filesystem::path data_dir_ = test::make_temp_dir("data");
    std::unique_ptr<App> app_;
};

TEST_F(ControllerTest, FirstStartWithoutSettingsOrRecordAsksToSignIn) {
    launch();
    EXPECT_EQ(view_.status(), "Loading secure storage. Unlock Keychain if macOS asks.");
    EXPECT_FALSE(view_.register_enabled);
    EXPECT_TRUE(app_->options().unattended && app_->options().autostart &&
                app_->options().auto_update);
    settle();
    EXPECT_EQ(view_.status(), "Sign in below to register this computer.");
    EXPECT_TRUE(view_.register_enabled);
    EXPECT_FALSE(app_->loading());
    settle(1s);
    EXPECT_TRUE(workers_.empty());
}

TEST_F(ControllerTest, StoredRecordShowsIdentityThenStartsTheWorker) {
    store_record(RECORD);
    launch();
    settle();
    EXPECT_EQ(view_.identity, "Desk  ·  ID d1\na@example.com");
    EXPECT_FALSE(view_.login_form_visible);
    EXPECT_EQ(view_.status(),
              "Computer registered. Allow unattended access, then select Start remote access.");
    EXPECT_TRUE(workers_.empty()) << "the worker starts 100 ms after the record is handled";
    settle();
    ASSERT_EQ(workers_.size(), 1u);
    EXPECT_EQ(workers_[0]->runs, 1);
    EXPECT_FALSE(view_.start_enabled);
    EXPECT_TRUE(std::filesystem::exists(data_dir_ / "settings.json"));
}

TEST_F(ControllerTest, UnusableRecordsAreReportedAndNothingStarts) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"not JSON", "{oops"},
        {"not an object", "[1, 2]"},
        {"missing name", R"({"id": "d1", "token": "t", "email": "e"})"},
        {"id not text", R"({"id": 5, "token": "t", "email": "e", "name": "n"})"},
    };
    for (const auto& c : cases) {
        workers_.clear();
        view_ = test::FakeView{};
        store_record(c.text);
        launch();
        settle(1s);
        EXPECT_EQ(view_.status().rfind("Invalid saved credentials: ", 0), 0u)
            << c.name << ": " << view_.status();
        EXPECT_TRUE(view_.register_enabled) << c.name;
        EXPECT_TRUE(view_.login_form_visible) << c.name;
        EXPECT_TRUE(workers_.empty()) << c.name;
    }
}

TEST_F(ControllerTest, EmptyStoredTextCountsAsUnregistered) {
    store_record("");
    launch();
    settle();
    EXPECT_EQ(view_.status(), "Sign in below to register this computer.");
}

TEST_F(ControllerTest, FailedCredentialReadRetriesEvery15Seconds) {
    store_->fail_get = "The collection is locked";
    launch();
    settle();
    EXPECT_EQ(view_.status(),
              "Secure storage unavailable. Retrying in 15 seconds. Unlock Keychain if prompted. "
              "The collection is locked");
    EXPECT_TRUE(app_->loading());
    EXPECT_FALSE(view_.register_enabled);
    settle(14s);
    EXPECT_TRUE(app_->loading());
    store_->fail_get.reset();
    settle(1s + 100ms);
    EXPECT_EQ(view_.status(), "Sign in below to register this computer.");
    EXPECT_TRUE(view_.register_enabled);
}

TEST_F(ControllerTest, StopWaitsForTheStoppedEvent) {
    launch_running();
    app_->stop();
    EXPECT_EQ(workers_[0]->stops, 1);
    EXPECT_EQ(view_.status(), "Stopping…");
    app_->start();
    EXPECT_EQ(workers_.size(), 1u) << "no second worker while the first is stopping";
    EXPECT_FALSE(view_.start_enabled);
    workers_[0]->finish();
    settle();
    EXPECT_EQ(view_.status(), "Remote access stopped.");
    EXPECT_TRUE(view_.start_enabled);
    EXPECT_FALSE(app_->has_worker());
}

TEST_F(ControllerTest, StatusArrivingWhileStoppingStaysOnScreen) {
    launch_running();
    app_->stop();
    post(StatusEvent{"Connection ended: x. Retrying in 4 seconds."});
    workers_[0]->finish();
    settle();
    EXPECT_EQ(view_.status(), "Connection ended: x. Retrying in 4 seconds.");
}

TEST_F(ControllerTest, StopWithoutWorkerOnlyCancelsAPermissionRetry) {
    store_record(RECORD);
    permission_message_ = "Mac permission required: Accessibility.";
    launch();
    settle(200ms);
    EXPECT_EQ(view_.status(), permission_message_);
    app_->stop();
    EXPECT_EQ(view_.status(), permission_message_);
    permission_message_.clear();
    settle(10s);
    EXPECT_TRUE(workers_.empty()) << "the cancelled retry never runs";
}

TEST_F(ControllerTest, MissingPermissionsRetryEveryFiveSeconds) {
    store_record(RECORD);
    permission_message_ = "Mac permission required: Screen Recording.";
    launch();
    settle(200ms);
    EXPECT_TRUE(workers_.empty());
    app_->start();  // a second refusal arms no second retry
    settle(4s);
    permission_message_.clear();
    settle(1s);
    ASSERT_EQ(workers_.size(), 1u);
}

TEST_F(ControllerTest, FailedPermissionCheckIsShownAndNotRetried) {
    store_record(RECORD);
    permission_throws_ = true;
    launch();
    settle(200ms);
    EXPECT_EQ(view_.status(), "Cannot verify Mac permissions: no frameworks");
    permission_throws_ = false;
    settle(10s);
    EXPECT_TRUE(workers_.empty());
}

TEST_F(ControllerTest, StartExplainsWhatIsMissing) {
    launch();
    settle();
    app_->start();
    EXPECT_EQ(view_.status(), "Register this computer first.");
    app_->enable_automatic();
    EXPECT_EQ(view_.status(), "Register this computer first.");

    std::ofstream(data_dir_ / "settings.json") << "{}";
    store_record(RECORD);
    launch();
    settle();
    app_->start();
    EXPECT_EQ(view_.status(), "Enable Allow my account to connect above.");
    app_->enable_automatic();
    EXPECT_EQ(workers_.size(), 1u);
    EXPECT_EQ(test::read_file(data_dir_ / "settings.json"),
              R"({"unattended": true, "autostart": true, "auto_update": true})");
}

TEST_F(ControllerTest, UnattendedToggleStopsSavesAndStarts) {
    launch_running();
    app_->unattended_toggled(false);
    EXPECT_EQ(workers_[0]->stops, 1);
    EXPECT_EQ(test::read_file(data_dir_ / "settings.json"),
              R"({"unattended": false, "autostart": true, "auto_update": true})");
    workers_[0]->finish();
    settle();
    app_->unattended_toggled(true);
    EXPECT_EQ(workers_.size(), 2u);
}

TEST_F(ControllerTest, FailedSettingsWriteEndsStartBeforeAnyWorker) {
    std::filesystem::remove_all(data_dir_);
    std::ofstream(data_dir_) << "a file where the folder should be";
    store_record(RECORD);
    launch();
    settle();
    EXPECT_ANY_THROW(app_->start());
    EXPECT_FALSE(app_->has_worker());
}

TEST_F(ControllerTest, CloseMinimisesOnlyWhileRemoteAccessIsAllowed) {
    launch_running();
    app_->close();
    EXPECT_EQ(view_.minimised, 1);
    EXPECT_EQ(view_.destroyed, 0);

    app_->unattended_toggled(false);
    app_->close();
    settle(399ms);
    EXPECT_EQ(view_.destroyed, 0);
    settle(1ms);
    EXPECT_EQ(view_.destroyed, 1);
}

// Windows may end the process as soon as the session's end is answered: by then the worker must
// be gone, its keep-awake request with it, and the window cannot wait for a timer.
TEST_F(ControllerTest, SessionEndWaitsForTheWorkerAndDestroysTheWindowAtOnce) {
    workers_stop_themselves_ = true;
    launch_running();
    app_->end_session();
    EXPECT_EQ(workers_[0]->stops, 1);
    EXPECT_FALSE(app_->has_worker()) << "returned before the worker's end";
    EXPECT_EQ(view_.status(), "Remote access stopped.");
    EXPECT_EQ(view_.destroyed, 1);
    settle(1s);
    EXPECT_EQ(view_.destroyed, 1);
}

TEST_F(ControllerTest, SessionEndGivesUpOnAWorkerThatDoesNotStop) {
    session_end_wait_ = 20ms;
    launch_running();
    app_->end_session();
    EXPECT_EQ(workers_[0]->stops, 1);
    EXPECT_TRUE(app_->has_worker());
    EXPECT_EQ(view_.destroyed, 1);
}

TEST_F(ControllerTest, SessionEndWithoutWorkerDestroysTheWindowAtOnce) {
    launch();
    settle();
    app_->end_session();
    EXPECT_EQ(view_.destroyed, 1);
    EXPECT_EQ(view_.status(), "Sign in below to register this computer.");
}

// What a person does in the window arrives as an action; each reaches its own operation.
TEST_F(ControllerTest, WindowActionsReachTheirOperations) {
    const struct {
        const char* name;
        Action action;
        bool checked;
        std::function<void()> before;
        std::function<bool()> happened;
    } cases[] = {
        {"enroll", Action::enroll, false, nullptr,
         [this] {
             return view_.status() ==
                    "Enter a computer name and your account password (at least 12 characters).";
         }},
        {"open account", Action::open_account, false, nullptr,
         [this] { return view_.opened_urls == std::vector<std::string>{"https://service.test"}; }},
        {"register again", Action::reset_device, false, nullptr,
         [this] {
             return view_.identity ==
                    "Register this computer again. Remove the old ID from your account page.";
         }},
        {"unattended", Action::unattended, true, nullptr,
         [this] { return app_->options().unattended && workers_.size() == 1; }},
        {"autostart", Action::autostart, true, nullptr,
         [this] { return app_->options().autostart && !app_->options().unattended; }},
        {"auto update", Action::auto_update, false, nullptr,
         [this] { return !app_->options().auto_update; }},
        {"check for updates", Action::check_updates, false, nullptr,
         [this] { return view_.update_statuses == std::vector<std::string>{CHECKING}; }},
        {"start", Action::start, false, nullptr,
         [this] { return view_.status() == "Enable Allow my account to connect above."; }},
        {"stop", Action::stop, false, [this] { app_->enable_automatic(); },
         [this] { return workers_.size() == 1 && workers_[0]->stops == 1; }},
        {"enable automatic", Action::enable_automatic, false, nullptr,
         [this] {
             return app_->options().unattended && app_->options().autostart &&
                    workers_.size() == 1 && workers_[0]->stops == 0;
         }},
        {"connection check", Action::diagnose, false, nullptr,
         [this] {
             return std::find(view_.statuses.begin(), view_.statuses.end(), CHECKING_CONNECTION) !=
                    view_.statuses.end();
         }},
        {"quit", Action::quit, false, nullptr,
         [this] {
             settle(App::QUIT_DELAY);
             return view_.destroyed == 1 && view_.minimised == 0;
         }},
        {"close", Action::close, false, [this] { app_->unattended_toggled(true); },
         [this] {
             settle(App::QUIT_DELAY);
             return view_.minimised == 1 && view_.destroyed == 0;
         }},
    };
    for (const auto& c : cases) {
        // Registered, with unattended access and sign-in start off.
        fs::create_directories(data_dir_);
        std::ofstream(data_dir_ / "settings.json", std::ios::binary)
            << R"({"unattended": false, "autostart": false, "auto_update": true})";
        store_record(RECORD);
        view_ = test::FakeView();
        workers_.clear();
        launch();
        settle();
        if (c.before) c.before();
        view_.update_statuses.clear();
        app_->perform(c.action, c.checked);
        EXPECT_TRUE(c.happened()) << c.name;
    }
}

TEST_F(ControllerTest, RegisterAgainStopsFirstThenForgets) {
    launch_running();
    app_->reset_device();
    EXPECT_EQ(view_.status(), "Stopping. Select Register again once the connection has stopped.");
    workers_[0]->finish();
    settle();
    EXPECT_EQ(view_.status(), "Stopping. Select Register again once the connection has stopped.");

    app_->reset_device();
    EXPECT_TRUE(store_->entries.empty());
    EXPECT_FALSE(app_->credentials().has_value());
    EXPECT_FALSE(app_->options().unattended);
    EXPECT_EQ(view_.identity,
              "Register this computer again. Remove the old ID from your account page.");
    EXPECT_TRUE(view_.login_form_visible);
    EXPECT_TRUE(view_.register_enabled);
    EXPECT_EQ(test::read_file(data_dir_ / "settings.json"),
              R"({"unattended": false, "autostart": true, "auto_update": true})");
}

TEST_F(ControllerTest, RegisterAgainWhileLoadingOrFailingChangesNothing) {
    store_record(RECORD);
    launch();
    app_->reset_device();
    EXPECT_EQ(view_.status(), "Waiting for Keychain. Unlock it if macOS asks.");

    settle();
    app_->unattended_toggled(false);
    store_->fail_remove = "Access denied";
    app_->reset_device();
    EXPECT_EQ(view_.status(), "Access denied");
    EXPECT_TRUE(app_->credentials().has_value());
    EXPECT_FALSE(view_.login_form_visible);
}

TEST_F(ControllerTest, PumpSurvivesAFailingHandler) {
    launch();
    settle();
    // The settings cannot be written, so handling the enrolled record fails at its save.
    fs::remove_all(data_dir_);
    std::ofstream(data_dir_) << "a file where the folder should be";
    post(EnrolledEvent{boost::json::parse(RECORD).as_object()});
    post(StatusEvent{"after the failure"});
    settle();
    EXPECT_EQ(view_.status(), "after the failure");
    EXPECT_TRUE(workers_.empty());
    post(StatusEvent{"next pass"});
    settle();
    EXPECT_EQ(view_.status(), "next pass");
}

TEST_F(ControllerTest, EnrolledRecordIsShownAndStarted) {
    launch();
    settle();
    view_.fields = {"a@example.com", "a long password", "123456", "Desk"};
    post(EnrolledEvent{boost::json::parse(RECORD).as_object()});
    settle();
    EXPECT_EQ(view_.fields.password, "");
    EXPECT_EQ(view_.fields.otp, "");
    EXPECT_EQ(view_.fields.email, "a@example.com");
    EXPECT_FALSE(view_.login_form_visible);
    EXPECT_EQ(workers_.size(), 1u);

    post(EnrollErrorEvent{"Invalid email or password."});
    settle();
    EXPECT_EQ(view_.status(), "Error: Invalid email or password.");
    EXPECT_TRUE(view_.register_enabled);
}

TEST_F(ControllerTest, EnrollRefusesShortPasswordsAndBlankNames) {
    launch();
    settle();
    const std::string refusal =
        "Enter a computer name and your account password (at least 12 characters).";
    struct Case {
        const char* name;
        LoginFields fields;
        bool refused;
    };
    const Case cases[] = {
        {"11 characters", {"a@b", "12345678901", "", "Desk"}, true},
        {"blank name", {"a@b", "a long password", "", "   "}, true},
        {"12 blanks pass: the password is not trimmed", {"", "            ", "", "Desk"}, false},
    };
    for (const auto& c : cases) {
        view_.fields = c.fields;
        view_.statuses.clear();
        app_->enroll();
        if (c.refused) {
            EXPECT_EQ(view_.status(), refusal) << c.name;
            EXPECT_TRUE(view_.register_enabled) << c.name;
        } else {
            // The job ran inline against a closed port and reported its failure as an event.
            EXPECT_EQ(view_.statuses.front(), "Registering computer…") << c.name;
            EXPECT_FALSE(view_.register_enabled) << c.name;
            settle();
            EXPECT_EQ(view_.status().rfind("Error: ", 0), 0u) << view_.status();
            EXPECT_TRUE(view_.register_enabled);
            EXPECT_EQ(view_.fields.password, c.fields.password) << "the fields keep what was typed";
        }
    }
}

TEST_F(ControllerTest, ConnectionCheckReportsThroughTheStatusLine) {
    launch();
    settle();
    app_->diagnose();
    EXPECT_EQ(view_.statuses.at(view_.statuses.size() - 1),
              "Checking HTTPS and account registration…");
    settle();
    EXPECT_EQ(view_.status().rfind("Server connection failed: ", 0), 0u) << view_.status();
    EXPECT_EQ(permission_requests_, 0) << "only macOS asks for permissions";
}

TEST_F(ControllerTest, ConnectionCheckOnMacStopsAtMissingPermissions) {
    os_ = Os::mac;
    permission_message_ = "Mac permission required: Accessibility. ...";
    launch();
    settle();
    app_->diagnose();
    EXPECT_EQ(permission_requests_, 1);
    EXPECT_EQ(view_.status(), permission_message_);
    EXPECT_EQ(view_.opened_urls,
              std::vector<std::string>{
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});

    permission_throws_ = true;
    app_->diagnose();
    EXPECT_EQ(view_.status(), "Could not check macOS permissions: no frameworks");
}

TEST_F(ControllerTest, SmokeTestArmsNoUpdateTimers) {
    health_marker_ = (data_dir_ / "updates" / "9.0.0" / "healthy").string();
    launch(true);
    EXPECT_EQ(scheduler_.pending(), 1u) << "only the pump";
    settle(1min);
    EXPECT_EQ(updater_.checks, 0);
    EXPECT_TRUE(updater_.health_reports.empty());

    launch(false);
    EXPECT_EQ(scheduler_.pending(), 3u) << "the pump, the health report and the first check";
    settle(15s);
    EXPECT_EQ(updater_.checks, 1);
    EXPECT_EQ(updater_.health_reports.size(), 1u);
}

TEST_F(ControllerTest, CheckOutcomesShowOnTheUpdateLine) {
    struct Case {
        const char* name;
        std::optional<std::string> form;
        std::optional<std::string> failure;
        bool staged;
        bool auto_update;
        std::vector<std::string> shown;
    };
    const fs::path stage = data_dir_ / "updates" / "9.0.0";
    const std::vector<Case> cases = {
        {"no install form",
         std::nullopt,
         std::nullopt,
         false,
         true,
         {"Automatic updates require the Windows app or the Mac source package."}},
        {"nothing newer", "windows", std::nullopt, false, true, {CHECKING, UP_TO_DATE}},
        {"failed check",
         "mac-source",
         "The previous update was rolled back. Waiting for a newer release.",
         false,
         true,
         {CHECKING,
          "Update check postponed: The previous update was rolled back. Waiting for a newer "
          "release."}},
        {"staged, option on", "windows", std::nullopt, true, true, {CHECKING, WAITING_FOR_IDLE}},
        // The button downloads also while the option is off.
        {"staged, option off",
         "windows",
         std::nullopt,
         true,
         false,
         {CHECKING, "Update downloaded. Enable automatic updates to install."}},
    };
    for (const auto& c : cases) {
        view_ = test::FakeView{};
        updater_ = FakeUpdater{};
        updater_.form = c.form;
        updater_.check_failure = c.failure;
        if (c.staged) updater_.newer = stage;
        std::ofstream(data_dir_ / "settings.json")
            << (c.auto_update ? "{}" : R"({"auto_update": false})");
        launch();
        settle();
        app_->check_updates();
        settle();
        EXPECT_EQ(view_.update_statuses, c.shown) << c.name;
        EXPECT_EQ(updater_.checks, c.form ? 1 : 0) << c.name;
        EXPECT_TRUE(updater_.launched.empty()) << c.name << ": the host has only just started";
        // Only a staged release stops further checks.
        app_->check_updates();
        EXPECT_EQ(updater_.checks, (c.form ? 1 : 0) + (c.form && !c.staged ? 1 : 0)) << c.name;
    }
}

TEST_F(ControllerTest, SecondCheckWhileOneRunsDoesNothing) {
    updater_.newer = data_dir_ / "updates" / "9.0.0";
    launch();
    settle();
    app_->check_updates();  // the check has posted its outcome, which the pump has not taken yet
    app_->check_updates();
    EXPECT_EQ(updater_.checks, 1);
    EXPECT_EQ(view_.update_statuses, std::vector<std::string>{CHECKING});
    settle();
    app_->check_updates();
    EXPECT_EQ(updater_.checks, 1);
    EXPECT_EQ(view_.update_statuses, (std::vector<std::string>{CHECKING, WAITING_FOR_IDLE}));
}

TEST_F(ControllerTest, ScheduledCheckRunsAfter15SecondsThenEvery6HoursWhileTheOptionIsOn) {
    launch();
    settle(14'900ms);
    EXPECT_EQ(updater_.checks, 0);
    settle(100ms);
    EXPECT_EQ(updater_.checks, 1);
    settle(6h);
    EXPECT_EQ(updater_.checks, 2);
    app_->auto_update_toggled(false);
    settle(6h);
    EXPECT_EQ(updater_.checks, 2) << "the option is read at each tick";
    app_->auto_update_toggled(true);
    settle(1h);
    EXPECT_EQ(updater_.checks, 2) << "switching the option on starts no check";
    settle(5h);
    EXPECT_EQ(updater_.checks, 3);
}

TEST_F(ControllerTest, HandOffWaitsTwoMinutesFromConstructionRetestingEvery10Seconds) {
    const fs::path stage = data_dir_ / "updates" / "9.0.0";
    updater_.newer = stage;
    launch();
    settle(15s);  // the first scheduled check stages the release
    ASSERT_EQ(updater_.checks, 1);
    settle(109'900ms);  // 124.9 s after construction
    EXPECT_TRUE(updater_.launched.empty()) << "no viewer ever connected, yet it waits";
    // Staged at 15 s, re-tested at 25 s, ..., 115 s; 125 s is the first test past 120 s.
    EXPECT_EQ(
        std::count(view_.update_statuses.begin(), view_.update_statuses.end(), WAITING_FOR_IDLE),
        11);
    settle(200ms);
    EXPECT_EQ(updater_.launched, std::vector<fs::path>{stage});
    EXPECT_EQ(view_.update_status(), INSTALLING);
}

TEST_F(ControllerTest, HandOffWaitsTwoMinutesFromTheLastBusyPass) {
    const fs::path stage = data_dir_ / "updates" / "9.0.0";
    updater_.newer = stage;
    launch_running();
    workers_[0]->is_busy = true;
    settle(15s);  // staged while a viewer is connected
    settle(10min);
    EXPECT_TRUE(updater_.launched.empty());
    EXPECT_EQ(view_.update_status(), WAITING_FOR_IDLE);

    workers_[0]->is_busy = false;  // the viewer leaves; the last busy pass was at most 100 ms ago
    settle(119s);
    EXPECT_TRUE(updater_.launched.empty());
    settle(11s);  // the next 10-second re-test after the two minutes
    ASSERT_EQ(updater_.launched, std::vector<fs::path>{stage});
    EXPECT_EQ(view_.update_status(), INSTALLING);
}

TEST_F(ControllerTest, HandOffWaitsWhileCredentialsLoad) {
    updater_.newer = data_dir_ / "updates" / "9.0.0";
    store_->fail_get = "The collection is locked";
    launch();
    settle(10min);
    EXPECT_EQ(updater_.launch_attempts, 0);
    EXPECT_EQ(view_.update_status(), WAITING_FOR_IDLE);
    store_->fail_get.reset();
    settle(25s);  // the next read succeeds, then the next re-test hands over
    EXPECT_EQ(updater_.launched.size(), 1u);
}

TEST_F(ControllerTest, HandOffStopsTheWorkerAndDestroysTheWindowAfterHalfASecond) {
    const fs::path stage = data_dir_ / "updates" / "9.0.0";
    launch_running();
    settle(2min);
    updater_.newer = stage;  // published after the first scheduled check
    app_->check_updates();
    settle();  // idle for two minutes: the outcome hands over at once
    ASSERT_EQ(updater_.launched, std::vector<fs::path>{stage});
    EXPECT_EQ(view_.update_status(), INSTALLING);
    EXPECT_EQ(workers_[0]->stops, 1);
    EXPECT_EQ(view_.status(), "Stopping…");
    settle(499ms);
    EXPECT_EQ(view_.destroyed, 0);
    settle(1ms);
    EXPECT_EQ(view_.destroyed, 1);

    // Every other chain of re-tests ends: one hand-off only.
    app_->auto_update_toggled(true);
    settle(1min);
    EXPECT_EQ(updater_.launch_attempts, 1);
}

TEST_F(ControllerTest, OptionSwitchedOnHandsOverOneSecondLater) {
    std::ofstream(data_dir_ / "settings.json") << R"({"auto_update": false})";
    updater_.newer = data_dir_ / "updates" / "9.0.0";
    launch();
    settle(15s);
    EXPECT_EQ(updater_.checks, 0) << "the schedule keeps to the option";
    settle(2min);
    app_->check_updates();
    settle();
    EXPECT_EQ(view_.update_status(), "Update downloaded. Enable automatic updates to install.");
    settle(1h);
    EXPECT_EQ(updater_.launch_attempts, 0) << "nothing is re-armed while the option is off";

    app_->auto_update_toggled(true);
    EXPECT_EQ(test::read_file(data_dir_ / "settings.json"),
              R"({"unattended": false, "autostart": false, "auto_update": true})");
    settle(999ms);
    EXPECT_EQ(updater_.launch_attempts, 0);
    settle(1ms);
    EXPECT_EQ(updater_.launched.size(), 1u);
}

TEST_F(ControllerTest, FailedHandOffIsShownAndRetriedOnlyAfterTheNextSave) {
    updater_.launch_failure = "Release metadata is expired or not yet valid";
    launch_running();
    settle(2min);
    updater_.newer = data_dir_ / "updates" / "9.0.0";
    app_->check_updates();
    settle();
    EXPECT_EQ(updater_.launch_attempts, 1);
    EXPECT_EQ(view_.update_status(),
              "Update postponed: Release metadata is expired or not yet valid");
    EXPECT_EQ(workers_[0]->stops, 0);
    settle(1h);
    EXPECT_EQ(updater_.launch_attempts, 1) << "nothing re-armed";
    EXPECT_EQ(view_.destroyed, 0);
    int checks = updater_.checks;
    app_->check_updates();
    EXPECT_EQ(updater_.checks, checks) << "the staged release is kept";

    updater_.launch_failure.reset();
    app_->auto_update_toggled(true);  // any save
    settle(1s);
    EXPECT_EQ(updater_.launch_attempts, 2);
    EXPECT_EQ(view_.update_status(), INSTALLING);
}

// Healthy means the worker has told it is online, by its typed event; no status text counts,
// not even one that reads like it.
TEST_F(ControllerTest, HealthReportWaitsForAReadyStart) {
    const char* UNATTENDED = R"({"unattended": true})";
    const StatusEvent ONLINE_TEXT{"ONLINE — Ready for remote access."};
    struct Case {
        const char* name;
        std::optional<std::string> record;  // none: the credential read keeps failing
        const char* settings;
        std::vector<ControllerEvent> worker;  // what the worker reports
        bool reported_at_10s;
    };
    const Case cases[] = {
        {"loading", std::nullopt, UNATTENDED, {}, false},
        {"registered, unattended, connecting",
         RECORD,
         UNATTENDED,
         {StatusEvent{"Connecting to your account…"}},
         false},
        {"registered, unattended, online then ended",
         RECORD,
         UNATTENDED,
         {ONLINE_TEXT, OnlineEvent{true},
          StatusEvent{"Connection ended: refused. Retrying in 4 seconds."}, OnlineEvent{false}},
         false},
        {"only a text that reads online", RECORD, UNATTENDED, {ONLINE_TEXT}, false},
        {"online", RECORD, UNATTENDED, {ONLINE_TEXT, OnlineEvent{true}}, true},
        {"connected",
         RECORD,
         UNATTENDED,
         {OnlineEvent{true}, StatusEvent{"CONNECTED — Your account is controlling this computer."}},
         true},
        {"connected, then a photo's status line",
         RECORD,
         UNATTENDED,
         {OnlineEvent{true}, StatusEvent{"Photo received: /home/u/Downloads/a.png"}},
         true},
        {"registered, unattended off", RECORD, "{}", {}, true},
        {"not registered", "", UNATTENDED, {}, true},
    };
    const std::string marker = (data_dir_ / "updates" / "9.0.0" / "healthy").string();
    for (const auto& c : cases) {
        updater_ = FakeUpdater{};
        updater_.form.reset();  // keep the scheduled check quiet
        workers_.clear();
        store_->fail_get.reset();
        store_->entries.clear();
        if (c.record) {
            store_record(*c.record);
        } else {
            store_->fail_get = "The collection is locked";
        }
        std::ofstream(data_dir_ / "settings.json") << c.settings;
        health_marker_ = marker;
        launch();
        settle(200ms);
        for (const ControllerEvent& event : c.worker) post(event);
        settle(9800ms);
        EXPECT_EQ(updater_.health_reports.size(), c.reported_at_10s ? 1u : 0u) << c.name;
        if (!c.reported_at_10s) {
            // Re-tested every 2 s until the start is healthy.
            settle(30s);
            EXPECT_TRUE(updater_.health_reports.empty()) << c.name;
            store_->fail_get.reset();
            post(OnlineEvent{true});
            settle(17s);  // the next credential read, then the next test
            EXPECT_EQ(updater_.health_reports.size(), 1u) << c.name;
        }
        settle(1min);
        EXPECT_EQ(updater_.health_reports, std::vector<std::string>(1, marker))
            << c.name << ": written once";
    }
}

TEST_F(ControllerTest, WithoutTheHealthArgumentNothingIsReported) {
    launch();
    settle(1min);
    EXPECT_TRUE(updater_.health_reports.empty());
}

TEST_F(ControllerTest, OpenAccountOpensTheServiceOrigin) {
    launch();
    app_->open_account();
    EXPECT_EQ(view_.opened_urls, std::vector<std::string>{"https://service.test"});
}

// Sign-in start: the entry follows the option on Windows and macOS, and the settings are saved
// only after the entry was written or removed.
class SigninTest : public ControllerTest, public ::testing::WithParamInterface<Os> {
  protected:
    void SetUp() override { os_ = GetParam(); }

    void write_settings(const std::string& text) {
        fs::create_directories(data_dir_);
        std::ofstream(data_dir_ / "settings.json", std::ios::binary) << text;
    }
    std::string settings() { return test::read_file(data_dir_ / "settings.json"); }
    bool reported_failure() {
        for (const std::string& status : view_.statuses) {
            if (status.rfind("Could not save startup settings: ", 0) == 0) return true;
        }
        return false;
    }
};

INSTANTIATE_TEST_SUITE_P(WindowsAndMac, SigninTest, ::testing::Values(Os::windows, Os::mac),
                         [](const auto& info) {
                             return info.param == Os::windows ? "Windows" : "Mac";
                         });

TEST_P(SigninTest, CheckBoxWritesAndRemovesTheEntryThenSaves) {
    launch();
    settle();
    app_->autostart_toggled(true);
    EXPECT_EQ(signin_->entry, start_command_);
    EXPECT_EQ(settings(), R"({"unattended": true, "autostart": true, "auto_update": true})");

    // Off twice: a missing entry is no failure.
    app_->autostart_toggled(false);
    app_->autostart_toggled(false);
    EXPECT_FALSE(signin_->entry.has_value());
    EXPECT_EQ(signin_->removals, 2);
    EXPECT_EQ(settings(), R"({"unattended": true, "autostart": false, "auto_update": true})");
    EXPECT_FALSE(reported_failure());
}

TEST_P(SigninTest, EveryStartOfARegisteredHostRewritesTheEntryWhileTheOptionIsOn) {
    store_record(RECORD);
    launch();
    settle();
    EXPECT_EQ(signin_->registrations, 1);
    // Moved elsewhere, the next start registers the new place.
    start_command_ = {"D:\\Apps\\vivavivodo.exe"};
    launch();
    settle();
    EXPECT_EQ(signin_->registrations, 2);
    EXPECT_EQ(signin_->entry, start_command_);

    write_settings(R"({"unattended": true, "autostart": false, "auto_update": true})");
    launch();
    settle();
    EXPECT_EQ(signin_->registrations, 2);
    EXPECT_EQ(signin_->removals, 0) << "a start with the option off leaves the entry alone";
}

TEST_P(SigninTest, EnrollmentWritesOrRemovesTheEntryWhateverTheOption) {
    for (bool autostart : {true, false}) {
        SCOPED_TRACE(autostart ? "option on" : "option off");
        signin_->entry = std::vector<std::string>{"an older entry"};
        write_settings(std::string(R"({"unattended": false, "autostart": )") +
                       (autostart ? "true" : "false") + R"(, "auto_update": true})");
        launch();
        settle();
        post(EnrolledEvent{boost::json::parse(RECORD).as_object()});
        settle();
        if (autostart) {
            EXPECT_EQ(signin_->entry, start_command_);
        } else {
            EXPECT_FALSE(signin_->entry.has_value());
        }
        EXPECT_FALSE(reported_failure());
    }
}

TEST_P(SigninTest, EnableAutomaticSwitchesTheOptionOnAndRegisters) {
    write_settings(R"({"unattended": false, "autostart": false, "auto_update": true})");
    store_record(RECORD);
    launch();
    settle();
    EXPECT_EQ(signin_->registrations, 0);
    app_->enable_automatic();
    EXPECT_EQ(signin_->entry, start_command_);
    EXPECT_TRUE(view_.options.autostart);
    EXPECT_EQ(workers_.size(), 1u);
}

TEST_P(SigninTest, RefusalIsShownAndTheSettingsFileKeepsItsBytes) {
    struct Case {
        const char* name;
        std::optional<std::string> refusal;
        std::optional<std::string> command_failure;
        std::string expected;
    };
    const Case cases[] = {
        {"entry refused", "Access is denied.", std::nullopt,
         "Could not save startup settings: Access is denied."},
        {"start command unknown", std::nullopt, "Cannot find the program's own file",
         "Could not save startup settings: Cannot find the program's own file"},
    };
    // Spacing that save would never write, so any rewrite shows.
    const std::string before = R"({"unattended":false,"autostart":true,"auto_update":true})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_settings(before);
        signin_->entry.reset();
        signin_->refusal = c.refusal;
        start_command_failure_ = c.command_failure;
        launch();
        settle();
        for (bool on : {false, true}) {
            app_->autostart_toggled(on);
            EXPECT_EQ(view_.status(), c.expected);
            EXPECT_EQ(app_->options().autostart, on) << "the option keeps the user's value";
            EXPECT_EQ(settings(), before);
            EXPECT_FALSE(signin_->entry.has_value());
        }
    }
}

TEST_P(SigninTest, DataFolderThatCannotBeMadeStopsBeforeTheEntry) {
    launch();
    settle();
    fs::remove_all(data_dir_);
    std::ofstream(data_dir_) << "a file where the folder should be";
    app_->autostart_toggled(true);
    EXPECT_EQ(view_.status().rfind("Could not save startup settings: ", 0), 0u) << view_.status();
    EXPECT_EQ(signin_->registrations, 0);
    EXPECT_EQ(start_commands_built_, 0);
}

TEST_F(ControllerTest, OtherSystemsOnlySaveTheOption) {
    launch();
    settle();
    app_->autostart_toggled(false);
    store_record(RECORD);
    launch();
    settle();
    post(EnrolledEvent{boost::json::parse(RECORD).as_object()});
    settle();
    EXPECT_EQ(test::read_file(data_dir_ / "settings.json"),
              R"({"unattended": true, "autostart": false, "auto_update": true})");
    EXPECT_EQ(start_commands_built_, 0);
    EXPECT_EQ(signin_->registrations + signin_->removals, 0);
    for (const std::string& status : view_.statuses) {
        EXPECT_EQ(status.find("Could not save startup settings"), std::string::npos);
    }
}

}  // namespace
}  // namespace vvd
