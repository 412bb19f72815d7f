/*
 * Unpacks an update's zip payload into a directory in two passes. The first compares the entries
 * with the fixed list of expected files and checks their declared sizes, without touching the
 * disk. The second extracts the files in the order of that list and sets their modes. A failure
 * there throws too, but leaves the files already written in place.
 */
#include "update/archive.h"

#include <zip.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/files/files.h"
#include "update/install_set.h"

namespace vvd::updater {
namespace fs = std::filesystem;
namespace {

// Copies the text before zip_error_fini, which may free it; `reason` is finished afterwards.
std::string zip_error_text(zip_error_t& reason) {
    std::string text = zip_error_strerror(&reason);
    zip_error_fini(&reason);
    return text;
}

class Archive {
  public:
    explicit Archive(Payload&& payload) {
        zip_error_t reason;
        zip_error_init(&reason);
        std::int64_t size = payload.size();
        zip_source_t* source = zip_source_filep_create(payload.release(), 0, size, &reason);
        if (source == nullptr) throw Error(zip_error_text(reason));
        archive_ = zip_open_from_source(source, ZIP_RDONLY, &reason);
        if (archive_ == nullptr) {
            // libzip takes over the source only when opening succeeds. The destructor does not run
            // for a constructor that throws, so the source is freed here.
            zip_source_free(source);
            throw Error(zip_error_text(reason));
        }
        zip_error_fini(&reason);
    }
    // Discarding closes the archive without writing anything back.
    ~Archive() { zip_discard(archive_); }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    zip_t* get() const { return archive_; }

    std::string error_text() const { return zip_strerror(archive_); }

  private:
    zip_t* archive_ = nullptr;
};

std::string read_entry(const Archive& archive, zip_uint64_t index, zip_uint64_t size) {
    zip_file_t* entry = zip_fopen_index(archive.get(), index, 0);
    if (entry == nullptr) throw Error(archive.error_text());
    std::string content(size, '\0');
    zip_int64_t got = zip_fread(entry, content.data(), size);
    // A further read reports a stream that is longer than declared, and checks the CRC.
    char extra = 0;
    zip_int64_t more = got >= 0 ? zip_fread(entry, &extra, 1) : -1;
    // The text belongs to the entry, so it is copied before zip_fclose.
    std::string failure = (got < 0 || more < 0) ? zip_file_strerror(entry) : std::string();
    zip_fclose(entry);
    if (!failure.empty()) throw Error(failure);
    // With a declared size of 10, got = 7 means a short entry and more = 1 a longer one; both are
    // refused.
    if (static_cast<zip_uint64_t>(got) != size || more != 0)
        throw Error("Unexpected files in Mac update");
    return content;
}

}  // namespace

void unpack_install_archive(Payload&& payload, const fs::path& into) {
    Archive archive(std::move(payload));
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    const std::vector<std::string>& names = mac_files();
    std::set<std::string> expected(names.begin(), names.end());
    std::set<std::string> seen;
    std::uint64_t expanded = 0;
    std::vector<std::pair<std::string, zip_stat_t>> entries;
    // An equal count, with only expected names and no repeats allowed below, means that each file
    // is present exactly once.
    if (count != static_cast<zip_int64_t>(names.size()))
        throw Error("Unexpected files in Mac update");
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // Raw encoding gives the name's bytes as stored, with no character set conversion before
        // the comparison.
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) !=
            0) {
            throw Error(archive.error_text());
        }
        std::string name = stat.name ? stat.name : "";
        if (!expected.contains(name) || !seen.insert(name).second)
            throw Error("Unexpected files in Mac update");
        expanded += stat.size;
        entries.emplace_back(name, stat);
    }
    if (expanded > MAX_EXPANDED_SIZE) throw Error("Expanded update exceeds limit");

    fs::create_directories(into);
    for (const std::string& name : names) {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.first == name; });
        // The path comes from the expected list, not from the archive's own text.
        fs::path file = into / fs::path(name);
        fs::create_directories(file.parent_path());
        // The entry is read and checked in full before its file is replaced.
        write_replacing(file, read_entry(archive, it->second.index, it->second.size));
        // Module files must stay loadable; the archive's own modes are not trusted.
        fs::permissions(file,
                        name.ends_with(module_suffix())
                            ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec
                            : fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read,
                        fs::perm_options::replace);
    }
}

}  // namespace vvd::updater
