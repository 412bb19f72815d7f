#include "update/journal.h"

#include <boost/json.hpp>
#include <thread>

#include "core/error.h"
#include "core/json_writer.h"
#include "core/utf8.h"
#include "platform/files/files.h"

namespace vvd::updater {
namespace fs = std::filesystem;

void write_journal(const fs::path& file, const Journal& journal) {
    boost::json::array entries;
    for (const JournalEntry& entry : journal) {
        entries.push_back(boost::json::array{utf8::from_path(entry.destination),
                                             utf8::from_path(entry.backup), entry.existed});
    }
    write_replacing(file, write_json(entries));
}

Journal read_journal(const fs::path& file) {
    boost::json::value parsed = boost::json::parse(read_whole(file));
    Journal journal;
    for (const boost::json::value& item : parsed.as_array()) {
        const boost::json::array& entry = item.as_array();
        if (entry.size() != 3) throw Error(file.string() + ": an entry is not a triple");
        journal.push_back({utf8::to_path(std::string(entry[0].as_string())),
                           utf8::to_path(std::string(entry[1].as_string())), entry[2].as_bool()});
    }
    return journal;
}

void replace_retry(const fs::path& source, const fs::path& target, const RenameHooks& hooks) {
    for (int attempt = 1;; ++attempt) {
        std::error_code ec;
        hooks.rename(source, target, ec);
        if (!ec) return;
        bool refused =
            ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
        if (!refused || attempt == RENAME_ATTEMPTS) {
            throw Error(target.string() + ": " + ec.message());
        }
        if (hooks.sleep)
            hooks.sleep(std::chrono::seconds(1));
        else
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void rollback(const Journal& journal, const RenameHooks& hooks) {
    for (auto entry = journal.rbegin(); entry != journal.rend(); ++entry) {
        if (entry->existed) {
            fs::path restore = entry->destination;
            restore += ".update-restore";
            copy_preserving(entry->backup, restore);
            replace_retry(restore, entry->destination, hooks);
        } else {
            std::error_code ec;
            fs::remove(entry->destination, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) {
                throw Error(entry->destination.string() + ": " + ec.message());
            }
        }
    }
}

}  // namespace vvd::updater
