#include "remote/file_roots.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/utf8.h"
#include "platform/text_case/text_case.h"
#include "remote/file_transfer.h"

namespace vvd {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

struct Root {
    const char* name;
    std::filesystem::path UserFolders::*folder;
};
constexpr Root ROOTS[] = {{"Desktop", &UserFolders::desktop},
                          {"Documents", &UserFolders::documents},
                          {"Downloads", &UserFolders::downloads}};

const char* const CHOOSE_ROOT = "Choose Desktop, Documents or Downloads";
const char* const OUTSIDE = "Path is outside the selected folder";
const char* const FOLDER_UNAVAILABLE = "Folder is unavailable";
const char* const CHOOSE_FILE = "Choose a regular file up to 25 MB";

// The part of `target` below `base`, compared name by name; nothing when it is not there.
// Unicode lower-case mapping of each character, compared by code points.
std::u32string sort_key(std::string_view name) {
    std::u32string key;
    for (char32_t c : utf8::code_points(name)) key += lower_case(c);
    return key;
}

bool same_name(const fs::path& a, const fs::path& b, Os os) {
    if (os != Os::windows) return a == b;
    return sort_key(utf8::from_path(a)) == sort_key(utf8::from_path(b));
}

struct Located {
    fs::path folder;  // the root folder as the system names it
    fs::path base;    // the same, its own links resolved
    fs::path rest;    // below it, empty for the root itself
};

Located locate_in(const UserFolders& folders, const json::value& root, const json::value& path) {
    const json::string* root_name = root.if_string();
    const Root* known = std::end(ROOTS);
    if (root_name != nullptr) {
        known = std::find_if(std::begin(ROOTS), std::end(ROOTS),
                             [&](const Root& r) { return *root_name == r.name; });
    }
    if (known == std::end(ROOTS) || !path.is_string() ||
        utf8::length(path.get_string()) > FileRoots::MAX_PATH_LENGTH) {
        throw Error(CHOOSE_ROOT);
    }
    // The system would read the path only up to it.
    if (path.get_string().find('\0') != json::string::npos)
        throw Error("Path contains a null character");
    Located where;
    where.folder = folders.*(known->folder);
    // The root's own path is the user's and may be a link; resolving it looks at nothing the
    // viewer chose.
    const fs::path written = fs::absolute(where.folder).lexically_normal();
    std::error_code ec;
    where.base = fs::weakly_canonical(written, ec);
    if (ec) where.base = written;
    const fs::path given = utf8::to_path(path.get_string());
    std::optional<fs::path> rest;
    if (given.is_absolute()) {
        // Judged by its names: a path elsewhere (an automounted network path, say) is never
        // looked up. The root may be written as the user's path or as where it leads.
        fs::path normal = given.lexically_normal();
        rest = below_or_at(written, normal, current_os());
        if (!rest) rest = below_or_at(where.base, normal, current_os());
    } else {
        rest = below_or_at(where.base, (where.base / given).lexically_normal(), current_os());
    }
    if (!rest) throw Error(OUTSIDE);
    where.rest = *rest == "." ? fs::path() : *rest;
    return where;
}

}  // namespace

std::optional<fs::path> below_or_at(const fs::path& base, const fs::path& target, Os os) {
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (b->empty()) continue;  // a trailing separator
        if (t == target.end() || !same_name(*b, *t, os)) return std::nullopt;
    }
    fs::path rest;
    for (; t != target.end(); ++t) {
        if (!t->empty()) rest /= *t;
    }
    return rest;
}

FileRoots::FileRoots(std::optional<UserFolders> folders, files::Opener open)
    : folders_(std::move(folders)), open_(std::move(open)) {}

const UserFolders& FileRoots::folders() const {
    if (!folders_) folders_ = user_folders();
    return *folders_;
}

namespace {

std::unique_ptr<files::Folder> open_root(const files::Opener& open, const Located& where,
                                         const char* unavailable) {
    try {
        return open(where.folder);
    } catch (const std::system_error&) {
        throw Error(unavailable);
    }
}

}  // namespace

fs::path FileRoots::locate(const json::value& root, const json::value& path) const {
    Located where = locate_in(folders(), root, path);
    return where.rest.empty() ? where.base : where.base / where.rest;
}

json::array FileRoots::listing(const json::value& root, const json::value& path) const {
    Located where = locate_in(folders(), root, path);
    auto folder = open_root(open_, where, FOLDER_UNAVAILABLE);

    struct Entry {
        std::string name;
        bool directory;
        std::uint64_t size;
        std::u32string key;
    };
    std::vector<Entry> entries;
    try {
        files::Status status;
        try {
            status = folder->status(where.rest);
        } catch (const std::system_error&) {
            throw Error(FOLDER_UNAVAILABLE);
        }
        if (status.kind != files::Kind::directory) throw Error(FOLDER_UNAVAILABLE);
        folder->list(where.rest, [&](const files::Item& item) {
            if (item.name.starts_with('.')) return true;
            if (item.kind != files::Kind::directory && item.kind != files::Kind::regular) {
                return true;
            }
            bool directory = item.kind == files::Kind::directory;
            entries.push_back(
                {item.name, directory, directory ? 0 : item.size, sort_key(item.name)});
            return entries.size() < MAX_ENTRIES;
        });
    } catch (const files::EscapesFolder&) {
        throw Error(OUTSIDE);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.directory != b.directory) return a.directory;
        return a.key < b.key;
    });
    json::array result;
    for (const Entry& e : entries) {
        json::object entry;
        entry["name"] = e.name;
        entry["directory"] = e.directory;
        entry["size"] = e.size;
        result.push_back(std::move(entry));
    }
    return result;
}

fs::path FileRoots::read_path(const json::value& root, const json::value& path) const {
    Located where = locate_in(folders(), root, path);
    auto folder = open_root(open_, where, CHOOSE_FILE);
    try {
        files::Status status = folder->status(where.rest);
        if (status.kind == files::Kind::regular && status.size <= FileTransfer::MAX_FILE) {
            return where.base / where.rest;
        }
    } catch (const files::EscapesFolder&) {
        throw Error(OUTSIDE);
    } catch (const std::system_error&) {
    }
    throw Error(CHOOSE_FILE);
}

std::unique_ptr<files::File> FileRoots::open_download(const json::value& root,
                                                      const json::value& path) const {
    Located where = locate_in(folders(), root, path);
    auto folder = open_root(open_, where, CHOOSE_FILE);
    try {
        files::Status status;
        try {
            status = folder->status(where.rest);
        } catch (const std::system_error&) {
            throw Error(CHOOSE_FILE);
        }
        if (status.kind != files::Kind::regular || status.size > FileTransfer::MAX_FILE) {
            throw Error(CHOOSE_FILE);
        }
        // From here on the platform's own texts: the file is there but cannot be read.
        return folder->open_regular(where.rest);
    } catch (const files::EscapesFolder&) {
        throw Error(OUTSIDE);
    } catch (const files::NotRegular&) {
        throw Error(CHOOSE_FILE);
    }
}

}  // namespace vvd
