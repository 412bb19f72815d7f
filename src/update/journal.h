#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "platform/files/files.h"

namespace vvd::updater {

// One replacement: the destination, its backup copy, and whether it existed before.
struct JournalEntry {
    std::filesystem::path destination;
    std::filesystem::path backup;
    bool existed = false;
    bool operator==(const JournalEntry&) const = default;
};
using Journal = std::vector<JournalEntry>;

// [[destination, backup, existed], ...] in the system's JSON form, written beside and renamed.
void write_journal(const std::filesystem::path& file, const Journal& journal);
Journal read_journal(const std::filesystem::path& file);

// What replace_retry does between attempts; tests make it refuse and not sleep.
struct RenameHooks {
    std::function<void(const std::filesystem::path&, const std::filesystem::path&,
                       std::error_code&)>
        rename = &rename_replacing;
    std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr int RENAME_ATTEMPTS = 60;

// Renames source over target in one atomic step, retrying once a second for up to 60 attempts
// while access is refused (on Windows, also while another process holds the file open).
void replace_retry(const std::filesystem::path& source, const std::filesystem::path& target,
                   const RenameHooks& hooks = {});

// Undoes a journal's replacements, last first: a destination that existed gets its backup copy
// back (copied beside, then renamed over it), one that did not is deleted.
void rollback(const Journal& journal, const RenameHooks& hooks = {});

}  // namespace vvd::updater
