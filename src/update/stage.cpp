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

#ifndef _WIN32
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

std::string checked_artifact(const fs::path& file, const Artifact& artifact, const char* mismatch) {
    std::string bytes = read_whole(file);
    if (static_cast<std::int64_t>(bytes.size()) != artifact.size || sha256_hex(bytes) != artifact.sha256) {
        throw Error(mismatch);
    }
    return bytes;
}

// The updater module's own file: the directory that holds it is the source install's.
fs::path own_module_file() {
    return module_path(reinterpret_cast<const void*>(&own_module_file));
}

}  // namespace

std::optional<fs::path> check(const fs::path& data_dir) {
    std::optional<std::string> platform = platform_name();
    if (!platform) return std::nullopt;
    DownloadOptions server = release_server();
    boost::json::value envelope =
        boost::json::parse(read_url(server.origin + "/downloads/updates/stable.json", ENVELOPE_LIMIT, server));
    Release release = verify(envelope, *platform);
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
    if (static_cast<std::int64_t>(bytes.size()) != release.artifact.size ||
        sha256_hex(bytes) != release.artifact.sha256) {
        throw Error("Update checksum mismatch");
    }
    write_replacing(stage / release.artifact.file, bytes);
    write_replacing(stage / "release.json", write_json(envelope));
    return stage;
}

void launch_helper(const fs::path& stage_dir, const fs::path& data_dir) {
    fs::path stage = resolved(stage_dir);
    std::optional<std::string> platform = platform_name();
    if (!platform) throw Error("Automatic updates require the Windows app or the Mac source package.");
    Release release = verify(boost::json::parse(read_whole(stage / "release.json")), *platform);
    fs::path artifact = stage / release.artifact.file;
    checked_artifact(artifact, release.artifact, "Staged update checksum mismatch");

    bool windows = *platform == FORM_WINDOWS;
    fs::path target = windows ? resolved(program_path()) : resolved(own_module_file()).parent_path();
    boost::json::object plan;
    plan["platform"] = *platform;
    plan["target"] = target.string();
    plan["launcher"] = program_path().string();
    plan["parent"] = own_pid();
    plan["data_dir"] = resolved(data_dir).string();
    fs::path plan_file = stage / "plan.json";
    write_replacing(plan_file, write_json(plan));

    ProcessCommand command;
    if (windows) {
        command.arguments = {artifact.string(), "--apply-update", plan_file.string()};
        command.windows_flags = DETACHED_NO_WINDOW;
    } else {
        fs::path helper = stage / update_helper_name();
        fs::path beside = helper;
        beside += ".new";
        copy_preserving(own_module_file(), beside);
        fs::rename(beside, helper);
        command.arguments = {program_path().string(), helper.string(), "--apply-update", plan_file.string()};
        command.new_session = true;
    }
    command.working_directory = stage;
    command.null_streams = true;
    start_process(command);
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
