#include "app/controller.h"

#include <boost/json.hpp>
#include <exception>

#include "account/enrollment.h"
#include "core/error.h"
#include "core/log.h"
#include "core/process_paths.h"
#include "remote/clipboard_bridge.h"

namespace vvd {
namespace {

constexpr Logger LOG("app");

std::string text_member(const boost::json::object& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->value().is_string()) {
        throw Error(std::string("the record has no text \"") + key + "\"");
    }
    return std::string(it->value().get_string());
}

}  // namespace

App::App(AppDeps deps)
    : deps_(std::move(deps)),
      view_(deps_.view),
      scheduler_(deps_.scheduler),
      updates_({.scheduler = deps_.scheduler,
                .updates = deps_.updates,
                .data_dir = deps_.data_dir,
                .spawn = deps_.spawn,
                .events = events_,
                .now = deps_.now,
                .health_marker = deps_.health_marker,
                .situation = [this] { return update_situation(); },
                .show = [this](const std::string& text) { set_update_status(text); },
                .close_for_update =
                    [this] {
                        stop();
                        scheduler_.after(UPDATE_QUIT_DELAY, [this] { view_.destroy(); });
                    }}) {
    view_.attach(*this);
    try {
        load_settings(deps_.data_dir, options_);
    } catch (const std::exception& failure) {
        LOG.warning(std::string("settings not applied: ") + failure.what());
    }
    view_.set_options(options_);
    permission_retry_.reset();
    loading_ = true;
    view_.set_register_enabled(false);
    set_status("Loading secure storage. Unlock Keychain if macOS asks.");
    read_credentials();
    scheduler_.after(PUMP_INTERVAL, [this] { poll(); });
    if (!deps_.smoke_test) updates_.arm();
}

void App::read_credentials() {
    loading_ = true;
    view_.set_register_enabled(false);
    deps_.spawn([store = deps_.store, events = events_] {
        try {
            events->post(CredentialsLoadedEvent{store->get(SERVICE, "device")});
        } catch (const std::exception& failure) {
            events->post(CredentialsErrorEvent{failure.what()});
        }
    });
}

void App::poll() {
    if (host_ && host_->busy()) updates_.busy_now();
    while (auto event = events_->try_take()) handle(*event);
    publish_snapshot();
    scheduler_.after(PUMP_INTERVAL, [this] { poll(); });
}

void App::handle(ControllerEvent& event) {
    try {
        std::visit([this](auto& e) { handle(e); }, event);
    } catch (const std::exception& failure) {
        LOG.error(std::string("handling \"") + kind_of(event) + "\" failed: " + failure.what());
    }
}

void App::handle(StatusEvent& event) {
    set_status(event.text);
}

void App::handle(OnlineEvent& event) {
    worker_online_ = event.online;
}

void App::handle(StoppedEvent&) {
    worker_stopped();
}

void App::handle(CredentialsLoadedEvent& event) {
    credentials_loaded(event.text);
}

void App::handle(CredentialsErrorEvent& event) {
    set_status("Secure storage unavailable. Retrying in 15 seconds. Unlock Keychain if prompted. " +
               event.text);
    scheduler_.after(CREDENTIAL_RETRY, [this] { read_credentials(); });
}

void App::handle(EnrolledEvent& event) {
    enrolled(event.record);
}

void App::handle(EnrollErrorEvent& event) {
    view_.set_register_enabled(true);
    set_status("Error: " + event.text);
}

void App::handle(UpdateCheckedEvent& event) {
    updates_.checked(event);
}

void App::handle(UpdateErrorEvent& event) {
    updates_.failed(event);
}

void App::handle(ClipboardEvent& event) {
    const std::shared_ptr<ClipboardRequest>& request = event.request;
    // Nobody waits any more, or the asking worker has been replaced: leave the clipboard alone.
    if (request->handle->done || !asked_by(*request, host_)) return;
    serve_clipboard_request(request, view_);
}

void App::credentials_loaded(const std::optional<std::string>& text) {
    loading_ = false;
    view_.set_register_enabled(true);
    if (!text || text->empty()) {
        set_status("Sign in below to register this computer.");
        return;
    }
    try {
        boost::json::value parsed = boost::json::parse(*text);
        if (!parsed.is_object()) throw Error("the record is not a JSON object");
        credentials_ = std::move(parsed.get_object());
        ready();
        if (options_.autostart) startup_changed();
        if (options_.unattended) scheduler_.after(START_DELAY, [this] { start(); });
    } catch (const std::exception& failure) {
        // A record that cannot name this computer cannot run a session either.
        credentials_.reset();
        set_status(std::string("Invalid saved credentials: ") + failure.what());
    }
}

void App::enrolled(const boost::json::object& record) {
    view_.clear_secret_fields();
    credentials_ = record;
    save();
    ready();
    startup_changed();
    if (options_.unattended) start();
}

void App::worker_stopped() {
    LOG.info("session worker stopped");
    host_.reset();
    worker_online_ = false;
    view_.set_start_enabled(true);
    if (stop_notice_shown_) set_status("Remote access stopped.");
}

void App::save() {
    save_settings(deps_.data_dir, options_);
    updates_.options_saved();
}

void App::ready() {
    const boost::json::object& record = credentials_.value();
    std::string identity = text_member(record, "name") + "  ·  ID " + text_member(record, "id") +
                           "\n" + text_member(record, "email");
    view_.set_login_form_visible(false);
    set_identity(identity);
    set_status("Computer registered. Allow unattended access, then select Start remote access.");
}

void App::start() {
    if (host_) return;
    if (!credentials_) {
        set_status("Register this computer first.");
        return;
    }
    if (!options_.unattended) {
        set_status("Enable Allow my account to connect above.");
        return;
    }
    std::string missing;
    try {
        missing = deps_.permission_error();
    } catch (const std::exception& failure) {
        set_status(std::string("Cannot verify Mac permissions: ") + failure.what());
        return;
    }
    if (!missing.empty()) {
        set_status(missing);
        if (!permission_retry_) {
            permission_retry_ = scheduler_.after(PERMISSION_RETRY, [this] { retry_permissions(); });
        }
        return;
    }
    save();
    host_ = deps_.make_worker(*credentials_, events_);
    deps_.spawn([host = host_] { host->run(); });
    view_.set_start_enabled(false);
}

void App::retry_permissions() {
    permission_retry_.reset();
    if (options_.unattended && credentials_ && !host_) start();
}

void App::stop() {
    if (permission_retry_) {
        scheduler_.cancel(*permission_retry_);
        permission_retry_.reset();
    }
    if (host_) {
        host_->stop();
        set_status("Stopping…");
        stop_notice_shown_ = true;
    }
}

void App::close() {
    if (credentials_ && options_.unattended) {
        LOG.info("window minimised; remote access stays allowed");
        view_.minimise();
        return;
    }
    quit_app();
}

void App::quit_app() {
    stop();
    scheduler_.after(QUIT_DELAY, [this] { view_.destroy(); });
}

void App::end_session() {
    LOG.info("the session ends");
    stop();
    const auto deadline = std::chrono::steady_clock::now() + deps_.session_end_wait;
    while (host_) {
        std::optional<ControllerEvent> event = events_->take_until(deadline);
        if (!event) {
            LOG.warning("the session worker did not stop before the session's end");
            break;
        }
        handle(*event);
    }
    view_.destroy();
}

void App::permission_changed() {
    if (!options_.unattended) stop();
    save();
    if (options_.unattended && credentials_) start();
}

void App::enable_automatic() {
    if (!credentials_) {
        set_status("Register this computer first.");
        return;
    }
    options_.unattended = true;
    options_.autostart = true;
    view_.set_options(options_);
    save();
    startup_changed();
    start();
}

void App::reset_device() {
    if (loading_) {
        set_status("Waiting for Keychain. Unlock it if macOS asks.");
        return;
    }
    if (host_) {
        stop();
        set_status("Stopping. Select Register again once the connection has stopped.");
        return;
    }
    try {
        if (credentials_) deps_.store->remove(SERVICE, "device");
        credentials_.reset();
        options_.unattended = false;
        view_.set_options(options_);
        save();
        set_identity("Register this computer again. Remove the old ID from your account page.");
        view_.set_login_form_visible(true);
        view_.set_register_enabled(true);
        publish_snapshot();
    } catch (const std::exception& failure) {
        set_status(failure.what());
    }
}

void App::open_account() {
    view_.open_url(deps_.server);
}

void App::unattended_toggled(bool on) {
    options_.unattended = on;
    publish_snapshot();
    permission_changed();
}

void App::autostart_toggled(bool on) {
    options_.autostart = on;
    startup_changed();
}

void App::auto_update_toggled(bool on) {
    options_.auto_update = on;
    save();
}

void App::enroll() {
    EnrollmentInput input = enrollment_input(view_.login_fields());
    if (auto refusal = validate_enrollment(input)) {
        set_status(*refusal);
        return;
    }
    view_.set_register_enabled(false);
    set_status("Registering computer…");
    deps_.spawn([input = std::move(input), store = deps_.store, api = deps_.api, events = events_] {
        enrollment_work(input, *store, *api, *events);
    });
}

void App::diagnose() {
    if (deps_.os == Os::mac) {
        try {
            deps_.request_permissions();
            std::string missing = deps_.permission_error();
            if (!missing.empty()) {
                set_status(missing);
                view_.open_url(ACCESSIBILITY_SETTINGS_URL);
                return;
            }
        } catch (const std::exception& failure) {
            set_status(std::string("Could not check macOS permissions: ") + failure.what());
            return;
        }
    }
    set_status(CHECKING_CONNECTION);
    publish_snapshot();
    deps_.spawn([api = deps_.api, snapshot = snapshot_, events = events_] {
        events->post(StatusEvent{check(*api, *snapshot)});
    });
}

void App::check_updates() {
    updates_.check_updates();
}

void App::perform(Action action, bool checked) {
    switch (action) {
        case Action::none:
            break;
        case Action::enroll:
            enroll();
            break;
        case Action::open_account:
            open_account();
            break;
        case Action::reset_device:
            reset_device();
            break;
        case Action::unattended:
            unattended_toggled(checked);
            break;
        case Action::autostart:
            autostart_toggled(checked);
            break;
        case Action::auto_update:
            auto_update_toggled(checked);
            break;
        case Action::check_updates:
            check_updates();
            break;
        case Action::start:
            start();
            break;
        case Action::stop:
            stop();
            break;
        case Action::enable_automatic:
            enable_automatic();
            break;
        case Action::diagnose:
            diagnose();
            break;
        case Action::quit:
            quit_app();
            break;
        case Action::close:
            close();
            break;
    }
}

UpdateSituation App::update_situation() const {
    return {.loading = loading_,
            .auto_update = options_.auto_update,
            .busy = host_ && host_->busy(),
            .awaiting_online = credentials_ && options_.unattended && !worker_online_};
}

// Brings the sign-in entry in line with the option, then saves. A refused registration leaves
// the settings file as it was, while the option keeps the user's value.
void App::startup_changed() {
    try {
        std::filesystem::create_directories(deps_.data_dir);
        if (deps_.os != Os::other) {
            std::vector<std::string> command = deps_.start_command();
            if (!deps_.signin) throw Error("Sign-in start is not available in this build");
            if (options_.autostart) {
                deps_.signin->register_command(command);
            } else {
                deps_.signin->unregister();
            }
        }
        save();
    } catch (const std::exception& failure) {
        set_status(std::string("Could not save startup settings: ") + failure.what());
    }
}

void App::set_status(const std::string& text) {
    stop_notice_shown_ = false;
    view_.set_status(text);
    LOG.info("status: " + text);
}

void App::set_identity(const std::string& text) {
    view_.set_identity(text);
}

void App::set_update_status(const std::string& text) {
    view_.set_update_status(text);
    LOG.info("update status: " + text);
}

void App::publish_snapshot() {
    snapshot_->set({credentials_.has_value(), options_.unattended});
}

}  // namespace vvd
