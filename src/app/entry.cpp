/*
 * Turns the command line into one of three runs: applying an update plan, a smoke test, or the
 * normal host. The update path leaves first, before the data directory is looked up; the others go
 * through the check for an interrupted Windows update and then into run_host. That function builds
 * the toolkit, wires the platform, account, update and session functions into App as callbacks,
 * and shows the window. Exceptions from the recovery check or from run_host end up in the start-up
 * error log and on standard error, with exit status 1.
 */
#include "app/entry.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "account/api.h"
#include "account/tls.h"
#include "app/command_line.h"
#include "app/controller.h"
#include "app/instance_lock.h"
#include "app/startup_log.h"
#include "app/toolkit.h"
#include "build_config.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "core/process_paths.h"
#include "core/utf8.h"
#include "platform/arguments/arguments.h"
#include "platform/autostart/autostart.h"
#include "platform/keep_awake/keep_awake.h"
#include "platform/permissions/permissions.h"
#include "platform/process/child_process.h"
#include "platform/user_folders/user_folders.h"
#include "session/host.h"
#include "update/install_form.h"
#include "update/installer.h"
#include "update/recovery.h"
#include "update/stage.h"

namespace vvd {
namespace {

// The installer runs before any toolkit, store or network code is touched.
int apply_update(const CommandLine& line) {
    if (!line.plan_path) {
        std::cerr << "--apply-update needs the path of an update plan\n";
        return 1;
    }
    return updater::run_update_process(*line.plan_path);
}

// The Windows program is its own launcher: an update whose process was killed part-way is undone
// before anything else runs. When this very file was the unfinished version, the previous one
// now stands in its place and is started with the same arguments; true then, and this process
// ends.
bool handed_to_previous_version(const std::vector<std::string>& args,
                                const std::filesystem::path& data_dir) {
    // platform_name() yields an optional, and an empty one equals no form, so an unknown install
    // form also skips the recovery.
    if (updater::platform_name() != updater::InstallForm::windows) return false;
    std::filesystem::path self;
    try {
        self = program_path();
        if (!updater::recover_interrupted_windows_update(data_dir / "updates", self)) return false;
    } catch (const std::exception& failure) {
        // A failed check does not stop the start: the error is printed and this version carries
        // on.
        std::cerr << "Checking for an interrupted update failed: " << failure.what() << "\n";
        return false;
    }
    ProcessCommand command;
    // The program path goes first because `args` came without it: {"a", "b"} becomes {self, "a",
    // "b"}.
    command.arguments.push_back(utf8::from_path(self));
    command.arguments.insert(command.arguments.end(), args.begin(), args.end());
    command.working_directory = std::filesystem::current_path();
    // Outside the try block on purpose of control flow: a failed start reaches run_process, which
    // reports it and returns 1 instead of going on with this process.
    start_process(command);
    return true;
}

// The static executable is the packaged build; in the module-file form (the source install) this
// code lives in the desktop module file that the launcher runs.
std::vector<std::string> sign_in_command() {
    std::filesystem::path executable = program_path();
    // The address of this function identifies the file its code was loaded from: the executable
    // itself in a static build, the module file otherwise.
    std::filesystem::path desktop = module_path(reinterpret_cast<const void*>(&sign_in_command));
    std::error_code ec;
    // Compares the files themselves and not the spelling of their paths, so a link to the same
    // file still counts as packaged.
    const bool packaged = std::filesystem::equivalent(desktop, executable, ec);
    // On an error equivalent() also returns false, which would pass for the module-file form and
    // give a wrong command, so the error is tested separately.
    if (ec) throw Error("Cannot find the desktop module file: " + ec.message());
    return start_command(packaged, executable, desktop);
}

// Returns null when the registration cannot be made; the host starts all the same.
std::shared_ptr<SigninRegistration> signin_registration(const std::filesystem::path& data_dir) {
    try {
        return make_signin_registration(user_folders().home, data_dir);
    } catch (const std::exception& failure) {
        // Without a home folder there is no entry to write; changing the option says so.
        std::cerr << "Sign-in start: " << failure.what() << "\n";
        return nullptr;
    }
}

// Leaves the proof of a successful smoke test in "work" under the launch folder. The folder must
// exist already, and an earlier result is overwritten.
void write_smoke_result(const std::filesystem::path& launch, const std::string& title) {
    std::filesystem::path work = launch / "work";
    if (!std::filesystem::is_directory(work)) {
        throw Error("The smoke test needs the folder " + work.string());
    }
    boost::json::object result;
    result["ok"] = true;
    result["title"] = title;
    std::ofstream out(work / "v2-smoke.json", std::ios::binary | std::ios::trunc);
    out << write_json(result);
    // Closing flushes the buffered text, so the test below also catches a write that fails only at
    // this point.
    out.close();
    if (!out) throw Error("Cannot write " + (work / "v2-smoke.json").string());
}

// `argc` stays a reference all the way to the toolkit, because QApplication keeps referring to it
// for as long as it lives.
int run_host(int& argc, char** argv, const CommandLine& line, const std::filesystem::path& launch,
             const std::filesystem::path& data_dir) {
    // Declared outside the branch so that the lock is held for the whole run and not just for the
    // test. On other systems it stays null and no lock is taken here.
    std::unique_ptr<InstanceLock> lock;
    if (current_os() == Os::mac) {
        lock = std::make_unique<InstanceLock>(data_dir);
        if (!lock->held()) {
            std::cout << ALREADY_RUNNING << "\n";
            // Finding another instance is a normal outcome, hence status 0.
            return 0;
        }
    }

    // Made before App, which is given its view and scheduler; on the smoke-test path the reverse
    // order of destruction then removes App first.
    std::unique_ptr<Toolkit> toolkit = make_toolkit(argc, argv);

    std::string server = build::SERVER;
    std::shared_ptr<CredentialStore> store = make_credential_store();
    App app(AppDeps{
        .view = toolkit->view(),
        .scheduler = toolkit->scheduler(),
        .store = store,
        .make_worker =
            [server](const boost::json::object& credentials, std::shared_ptr<EventQueue> events) {
                // Each call builds fresh settings and a new Host. The platform functions are
                // passed as callables, so nothing is opened or looked up while the settings are
                // being filled.
                HostSettings settings;
                settings.server = server;
                settings.tls = [] { return tls(); };
                settings.keep_awake = [] { return make_keep_awake(); };
                settings.session.permission_error = [] { return mac_support::permission_error(); };
                settings.session.open_screen = [] { return make_screen_capture(); };
                settings.session.open_input = [] { return make_input_facility(); };
                return std::make_shared<Host>(credentials, std::move(events), std::move(settings));
            },
        .spawn = [](std::function<void()> job) { std::thread(std::move(job)).detach(); },
        .permission_error = [] { return mac_support::permission_error(); },
        .request_permissions = [] { mac_support::permissions(true); },
        .api = std::make_shared<ServiceApi>(server),
        .data_dir = data_dir,
        .server = server,
        .smoke_test = line.smoke_test,
        .health_marker = line.health_marker,
        .updates =
            {
                .platform_name =
                    [] {
                        // An install form becomes its name; no form stays an empty optional.
                        std::optional<updater::InstallForm> form = updater::platform_name();
                        return form ? std::optional<std::string>(updater::form_name(*form))
                                    : std::nullopt;
                    },
                .check = [](const std::filesystem::path& dir) { return updater::check(dir); },
                .launch_helper =
                    [](const std::filesystem::path& stage, const std::filesystem::path& dir) {
                        updater::launch_helper(stage, dir);
                    },
                .report_healthy =
                    [](const std::string& marker, const std::filesystem::path& dir) {
                        return updater::report_healthy(marker, dir);
                    },
            },
        .signin = signin_registration(data_dir),
        .start_command = [] { return sign_in_command(); },
    });
    toolkit->show();
    // Needs the finished App, since a termination request is passed on to its quit_app().
    toolkit->quit_on_terminate(app);

    if (line.smoke_test) {
        // Handles the events queued by show() once, without entering the loop that would wait for
        // a user.
        toolkit->process_pending();
        write_smoke_result(launch, toolkit->title());
        toolkit->hide();
        // This path returns normally and so runs the destructors, unlike the one below.
        return 0;
    }
    // Blocks until the event loop is told to exit, which the window's destroy() does.
    toolkit->run();
    // Background threads are abandoned here; they must not keep the process alive.
    std::fflush(nullptr);
    // _Exit runs no destructors and need not flush the C streams, so the flush has to come first.
    // The status is 0 however the loop ended.
    std::_Exit(0);
}

}  // namespace

int run_process(int argc, char** argv) {
    // Taken before anything else runs, so the smoke test finds its "work" folder under the
    // directory the process was started in.
    std::filesystem::path launch = std::filesystem::current_path();
    std::vector<std::string> given = utf8_arguments(argc, argv);
    // Drops the program name. The test for an empty list keeps the start iterator from passing the
    // end.
    std::vector<std::string> args(given.begin() + (given.empty() ? 0 : 1), given.end());
    CommandLine line = parse_command_line(args);
    if (line.apply_update) return apply_update(line);

    // Resolved ahead of the try block because the handler needs it to place the log.
    std::filesystem::path data_dir = data_directory();
    try {
        if (handed_to_previous_version(args, data_dir)) return 0;
        return run_host(argc, argv, line, launch, data_dir);
    } catch (const std::exception& failure) {
        // Built before the log is written, so the report still reaches standard error when the log
        // cannot be.
        std::string report = failure_report(failure);
        try {
            write_startup_error(data_dir, report);
        } catch (const std::exception& log_failure) {
            std::cerr << "Cannot write the start-up error log: " << log_failure.what() << "\n";
        }
        std::cerr << report;
        return 1;
    }
}

}  // namespace vvd
