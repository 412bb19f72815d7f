#include "app/controller.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "core/json_writer.h"
#include "fakes/fake_credential_store.h"
#include "fakes/fake_scheduler.h"
#include "fakes/fake_session_worker.h"
#include "fakes/fake_view.h"
#include "support/test_paths.h"

namespace vvd {
namespace {

using namespace std::chrono_literals;

const char* RECORD =
    R"({"id": "d1", "token": "t", "secret": "s", "email": "a@example.com", "name": "Desk"})";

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
                    workers_.push_back(std::make_shared<test::FakeSessionWorker>(events));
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
            .os = os_,
        });
    }

    void store_record(const std::string& text) {
        store_->entries[{"Direvevuvu2", "device"}] = text;
    }
    void post(const std::string& kind, std::any value = {}) {
        app_->events()->post(kind, std::move(value));
    }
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
    std::string permission_message_;
    bool permission_throws_ = false;
    int permission_requests_ = 0;
    Os os_ = Os::other;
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
    post("status", std::string("Connection ended: x. Retrying in 4 seconds."));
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

TEST_F(ControllerTest, PumpSurvivesBadEventsAndIgnoresUnknownKinds) {
    launch();
    settle();
    post("no_such_kind", std::string("x"));
    post("status", 42);  // a value of the wrong type fails its handler
    post("status", std::string("after the failure"));
    settle();
    EXPECT_EQ(view_.status(), "after the failure");
    post("status", std::string("next pass"));
    settle();
    EXPECT_EQ(view_.status(), "next pass");
}

TEST_F(ControllerTest, EnrolledRecordIsShownAndStarted) {
    launch();
    settle();
    view_.fields = {"a@example.com", "a long password", "123456", "Desk"};
    post("enrolled", boost::json::parse(RECORD).as_object());
    settle();
    EXPECT_EQ(view_.fields.password, "");
    EXPECT_EQ(view_.fields.otp, "");
    EXPECT_EQ(view_.fields.email, "a@example.com");
    EXPECT_FALSE(view_.login_form_visible);
    EXPECT_EQ(workers_.size(), 1u);

    post("enroll_error", std::string("Invalid email or password."));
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
    launch(true);
    EXPECT_EQ(scheduler_.pending(), 1u) << "only the pump";
    launch(false);
    EXPECT_EQ(scheduler_.pending(), 3u) << "the pump, the health report and the first check";
}

TEST_F(ControllerTest, OpenAccountOpensTheServiceOrigin) {
    launch();
    app_->open_account();
    EXPECT_EQ(view_.opened_urls, std::vector<std::string>{"https://service.test"});
}

}  // namespace
}  // namespace vvd
