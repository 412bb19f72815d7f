#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/os.h"
#include "platform/file_access/file_access.h"
#include "platform/user_folders/user_folders.h"

namespace vvd {

// What `target` adds to `base` when it is `base` itself (an empty path) or below it, compared
// name by name: ignoring case on Windows, exactly elsewhere; nothing when it lies outside.
std::optional<std::filesystem::path> below_or_at(const std::filesystem::path& base,
                                                 const std::filesystem::path& target, Os os);

// The three folders the viewer may browse, by the names it knows them by (Desktop, Documents
// and Downloads), and the path rules inside them. Copyable, so that a download can take its own
// copy and outlive the session's FileTransfer; each copy is used by one thread at a time.
class FileRoots {
  public:
    static constexpr std::size_t MAX_ENTRIES = 500;
    static constexpr std::size_t MAX_PATH_LENGTH = 2'000;  // characters

    // Without `folders`, the user's from the system, found on first use so that a system that
    // names none fails a command, not the session. `open` opens a root folder; every path below
    // it is opened beneath its handle.
    FileRoots(std::optional<UserFolders> folders, files::Opener open);

    const UserFolders& folders() const;

    // The absolute path that `path` names inside the root, by its names alone: ".." is applied
    // as written and no link is read, so a path outside the roots is never looked up. Links
    // are followed later, when opening beneath the root's handle. Throws the viewer's texts.
    std::filesystem::path locate(const boost::json::value& root,
                                 const boost::json::value& path) const;
    // Up to MAX_ENTRIES entries {"name", "directory", "size"}: folders first, then by lower-cased
    // name; hidden items, links and anything but files and folders left out.
    boost::json::array listing(const boost::json::value& root,
                               const boost::json::value& path) const;
    // A regular file of at most MAX_FILE bytes inside the root.
    std::filesystem::path read_path(const boost::json::value& root,
                                    const boost::json::value& path) const;
    // The checks of read_path, then the file opened for reading.
    std::unique_ptr<files::File> open_download(const boost::json::value& root,
                                               const boost::json::value& path) const;

  private:
    mutable std::optional<UserFolders> folders_;
    files::Opener open_;
};

}  // namespace vvd
