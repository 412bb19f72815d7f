#include "update/stage.h"

#include <boost/json.hpp>
#include <system_error>

#include "core/error.h"
#include "core/json_writer.h"
#include "core/process_paths.h"
#include "platform/process/child_process.h"
#include "update/download.h"
#include "update/install_form.h"
#include "update/installer.h"
#include "update/release.h"
#include "update/update_files.h"
#include "update/version.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vvd::updater {
namespace fs = std::filesystem;
namespace {

constexpr unsigned long DETACHED_NO_WINDOW = 0x08000008;

long own_pid() {
#ifndef _WIN32
    return static_cast<long>(::getpid());
#else
    return static_cast<long>(GetCurrentProcessId());
#endif
}

// The updater module's own file: the directory that holds it is the source install's.
fs::path own_module_file() {
    return module_path(reinterpret_cast<const void*>(&own_module_file));
}

}  // namespace

std::optional<fs::path> check(const fs::path& data_dir) {
    std::optional<std::string> platform = platform_name();
    if (!platform) return std::nullopt;
    return check(data_dir, ReleaseSource{*platform, release_server(), std::string(public_key())});
}

std::optional<fs::path> check(const fs::path& data_dir, const ReleaseSource& source) {
    const DownloadOptions& server = source.server;
    boost::json::value envelope =
        boost::json::parse(read_url(server.origin + "/downloads/updates/stable.json", ENVELOPE_LIMIT, server));
    Release release = verify(envelope, source.platform, std::nullopt, source.public_key);
    if (version(boost::json::value(release.version)) <= version(boost::json::value(VERSION))) {
        return std::nullopt;
    }
    fs::path updates = data_dir / "updates";
    std::error_code ec;
    if (fs::exists(updates / ("failed-" + release.version), ec)) {
        throw Error("The previous update was rolled back. Waiting for a newer release.");
    }
    fs::path stage = updates / release.version;
    fs::create_directories(stage);
    std::string bytes = read_url(server.origin + "/downloads/updates/" + release.artifact.file,
                                 static_cast<std::size_t>(release.artifact.size), server);
    if (!matches(bytes, release.artifact)) throw Error("Update checksum mismatch");
    write_replacing(stage / release.artifact.file, bytes);
    write_replacing(stage / "release.json", write_json(envelope));
    return stage;
}

void launch_helper(const fs::path& stage_dir, const fs::path& data_dir) {
    std::optional<std::string> platform = platform_name();
    if (!platform) throw Error("Automatic updates require the Windows app or the Mac source package.");
    HandOff hand_off{*platform, std::string(public_key()), program_path(), own_module_file(), own_pid(), {}};
    bool windows = *platform == FORM_WINDOWS;
    hand_off.start = [windows](const std::vector<std::string>& arguments, const fs::path& stage) {
        ProcessCommand command;
        command.arguments = arguments;
        command.working_directory = stage;
        command.null_streams = true;
        if (windows) command.windows_flags = DETACHED_NO_WINDOW;
        else command.new_session = true;
        start_process(command);
    };
    launch_helper(stage_dir, data_dir, hand_off);
}

void launch_helper(const fs::path& stage_dir, const fs::path& data_dir, const HandOff& hand_off) {
    fs::path stage = resolved(stage_dir);
    Release release = verify(boost::json::parse(read_whole(stage / "release.json")), hand_off.platform,
                             std::nullopt, hand_off.public_key);
    fs::path artifact = stage / release.artifact.file;
    if (!matches(read_whole(artifact), release.artifact)) throw Error("Staged update checksum mismatch");

    bool windows = hand_off.platform == FORM_WINDOWS;
    fs::path target = windows ? resolved(hand_off.launcher) : resolved(hand_off.module_file).parent_path();
    boost::json::object plan;
    plan["platform"] = hand_off.platform;
    plan["target"] = target.string();
    plan["launcher"] = hand_off.launcher.string();
    plan["parent"] = hand_off.pid;
    plan["data_dir"] = resolved(data_dir).string();
    fs::path plan_file = stage / "plan.json";
    write_replacing(plan_file, write_json(plan));

    if (windows) {
        hand_off.start({artifact.string(), "--apply-update", plan_file.string()}, stage);
        return;
    }
    fs::path helper = stage / update_helper_name();
    fs::path beside = helper;
    beside += ".new";
    copy_preserving(hand_off.module_file, beside);
    fs::rename(beside, helper);
    hand_off.start({hand_off.launcher.string(), helper.string(), "--apply-update", plan_file.string()}, stage);
}

bool report_healthy(const std::string& marker_argument, const fs::path& data_dir) {
    fs::path marker = resolved(marker_argument);
    if (marker.parent_path().parent_path() != resolved(data_dir / "updates")) return false;
    boost::json::object health;
    health["version"] = VERSION;
    health["pid"] = own_pid();
    // Written beside and renamed, so the update process never reads half a marker.
    write_replacing(marker, write_json(health));
    return true;
}

}  // namespace vvd::updater
