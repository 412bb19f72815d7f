/*
 * Carries out a staged update and undoes it when the new version doesn't prove healthy. apply
 * checks the plan, release and artifact, waits for the old host to end, lets install_files replace
 * the files under a journal, then starts the new version and polls for its marker. A failure
 * before the replacement phase leaves the installation untouched; a later one rolls back, records
 * the failed version and starts the old one again. run_installer turns the outcome into an exit
 * status and error.txt.
 */
#include "update/installer.h"

#include <boost/json.hpp>
#include <fstream>
#include <iostream>
#include <thread>

#include "build_config.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/files/files.h"
#include "platform/process/child_process.h"
#include "update/install_form.h"
#include "update/plan.h"
#include "update/plan_lock.h"
#include "update/release.h"

namespace vvd::updater {
namespace fs = std::filesystem;
namespace {

constexpr Logger LOG("update");

struct Change {
    fs::path source;
    fs::path destination;
    // Installed from the verified copy itself rather than from `source`, which is its record.
    Payload* verified = nullptr;
};

struct Restart {
    std::vector<std::string> command;
    fs::path working_directory;
};

// Starts the restart command with `extra` behind it. Only an Error is tried again; other
// exceptions leave at once.
std::unique_ptr<ChildProcess> start_version(const Restart& restart, std::vector<std::string> extra,
                                            const InstallOptions& options) {
    ProcessCommand command;
    command.arguments = restart.command;
    command.arguments.insert(command.arguments.end(), extra.begin(), extra.end());
    command.working_directory = restart.working_directory;
    command.no_window = true;
    command.new_session = true;
    for (int attempt = 1;; ++attempt) {
        try {
            return start_process(command);
        } catch (const Error& refused) {
            // With START_ATTEMPTS at 5, tries one to four are logged and followed by a pause, and
            // the fifth passes its error on.
            if (attempt >= START_ATTEMPTS) throw;
            LOG.warning(std::string("start refused, trying again: ") + refused.what());
        }
        if (options.start_retry_sleep)
            options.start_retry_sleep(std::chrono::seconds(1));
        else
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// The stage folder: where the plan lies, and error.txt and update.log beside it.
fs::path stage_of(const std::string& plan_path) {
    return resolved(utf8::to_path(plan_path)).parent_path();
}

// Whether the marker is a JSON object whose "version" is exactly this version, so a marker written
// by another version doesn't count.
bool marker_matches(const fs::path& marker, const std::string& version) {
    std::error_code ec;
    if (!fs::exists(marker, ec)) return false;
    try {
        boost::json::value parsed = boost::json::parse(read_whole(marker));
        const boost::json::value* found =
            parsed.is_object() ? parsed.as_object().if_contains("version") : nullptr;
        return found != nullptr && found->is_string() && found->get_string() == version;
    } catch (const std::exception&) {
        // A marker caught half-written counts as not there yet; the deadline still holds.
        return false;
    }
}

}  // namespace

InstallOptions install_options() {
    InstallOptions options;
    options.public_key = std::string(public_key());
    if (build::SHORT_UPDATE_WAITS) options.health_wait = std::chrono::seconds(20);
    return options;
}

Journal install_files(const fs::path& payload, const fs::path& target, InstallForm platform,
                      const fs::path& backup, const RenameHooks& hooks) {
    return install_files(Payload::copy_of(payload, backup), target, platform, backup, hooks);
}

// `target` is the executable itself on Windows and the install folder for the source install. New
// files are first gathered in backup/new, then put in place one by one. The returned journal lets
// the caller undo the whole installation later.
Journal install_files(Payload&& payload, const fs::path& target, InstallForm platform,
                      const fs::path& backup, const RenameHooks& hooks) {
    fs::create_directories(backup);
    std::vector<Change> changes;
    std::error_code ec;
    fs::path fresh = backup / "new";
    if (platform == InstallForm::windows) {
        if (target.filename() != WINDOWS_EXECUTABLE || !fs::is_regular_file(target, ec)) {
            throw Error("Unexpected Windows installation path");
        }
        fs::create_directories(fresh);
        // The start-up recovery compares the installed file with this one.
        fs::path file = fresh / WINDOWS_EXECUTABLE;
        payload.write_to(file);
        changes.push_back({file, target, &payload});
    } else {
        if (!fs::is_regular_file(target / desktop_module_name(), ec))
            throw Error("Mac installation not found");
        // The payload is used up here, so these changes carry no `verified` and are copied from
        // the unpacked files.
        unpack_install_archive(std::move(payload), fresh);
        for (const std::string& name : mac_files())
            changes.push_back({fresh / fs::path(name), target / fs::path(name)});
    }

    Journal journal;
    fs::path journal_file = backup / "journal.json";
    try {
        for (std::size_t number = 0; number < changes.size(); ++number) {
            const Change& change = changes[number];
            fs::create_directories(change.destination.parent_path());
            // Old files are saved under their position in the list, "0", "1" and so on, so equal
            // file names from different folders can't collide.
            fs::path copy = backup / std::to_string(number);
            bool existed = fs::exists(change.destination);
            if (existed) copy_preserving(change.destination, copy);
            // Recorded and written to disk before the destination is touched. If the process dies
            // in between, the journal already names the file and its copy; `existed` false says
            // that there was no old file and so no copy.
            journal.push_back({change.destination, copy, existed});
            write_journal(journal_file, journal);
            // Written in the destination's own folder, so putting it in place needn't cross file
            // systems and the destination isn't seen half-written.
            fs::path beside = change.destination;
            beside += ".update-new";
            if (change.verified) {
                // Held shut to other writers until it has taken the destination's place.
                Payload::Held held = change.verified->write_held(beside);
                replace_retry(beside, change.destination, hooks);
            } else {
                copy_preserving(change.source, beside);
                replace_retry(beside, change.destination, hooks);
            }
        }
    } catch (...) {
        // The change that failed is already in the journal, so it is undone together with the
        // earlier ones.
        rollback(journal, hooks);
        throw;
    }
    return journal;
}

bool parent_running(long pid) {
    return process_running(pid);
}

void apply(const std::string& plan_path, const InstallOptions& options) {
    fs::path plan_file = resolved(utf8::to_path(plan_path));
    fs::path stage = plan_file.parent_path();
    fs::path updates = stage.parent_path();
    // Taken before the plan is read and held until apply ends, through both waits and a rollback.
    PlanLock lock(plan_file);
    UpdatePlan plan = read_plan(plan_file);

    Release release = verify(boost::json::parse(read_whole(stage / "release.json")), plan.platform,
                             std::nullopt, options.public_key);
    // The artifact is read once: what is checked here is what gets installed, whatever lies at its
    // path after the wait.
    Payload payload = Payload::copy_of(stage / release.artifact.file, stage / "backup");
    if (payload.size() != release.artifact.size || payload.sha256() != release.artifact.sha256) {
        throw Error("Staged update no longer matches signed release");
    }

    const fs::path& target = plan.target;
    Restart restart;
    if (plan.platform == InstallForm::windows) {
        restart.command = {utf8::from_path(target)};
    } else {
        // Checked before the wait, so an incomplete plan fails while nothing has been replaced.
        if (plan.launcher.empty()) throw Error("The update plan has no \"launcher\"");
        restart.command = {utf8::from_path(plan.launcher),
                           utf8::from_path(target / desktop_module_name())};
    }
    restart.working_directory = target.parent_path();

    auto deadline = std::chrono::steady_clock::now() + options.parent_wait;
    std::function<bool(long)> running =
        options.parent_running ? options.parent_running : &parent_running;
    // Asked before the deadline is looked at, so a host that is already gone costs no wait. A
    // timeout here is thrown outside the try below: no file has changed, so nothing is rolled back
    // or restarted.
    while (running(plan.parent)) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw Error("Host did not exit; update cancelled");
        std::this_thread::sleep_for(options.parent_poll);
    }

    fs::path marker = stage / "healthy";
    // A marker left by an earlier run could carry the same version and pass for a healthy start.
    fs::remove(marker);

    // Stays empty if install_files throws, since that has already undone its own changes; the
    // rollback below then has no entries to work on.
    Journal journal;
    try {
        journal = install_files(std::move(payload), target, plan.platform, stage / "backup");
        LOG.info("installed " + release.version + "; starting it");
        std::unique_ptr<ChildProcess> started =
            start_version(restart, {"--update-health", utf8::from_path(marker)}, options);
        auto health_deadline = std::chrono::steady_clock::now() + options.health_wait;
        while (std::chrono::steady_clock::now() < health_deadline) {
            // Looked at before the process state, so a version that reported health and ended
            // between two polls still counts as a success.
            if (marker_matches(marker, release.version)) {
                write_replacing(stage / "success", release.version);
                return;
            }
            if (!started->running()) {
                LOG.warning("the new version ended without reporting a healthy start");
                break;
            }
            std::this_thread::sleep_for(options.health_poll);
        }
        // Still running here means that the health wait ran out. It is told to stop first because
        // the rollback replaces the files it was started from.
        if (started->running()) {
            LOG.warning("the new version did not report a healthy start in time; stopping it");
            started->terminate();
            if (!started->wait_for(options.stop_wait)) throw Timeout();
        }
        // Reached after an early end as well as after a timeout, so both go through the one
        // rollback below.
        throw Error("New version did not report a healthy startup");
    } catch (const std::exception& failure) {
        LOG.warning(std::string("update failed, rolling back: ") + failure.what());
        rollback(journal);
        // Written after the rollback and before the restart, so it is in place when the old
        // version runs. It lies beside the stage folder, not in it.
        write_replacing(updates / ("failed-" + release.version), "Update rolled back");
        // The same command as for the new version, which now finds the restored files, and without
        // the health arguments.
        start_version(restart, {}, options);
        throw;
    }
}

// Doesn't let a std::exception out: a failure to write error.txt is only logged, and the status
// stays 1.
int run_installer(const std::string& plan_path) {
    try {
        apply(plan_path);
        return 0;
    } catch (const std::exception& failure) {
        // Whole or not at all: whoever sees the file reads the complete text.
        try {
            write_replacing(stage_of(plan_path) / "error.txt", failure.what());
        } catch (const std::exception& unwritten) {
            LOG.error(std::string("error.txt: ") + unwritten.what());
        }
        std::cerr << failure.what() << "\n";
        return 1;
    }
}

int run_update_process(const std::string& plan_path) {
    // A host hands over with no streams: its log is kept beside the plan as well.
    std::FILE* log = open_file(stage_of(plan_path) / "update.log", "a");
    // A log that can't be opened doesn't stop the update; it goes on without the file.
    if (log != nullptr) also_log_to(log);
    return run_installer(plan_path);
}

int module_main(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0] != "--apply-update") return 0;
    return run_update_process(args[1]);
}

}  // namespace vvd::updater
