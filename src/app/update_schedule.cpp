#include "app/update_schedule.h"

#include <exception>

#include "core/log.h"
#include "core/version.h"

namespace vvd {
namespace {

constexpr Logger LOG("app");

}  // namespace

UpdateSchedule::UpdateSchedule(Deps deps)
    : deps_(std::move(deps)),
      // No hand-off in the first two minutes, with or without a viewer.
      last_busy_(deps_.now()) {}

void UpdateSchedule::arm() {
    deps_.scheduler.after(HEALTH_DELAY, [this] { mark_update_healthy(); });
    deps_.scheduler.after(FIRST_UPDATE_DELAY, [this] { scheduled_update(); });
}

void UpdateSchedule::busy_now() {
    last_busy_ = deps_.now();
}

void UpdateSchedule::check_updates() {
    if (checking_ || stage_ || applying_) return;
    if (!deps_.updates.platform_name()) {
        deps_.show("Automatic updates require the Windows app or the Mac source package.");
        return;
    }
    checking_ = true;
    deps_.show("Checking for a signed update…");
    deps_.spawn([check = deps_.updates.check, data_dir = deps_.data_dir, events = deps_.events] {
        try {
            events->post(UpdateCheckedEvent{check(data_dir)});
        } catch (const std::exception& failure) {
            events->post(UpdateErrorEvent{failure.what()});
        } catch (...) {
            events->post(UpdateErrorEvent{"Unexpected failure"});
        }
    });
}

void UpdateSchedule::checked(const UpdateCheckedEvent& event) {
    checking_ = false;
    stage_ = event.stage;
    if (stage_) {
        LOG.info("update staged in " + stage_->string());
        apply_update_when_idle();
    } else {
        deps_.show(std::string("Version ") + VERSION + " · Up to date");
    }
}

void UpdateSchedule::failed(const UpdateErrorEvent& event) {
    checking_ = false;
    deps_.show("Update check postponed: " + event.text);
}

void UpdateSchedule::options_saved() {
    if (deps_.situation().auto_update && stage_) {
        deps_.scheduler.after(APPLY_AFTER_SAVE, [this] { apply_update_when_idle(); });
    }
}

void UpdateSchedule::scheduled_update() {
    deps_.scheduler.after(UPDATE_INTERVAL, [this] { scheduled_update(); });
    if (deps_.situation().auto_update) check_updates();
}

void UpdateSchedule::mark_update_healthy() {
    if (!deps_.health_marker) return;
    UpdateSituation now = deps_.situation();
    if (now.loading || now.awaiting_online) {
        deps_.scheduler.after(HEALTH_RETRY, [this] { mark_update_healthy(); });
        return;
    }
    try {
        if (deps_.updates.report_healthy(*deps_.health_marker, deps_.data_dir)) {
            LOG.info("healthy start reported");
        } else {
            LOG.warning("health marker outside this host's updates folder: not written");
        }
    } catch (const std::exception& failure) {
        // The update process rolls back when it sees no marker; nothing else can be done here.
        LOG.error(std::string("health marker not written: ") + failure.what());
    }
}

void UpdateSchedule::apply_update_when_idle() {
    if (!stage_ || applying_) return;
    UpdateSituation now = deps_.situation();
    if (!now.auto_update) {
        deps_.show("Update downloaded. Enable automatic updates to install.");
        return;
    }
    if (now.loading || now.busy || deps_.now() - last_busy_ < IDLE_BEFORE_UPDATE) {
        deps_.show("Update ready · Waiting until remote access has been idle for 2 minutes");
        deps_.scheduler.after(IDLE_RETRY, [this] { apply_update_when_idle(); });
        return;
    }
    try {
        deps_.updates.launch_helper(*stage_, deps_.data_dir);
        applying_ = true;
        deps_.show("Installing update. Vivavivodo will reopen automatically…");
        deps_.close_for_update();
    } catch (const std::exception& failure) {
        deps_.show(std::string("Update postponed: ") + failure.what());
    }
}

}  // namespace vvd
