#include "update/recovery.h"

#include <system_error>

#include "core/log.h"
#include "update/journal.h"
#include "update/plan_lock.h"
#include "update/update_files.h"

namespace vvd::updater {
namespace fs = std::filesystem;
namespace {

constexpr Logger LOG("update");

}  // namespace

std::vector<fs::path> recover_interrupted_updates(const fs::path& updates_dir) {
    std::vector<fs::path> recovered;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(updates_dir, ec)) {
        const fs::path& stage = entry.path();
        fs::path journal_file = stage / "backup" / "journal.json";
        std::error_code probe;
        if (!entry.is_directory(probe) || !fs::exists(journal_file, probe) || fs::exists(stage / "success", probe) ||
            fs::exists(updates_dir / ("failed-" + stage.filename().string()), probe) ||
            PlanLock::held(stage / "plan.json")) {
            continue;
        }
        try {
            Journal journal = read_journal(journal_file);
            rollback(journal);
            // A copy that was about to be renamed into place is junk now.
            for (const JournalEntry& replaced : journal) {
                fs::path beside = replaced.destination;
                beside += ".update-new";
                fs::remove(beside, probe);
            }
            write_replacing(updates_dir / ("failed-" + stage.filename().string()), "Update rolled back");
            write_replacing(stage / "error.txt", INTERRUPTED_TEXT);
            recovered.push_back(stage);
            LOG.warning("rolled back the interrupted update in " + stage.string());
        } catch (const std::exception& failure) {
            // Left for the next start; the files that could be restored are.
            LOG.error("cannot roll back the interrupted update in " + stage.string() + ": " + failure.what());
        }
    }
    return recovered;
}

}  // namespace vvd::updater
