#include "update/recovery.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <optional>
#include <system_error>

#include "core/error.h"
#include "core/log.h"
#include "platform/files/files.h"
#include "update/install_set.h"
#include "update/journal.h"
#include "update/plan_lock.h"
#include "update/version.h"

namespace vvd::updater {
namespace fs = std::filesystem;
namespace {

constexpr Logger LOG("update");

std::optional<VersionTriple> stage_version(const fs::path& stage) {
    try {
        return version(boost::json::value(stage.filename().string()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The files a journal may name, and the running program's own file when it is one of them.
struct Installation {
    fs::path dir;
    const std::vector<std::string>& names;
    std::optional<fs::path> running;
};

// A journal is the installer's only if every path in it is one the installer writes: a file of
// the install set, and that stage's own numbered backup copy.
void check_paths(const Journal& journal, const fs::path& stage, const Installation& installation) {
    for (std::size_t number = 0; number < journal.size(); ++number) {
        const JournalEntry& entry = journal[number];
        if (!in_install_set(entry.destination, installation.dir, installation.names)) {
            throw Error("The journal names a file outside the installation: " +
                        entry.destination.string());
        }
        if (entry.backup.native() != (stage / "backup" / std::to_string(number)).native()) {
            throw Error("The journal names a backup outside its stage: " + entry.backup.string());
        }
        std::error_code ec;
        if (entry.existed && !fs::is_regular_file(fs::symlink_status(entry.backup, ec))) {
            throw Error("The journal's backup copy is not a plain file: " + entry.backup.string());
        }
    }
}

// Only a destination that still holds what this update unpacked is this update's to undo; one
// replaced since (by a later update, say) or never replaced is left as it is.
Journal still_installed(const Journal& journal, const fs::path& stage,
                        const fs::path& install_dir) {
    Journal undo;
    for (const JournalEntry& entry : journal) {
        fs::path unpacked =
            stage / "backup" / "new" / entry.destination.lexically_relative(install_dir);
        if (same_content(entry.destination, unpacked)) undo.push_back(entry);
    }
    return undo;
}

void mark_failed(const fs::path& updates_dir, const fs::path& stage, const std::string& text) {
    write_replacing(updates_dir / ("failed-" + stage.filename().string()), "Update rolled back");
    write_replacing(stage / "error.txt", text);
}

fs::path aside_of(const fs::path& program) {
    fs::path aside = program;
    aside += ".update-old";
    return aside;
}

// Rolls the entries back; returns whether one of them was the running program's file. That file
// is renamed out of the way first, and renamed back when the rollback fails, so the program is
// never left without its file.
bool undo(const Journal& entries, const std::optional<fs::path>& running) {
    auto own = std::find_if(entries.begin(), entries.end(), [&](const JournalEntry& entry) {
        return running && entry.destination.native() == running->native();
    });
    if (own == entries.end()) {
        rollback(entries);
        return false;
    }
    if (!own->existed) throw Error("The journal would delete the running program");
    fs::path aside = aside_of(*running);
    replace_retry(*running, aside);
    try {
        rollback(entries);
    } catch (...) {
        std::error_code ec;
        if (!fs::exists(*running, ec)) fs::rename(aside, *running, ec);
        throw;
    }
    return true;
}

struct Outcome {
    std::vector<fs::path> recovered;
    bool running_replaced = false;
};

Outcome recover(const fs::path& updates_given, const Installation& installation) {
    fs::path updates_dir = resolved(updates_given);
    const fs::path& install_dir = installation.dir;
    Outcome outcome;
    std::vector<fs::path> stages;
    std::optional<VersionTriple> newest_success;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(updates_dir, ec)) {
        std::error_code probe;
        std::optional<VersionTriple> version = stage_version(entry.path());
        if (!entry.is_directory(probe) || !version) continue;
        stages.push_back(entry.path());
        if (fs::exists(entry.path() / "success", probe) &&
            (!newest_success || *version > *newest_success)) {
            newest_success = version;
        }
    }

    for (const fs::path& stage : stages) {
        fs::path journal_file = stage / "backup" / "journal.json";
        std::error_code probe;
        if (!fs::exists(journal_file, probe) || fs::exists(stage / "success", probe) ||
            fs::exists(updates_dir / ("failed-" + stage.filename().string()), probe) ||
            PlanLock::held(stage / "plan.json")) {
            continue;
        }
        if (newest_success && *stage_version(stage) <= *newest_success) {
            LOG.info("leaving the journal in " + stage.string() + ": a later update has succeeded");
            continue;
        }
        try {
            Journal journal = read_journal(journal_file);
            // The program may run through another spelling of its folder than the update
            // process wrote (case, short names, a link): compare the files' own spellings. The
            // installer writes absolute paths without "..", so any other form is refused.
            for (JournalEntry& entry : journal) {
                for (fs::path* path : {&entry.destination, &entry.backup}) {
                    if (!path->is_absolute() || *path != path->lexically_normal())
                        throw Error("The journal names a path spelt otherwise: " + path->string());
                    *path = resolved(*path);
                }
            }
            check_paths(journal, stage, installation);
            if (undo(still_installed(journal, stage, install_dir), installation.running)) {
                outcome.running_replaced = true;
            }
            // A copy that was about to be renamed into place is junk now.
            for (const JournalEntry& replaced : journal) {
                fs::path beside = replaced.destination;
                beside += ".update-new";
                fs::remove(beside, probe);
            }
            mark_failed(updates_dir, stage, INTERRUPTED_TEXT);
            outcome.recovered.push_back(stage);
            LOG.warning("rolled back the interrupted update in " + stage.string());
        } catch (const std::exception& failure) {
            // Final: a journal that could not be replayed now would only do harm on a later start.
            LOG.error("cannot roll back the interrupted update in " + stage.string() + ": " +
                      failure.what());
            try {
                mark_failed(
                    updates_dir, stage,
                    std::string("The interrupted update could not be undone: ") + failure.what());
            } catch (const std::exception& marking) {
                LOG.error("cannot mark " + stage.string() + " failed: " + marking.what());
            }
        }
    }
    return outcome;
}

}  // namespace

std::vector<fs::path> recover_interrupted_updates(const fs::path& updates_dir,
                                                  const fs::path& install_dir) {
    return recover(updates_dir, {resolved(install_dir), mac_files(), std::nullopt}).recovered;
}

bool recover_interrupted_windows_update(const fs::path& updates_dir, const fs::path& program) {
    fs::path running = resolved(program);
    // Left by an earlier recovery, once that process has ended.
    std::error_code ec;
    fs::remove(aside_of(running), ec);
    return recover(updates_dir, {running.parent_path(), windows_files(), running}).running_replaced;
}

}  // namespace vvd::updater
