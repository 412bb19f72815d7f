#include "update/installer.h"

#include <zip.h>

#include <boost/json.hpp>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "build_config.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/process/child_process.h"
#include "update/install_form.h"
#include "update/release.h"
#include "update/plan_lock.h"
#include "update/update_files.h"


namespace vvd::updater {
namespace fs = std::filesystem;
namespace {

constexpr Logger LOG("update");
constexpr unsigned long CREATE_NO_WINDOW_FLAG = 0x08000000;

#if defined(_WIN32)
constexpr const char* MODULE_SUFFIX = ".dll";
#elif defined(__APPLE__)
constexpr const char* MODULE_SUFFIX = ".dylib";
#else
constexpr const char* MODULE_SUFFIX = ".so";
#endif

const boost::json::value& plan_field(const boost::json::object& plan, const char* key) {
    auto it = plan.find(key);
    if (it == plan.end()) throw Error(std::string("The update plan has no \"") + key + "\"");
    return it->value();
}

std::string plan_text(const boost::json::object& plan, const char* key) {
    const boost::json::value& value = plan_field(plan, key);
    if (!value.is_string()) throw Error(std::string("\"") + key + "\" of the update plan is not text");
    return std::string(value.get_string());
}

class Archive {
  public:
    explicit Archive(const fs::path& file) {
        int error = 0;
        archive_ = zip_open(file.c_str(), ZIP_RDONLY, &error);
        if (archive_ == nullptr) {
            zip_error_t reason;
            zip_error_init_with_code(&reason, error);
            std::string text = zip_error_strerror(&reason);
            zip_error_fini(&reason);
            throw Error(text);
        }
    }
    ~Archive() { zip_discard(archive_); }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    zip_t* get() const { return archive_; }

    std::string error_text() const { return zip_strerror(archive_); }

  private:
    zip_t* archive_;
};

std::string read_entry(const Archive& archive, zip_uint64_t index, zip_uint64_t size) {
    zip_file_t* entry = zip_fopen_index(archive.get(), index, 0);
    if (entry == nullptr) throw Error(archive.error_text());
    std::string content(size, '\0');
    zip_int64_t got = zip_fread(entry, content.data(), size);
    // A further read reports a stream that is longer than declared, and checks the CRC.
    char extra = 0;
    zip_int64_t more = got >= 0 ? zip_fread(entry, &extra, 1) : -1;
    std::string failure = (got < 0 || more < 0) ? zip_file_strerror(entry) : std::string();
    zip_fclose(entry);
    if (!failure.empty()) throw Error(failure);
    if (static_cast<zip_uint64_t>(got) != size || more != 0) throw Error("Unexpected files in Mac update");
    return content;
}

struct Change {
    fs::path source;
    fs::path destination;
};

// Unpacks exactly the fixed file set below backup/new; only those names ever become paths.
std::vector<Change> unpack_source_install(const fs::path& payload, const fs::path& target,
                                          const fs::path& backup) {
    std::error_code ec;
    if (!fs::is_regular_file(target / desktop_module_name(), ec)) throw Error("Mac installation not found");
    Archive archive(payload);
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    const std::vector<std::string>& names = mac_files();
    std::set<std::string> expected(names.begin(), names.end());
    std::set<std::string> seen;
    std::uint64_t expanded = 0;
    std::vector<std::pair<std::string, zip_stat_t>> entries;
    if (count != static_cast<zip_int64_t>(names.size())) throw Error("Unexpected files in Mac update");
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0) {
            throw Error(archive.error_text());
        }
        std::string name = stat.name ? stat.name : "";
        if (!expected.contains(name) || !seen.insert(name).second) throw Error("Unexpected files in Mac update");
        expanded += stat.size;
        entries.emplace_back(name, stat);
    }
    if (expanded > MAX_EXPANDED_SIZE) throw Error("Expanded update exceeds limit");

    fs::path fresh = backup / "new";
    fs::create_directories(fresh);
    std::vector<Change> changes;
    for (const std::string& name : names) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
        fs::path file = fresh / fs::path(name);
        fs::create_directories(file.parent_path());
        std::string content = read_entry(archive, it->second.index, it->second.size);
        write_replacing(file, content);
        // Module files must stay loadable; the archive's own modes are not trusted.
        fs::permissions(file,
                        name.ends_with(MODULE_SUFFIX)
                            ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec
                            : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read,
                        fs::perm_options::replace);
        changes.push_back({file, target / fs::path(name)});
    }
    return changes;
}


struct Restart {
    std::vector<std::string> command;
    fs::path working_directory;
    bool windows;
};

std::unique_ptr<ChildProcess> start_version(const Restart& restart, std::vector<std::string> extra) {
    ProcessCommand command;
    command.arguments = restart.command;
    command.arguments.insert(command.arguments.end(), extra.begin(), extra.end());
    command.working_directory = restart.working_directory;
    if (restart.windows) command.windows_flags = CREATE_NO_WINDOW_FLAG;
    else command.new_session = true;
    return start_process(command);
}

bool marker_matches(const fs::path& marker, const std::string& version) {
    std::error_code ec;
    if (!fs::exists(marker, ec)) return false;
    try {
        boost::json::value parsed = boost::json::parse(read_whole(marker));
        const boost::json::value* found = parsed.is_object() ? parsed.as_object().if_contains("version") : nullptr;
        return found != nullptr && found->is_string() && found->get_string() == version;
    } catch (const std::exception&) {
        // A marker caught half-written counts as not there yet; the deadline still holds.
        return false;
    }
}

}  // namespace

const std::vector<std::string>& mac_files() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const char* module : {"crypto2", "desktop", "file_transfer", "input_control", "mac_support",
                                   "photo_transfer", "updater"}) {
            list.push_back(std::string(module) + MODULE_SUFFIX);
        }
        list.push_back("web/icon192.png");
        return list;
    }();
    return names;
}

std::string desktop_module_name() {
    return std::string("desktop") + MODULE_SUFFIX;
}

std::string update_helper_name() {
    return std::string("update-helper") + MODULE_SUFFIX;
}

InstallOptions install_options() {
    InstallOptions options;
    options.public_key = std::string(public_key());
    if (build::SHORT_UPDATE_WAITS) options.health_wait = std::chrono::seconds(20);
    return options;
}

Journal install_files(const fs::path& payload, const fs::path& target, const std::string& platform,
                      const fs::path& backup, const RenameHooks& hooks) {
    fs::create_directories(backup);
    std::vector<Change> changes;
    std::error_code ec;
    if (platform == FORM_WINDOWS) {
        if (target.filename() != WINDOWS_EXECUTABLE || !fs::is_regular_file(target, ec)) {
            throw Error("Unexpected Windows installation path");
        }
        changes.push_back({payload, target});
    } else {
        changes = unpack_source_install(payload, target, backup);
    }

    Journal journal;
    fs::path journal_file = backup / "journal.json";
    try {
        for (std::size_t number = 0; number < changes.size(); ++number) {
            const Change& change = changes[number];
            fs::create_directories(change.destination.parent_path());
            fs::path copy = backup / std::to_string(number);
            bool existed = fs::exists(change.destination);
            if (existed) copy_preserving(change.destination, copy);
            journal.push_back({change.destination, copy, existed});
            write_journal(journal_file, journal);
            fs::path beside = change.destination;
            beside += ".update-new";
            copy_preserving(change.source, beside);
            replace_retry(beside, change.destination, hooks);
        }
    } catch (...) {
        rollback(journal, hooks);
        throw;
    }
    return journal;
}

bool parent_running(long pid) {
    return process_running(pid);
}

void apply(const std::string& plan_path, const InstallOptions& options) {
    fs::path plan_file = resolved(plan_path);
    fs::path stage = plan_file.parent_path();
    fs::path updates = stage.parent_path();
    PlanLock lock(plan_file);
    boost::json::value parsed = boost::json::parse(read_whole(plan_file));
    if (!parsed.is_object()) throw Error("The update plan is not a JSON object");
    const boost::json::object& plan = parsed.as_object();
    std::string platform = plan_text(plan, "platform");

    Release release = verify(boost::json::parse(read_whole(stage / "release.json")), platform,
                             std::nullopt, options.public_key);
    if (!matches(read_whole(stage / release.artifact.file), release.artifact)) {
        throw Error("Staged update no longer matches signed release");
    }

    fs::path target = plan_text(plan, "target");
    Restart restart;
    restart.windows = platform == FORM_WINDOWS;
    if (restart.windows) {
        restart.command = {target.string()};
    } else {
        restart.command = {plan_text(plan, "launcher"), (target / desktop_module_name()).string()};
    }
    restart.working_directory = target.parent_path();

    const boost::json::value& parent = plan_field(plan, "parent");
    if (!parent.is_int64()) throw Error("\"parent\" of the update plan is not a process id");
    auto deadline = std::chrono::steady_clock::now() + options.parent_wait;
    while (parent_running(static_cast<long>(parent.get_int64()))) {
        if (std::chrono::steady_clock::now() >= deadline) throw Error("Host did not exit; update cancelled");
        std::this_thread::sleep_for(options.parent_poll);
    }

    fs::path marker = stage / "healthy";
    fs::remove(marker);

    Journal journal;
    try {
        journal = install_files(stage / release.artifact.file, target, platform, stage / "backup");
        LOG.info("installed " + release.version + "; starting it");
        std::unique_ptr<ChildProcess> started = start_version(restart, {"--update-health", marker.string()});
        auto health_deadline = std::chrono::steady_clock::now() + options.health_wait;
        while (std::chrono::steady_clock::now() < health_deadline) {
            if (marker_matches(marker, release.version)) {
                write_replacing(stage / "success", release.version);
                return;
            }
            if (!started->running()) break;
            std::this_thread::sleep_for(options.health_poll);
        }
        if (started->running()) {
            started->terminate();
            if (!started->wait_for(options.stop_wait)) throw Timeout();
        }
        throw Error("New version did not report a healthy startup");
    } catch (const std::exception& failure) {
        LOG.warning(std::string("update failed, rolling back: ") + failure.what());
        rollback(journal);
        write_replacing(updates / ("failed-" + release.version), "Update rolled back");
        start_version(restart, {});
        throw;
    }
}

int run_installer(const std::string& plan_path) {
    try {
        apply(plan_path);
        return 0;
    } catch (const std::exception& failure) {
        fs::path error_file = resolved(plan_path).parent_path() / "error.txt";
        std::ofstream(error_file, std::ios::binary | std::ios::trunc) << failure.what();
        std::cerr << failure.what() << "\n";
        return 1;
    }
}

int module_main(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0] != "--apply-update") return 0;
    return run_installer(args[1]);
}

}  // namespace vvd::updater
