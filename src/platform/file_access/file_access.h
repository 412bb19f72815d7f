#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

// Files in the user's folders, opened so that a folder given once keeps everything beneath it
// contained at the moment of opening, and so that nothing but a regular file is ever opened for
// reading (a FIFO must never block the session worker).
namespace vvd::files {

// A path would leave the folder it is opened beneath.
class EscapesFolder : public std::runtime_error {
  public:
    EscapesFolder() : std::runtime_error("escapes the folder") {}
};

// The item exists but is not a regular file; it was not opened for reading.
class NotRegular : public std::runtime_error {
  public:
    NotRegular() : std::runtime_error("not a regular file") {}
};

enum class Kind { directory, regular, link, other, unreadable };

struct Item {
    std::string name;
    Kind kind = Kind::unreadable;  // of the item itself: a link is not followed
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // seconds since 1970
};

struct Status {
    Kind kind = Kind::other;  // after following links (never Kind::link)
    std::uint64_t size = 0;
};

// An open file; closed when destroyed. Platform failures are std::system_error with the
// system's own text.
class File {
  public:
    virtual ~File() = default;
    // Up to into.size() bytes; fewer only at the end of the file; 0 at its end.
    virtual std::size_t read(std::span<std::uint8_t> into) = 0;
    virtual void write(std::span<const std::uint8_t> data) = 0;
    // Returns once what was written is on the disk.
    virtual void sync() = 0;
    // From the open handle.
    virtual std::uint64_t size() = 0;
    // The file's own name, after any link that led to it.
    virtual std::string name() = 0;
    // Closes now and reports what the system says (a failed write may surface only here).
    virtual void close() = 0;
};

// A folder opened once. Relative paths given to it hold no "." or ".." and are opened beneath
// its handle: a path or link that would leave it throws EscapesFolder; a link that leaves and
// comes back in is followed as the folder's own resolution would follow it.
class Folder {
  public:
    virtual ~Folder() = default;

    // Links followed. Throws std::system_error when the item cannot be reached.
    virtual Status status(const std::filesystem::path& relative) = 0;

    // Calls `each` for the items of the folder at `relative`, in the order the file system
    // lists them, without "." and ".."; stops when `each` returns false.
    virtual void list(const std::filesystem::path& relative,
                      const std::function<bool(const Item&)>& each) = 0;

    // Opens a regular file (links followed) for reading; NotRegular for anything else, which
    // is decided without reading it.
    virtual std::unique_ptr<File> open_regular(const std::filesystem::path& relative) = 0;

    // Direct children only, never following a link in `name`'s place.
    // Creates a new file for writing; fails when anything of that name exists.
    virtual std::unique_ptr<File> create(const std::string& name) = 0;
    virtual std::unique_ptr<File> open_child(const std::string& name) = 0;
    // A missing file is not an error.
    virtual void remove(const std::string& name) = 0;
    // Gives the file `from` the further name `to` and puts that name on the disk; fails when
    // anything is called `to`, never replacing it. `from` may be gone afterwards.
    virtual void publish(const std::string& from, const std::string& to) = 0;
    // The longest name the folder's file system takes, in bytes.
    virtual std::size_t name_max() = 0;
    // Throws what create() or publish() would for a name this folder's system never takes.
    virtual void check_name(const std::string& name) = 0;
};

// Opens `path` as a folder, following links on the way and at its end.
std::unique_ptr<Folder> open_folder(const std::filesystem::path& path);

// The portable form of open_folder: paths beneath the folder are walked one name at a time,
// each opened beneath the folder before it without following a link, and links are resolved by
// the walk itself. Used where the system cannot open beneath a folder by itself.
std::unique_ptr<Folder> open_folder_walking(const std::filesystem::path& path);

// How a user of folders opens one; open_folder unless a test watches.
using Opener = std::function<std::unique_ptr<Folder>(const std::filesystem::path&)>;

}  // namespace vvd::files
