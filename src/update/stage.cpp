#include "update/stage.h"

#include <boost/json.hpp>
#include <fstream>
#include <system_error>

#include "core/error.h"
#include "core/json_writer.h"
#include "core/process_paths.h"
#include "core/utf8.h"
#include "crypto/bytes.h"
#include "crypto/primitives.h"
#include "platform/files/files.h"
#include "platform/process/child_process.h"
#include "update/download.h"
#include "update/install_form.h"
#include "update/install_set.h"
#include "update/plan.h"
#include "update/release.h"
#include "update/version.h"

namespace vvd::updater {
namespace fs = std::filesystem;
namespace {

// Downloads the artifact beside its place in the stage, hashing it as it arrives, and renames it
// there only when it is the signed one: at no point is the whole artifact in memory.
void download_artifact(const ReleaseSource& source, const Artifact& artifact,
                       const fs::path& file) {
    fs::path beside = file;
    beside += ".download";
    try {
        crypto::Sha256 hash;
        std::int64_t size = 0;
        std::ofstream out(beside, std::ios::binary | std::ios::trunc);
        if (!out) throw Error(beside.string() + ": cannot be written");
        read_url(
            source.server.origin + "/downloads/updates/" + artifact.file,
            static_cast<std::size_t>(artifact.size),
            [&](std::string_view piece) {
                hash.update(crypto::byte_view(piece));
                size += static_cast<std::int64_t>(piece.size());
                out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            },
            source.server);
        out.close();
        if (!out) throw Error(beside.string() + ": cannot be written");
        if (size != artifact.size || crypto::to_hex(hash.finish()) != artifact.sha256) {
            throw Error("Update checksum mismatch");
        }
        flush_to_disk(beside);
        fs::rename(beside, file);
    } catch (...) {
        std::error_code ec;
        fs::remove(beside, ec);
        throw;
    }
    flush_to_disk(file.parent_path());
}

// The updater module's own file: the directory that holds it is the source install's.
fs::path own_module_file() {
    return module_path(reinterpret_cast<const void*>(&own_module_file));
}

}  // namespace

std::optional<fs::path> check(const fs::path& data_dir) {
    std::optional<InstallForm> platform = platform_name();
    if (!platform) return std::nullopt;
    return check(data_dir, ReleaseSource{*platform, release_server(), std::string(public_key())});
}

std::optional<fs::path> check(const fs::path& data_dir, const ReleaseSource& source) {
    const DownloadOptions& server = source.server;
    boost::json::value envelope = boost::json::parse(
        read_url(server.origin + "/downloads/updates/stable.json", ENVELOPE_LIMIT, server));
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
    download_artifact(source, release.artifact, stage / release.artifact.file);
    write_replacing(stage / "release.json", write_json(envelope));
    return stage;
}

void launch_helper(const fs::path& stage_dir, const fs::path& data_dir) {
    std::optional<InstallForm> platform = platform_name();
    if (!platform)
        throw Error("Automatic updates require the Windows app or the Mac source package.");
    HandOff hand_off{*platform,         std::string(public_key()), program_path(),
                     own_module_file(), current_process_id(),      {}};
    hand_off.start = [](const std::vector<std::string>& arguments, const fs::path& stage) {
        ProcessCommand command;
        command.arguments = arguments;
        command.working_directory = stage;
        command.null_streams = true;
        // Away from the old host's session and console, which end with it.
        command.new_session = true;
        command.no_window = true;
        command.detached = true;
        start_process(command);
    };
    launch_helper(stage_dir, data_dir, hand_off);
}

void launch_helper(const fs::path& stage_dir, const fs::path& data_dir, const HandOff& hand_off) {
    fs::path stage = resolved(stage_dir);
    Release release = verify(boost::json::parse(read_whole(stage / "release.json")),
                             hand_off.platform, std::nullopt, hand_off.public_key);
    fs::path artifact = stage / release.artifact.file;
    if (!file_matches(artifact, release.artifact)) throw Error("Staged update checksum mismatch");

    bool windows = hand_off.platform == InstallForm::windows;
    fs::path target =
        windows ? resolved(hand_off.launcher) : resolved(hand_off.module_file).parent_path();
    fs::path plan_file = stage / "plan.json";
    write_plan(plan_file,
               {hand_off.platform, target, hand_off.launcher, hand_off.pid, resolved(data_dir)});

    if (windows) {
        hand_off.start({utf8::from_path(artifact), "--apply-update", utf8::from_path(plan_file)},
                       stage);
        return;
    }
    fs::path helper = stage / update_helper_name();
    fs::path beside = helper;
    beside += ".new";
    copy_preserving(hand_off.module_file, beside);
    fs::rename(beside, helper);
    hand_off.start({utf8::from_path(hand_off.launcher), utf8::from_path(helper), "--apply-update",
                    utf8::from_path(plan_file)},
                   stage);
}

bool report_healthy(const std::string& marker_argument, const fs::path& data_dir) {
    fs::path marker = resolved(utf8::to_path(marker_argument));
    if (marker.parent_path().parent_path() != resolved(data_dir / "updates")) return false;
    boost::json::object health;
    health["version"] = VERSION;
    health["pid"] = current_process_id();
    // Written beside and renamed, so the update process never reads half a marker.
    write_replacing(marker, write_json(health));
    return true;
}

}  // namespace vvd::updater
