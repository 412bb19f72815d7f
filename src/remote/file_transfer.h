#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/primitives.h"
#include "platform/file_access/file_access.h"
#include "remote/reply.h"

namespace vvd {

struct FileTransferTiming {
    // After every download chunk, so that frames and commands get the loop in between.
    std::chrono::milliseconds pause{15};
    // From an upload's begin to each later command of it.
    std::chrono::seconds upload_limit{600};
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// An upload's name made safe for the delivery folder: separators, reserved and control
// characters become "_", spaces and dots are stripped from both ends, then the first 120
// characters are kept; nothing left gives "file".
std::string clean_name(std::string_view name);

// Browsing and downloads inside Desktop, Documents and Downloads of the home folder, and the
// one upload in progress. One per session; session worker only.
//
// The dispatcher hands every action that begins with "file_" to command(), awaiting it before it
// reads the next command, and awaits stop_download() and then calls close() when the session
// ends. A failure that leaves command() ends the session: an action that is not text, a reply
// that cannot be sent, or a temporary file that cannot be removed after a failed upload step.
class FileTransfer {
  public:
    static constexpr std::uint64_t MAX_FILE = 26'214'400;   // "25 MB" in every message
    static constexpr std::size_t CHUNK = 16'384;            // download chunk
    static constexpr std::size_t MAX_UPLOAD_CHUNK = 2'048;  // decoded bytes
    static constexpr std::size_t MAX_ENTRIES = 500;
    static constexpr std::size_t MAX_PATH = 2'000;  // characters

    // Without `home`, HOME.
    explicit FileTransfer(std::optional<std::filesystem::path> home = std::nullopt,
                          FileTransferTiming timing = {});
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;
    // Aborts the pending upload; a running download is told to stop (it needs nothing of this
    // object), but only stop_download() waits for it.
    ~FileTransfer();

    // The whole family: "file_list" is answered, "file_get" starts the download task and
    // returns at once (or answers "A download is already running"), every other "file_" action
    // goes to upload() and is answered with "file_saved" or "transfer_error". The download runs
    // on the executor of the awaiting coroutine. `command` must live until this completes;
    // `reply` (and what it refers to) must stay usable until stop_download() has returned.
    boost::asio::awaitable<void> command(const boost::json::object& command, Reply reply);

    bool download_running() const;
    // Cancels the running download, if any, and waits until it has ended; it sends nothing
    // more. Never throws.
    boost::asio::awaitable<void> stop_download();

    // The absolute path that `path` names inside the root: a relative path with ".." applied
    // to the names as written (links are followed later, when opening beneath the root), an
    // absolute one with its links resolved. Throws the viewer's texts.
    std::filesystem::path locate(const boost::json::value& root,
                                 const boost::json::value& path) const;
    // Up to MAX_ENTRIES entries {"name", "directory", "size"}: folders first, then by lower-cased
    // name; hidden items, links and anything but files and folders left out.
    boost::json::array listing(const boost::json::value& root,
                               const boost::json::value& path) const;
    // A regular file of at most MAX_FILE bytes inside the root.
    std::filesystem::path read_path(const boost::json::value& root,
                                    const boost::json::value& path) const;

    // The download task for one "file_get" command: "file_start", "file_data" per chunk with a
    // pause after each, "file_done"; any failure as "transfer_error". Works on copies, so the
    // task may outlive this object. Cancelled, it stops where it is and sends nothing more.
    boost::asio::awaitable<void> send_file(boost::json::object data, Reply reply) const;

    // One upload action. The final file's path after a verified "file_end"; nothing after
    // other good actions. Throws the viewer's texts; some failures abort the upload themselves,
    // and after a failed "file_begin", "file_chunk" or "file_end" the caller calls close().
    std::optional<std::filesystem::path> upload(const boost::json::object& d);

    // Aborts the pending upload: forgets it, closes and removes its temporary file. Throws
    // only when the removal fails, after the upload has been forgotten.
    void close();

  private:
    struct Pending;
    struct DownloadSlot;

    void begin_upload(const boost::json::object& d);
    // Found on first use, so that a missing HOME fails a command, not the session.
    const std::filesystem::path& home() const;

    mutable std::optional<std::filesystem::path> home_;
    FileTransferTiming timing_;
    std::unique_ptr<Pending> pending_;
    std::shared_ptr<DownloadSlot> download_;
};

}  // namespace vvd
