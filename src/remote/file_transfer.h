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

#include "platform/file_access/file_access.h"
#include "remote/file_roots.h"
#include "remote/file_upload.h"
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

// The file family of commands for one session: browsing and downloads inside Desktop,
// Documents and Downloads of the home folder (FileRoots, send_download), and the one upload
// in progress (FileUpload). One per session, created when it starts; session worker only.
//
// The dispatcher hands every action that begins with "file_" to command(), awaiting it before it
// reads the next command, and awaits stop_download() and then calls close() when the session
// ends. A failure that leaves command() ends the session: an action that is not text, a reply
// that cannot be sent, or a temporary file that cannot be removed after a failed upload step.
class FileTransfer {
  public:
    static constexpr std::uint64_t MAX_FILE = 26'214'400;  // "25 MB" in every message
    static constexpr const char* FILE_LIMIT = "File limit is 25 MB";
    static constexpr std::size_t CHUNK = 16'384;            // download chunk
    static constexpr std::size_t MAX_UPLOAD_CHUNK = 2'048;  // decoded bytes
    static constexpr std::size_t MAX_ENTRIES = FileRoots::MAX_ENTRIES;
    static constexpr std::size_t MAX_PATH_LENGTH = FileRoots::MAX_PATH_LENGTH;

    // Without `home`, the user's folders from the system; with it, its plain subfolders.
    // Removes the temporary files that killed uploads left in the delivery folder. `open` opens
    // every folder used.
    explicit FileTransfer(std::optional<std::filesystem::path> home = std::nullopt,
                          FileTransferTiming timing = {}, files::Opener open = &files::open_folder);
    explicit FileTransfer(UserFolders folders, FileTransferTiming timing = {},
                          files::Opener open = &files::open_folder);
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;
    // Aborts the pending upload; a running download is told to stop (it needs nothing of this
    // object), but only stop_download() waits for it.
    ~FileTransfer();

    // The router of the family: "file_list" is answered, "file_get" starts the download task
    // and returns at once (or answers "A download is already running"), every other "file_"
    // action goes to upload() and is answered with "file_saved" or "transfer_error". The
    // download runs on the executor of the awaiting coroutine. `command` must live until this
    // completes; `reply` (and what it refers to) must stay usable until stop_download() has
    // returned.
    boost::asio::awaitable<void> command(const boost::json::object& command, Reply reply);

    bool download_running() const;
    // Cancels the running download, if any, and waits until it has ended; it sends nothing
    // more. Never throws.
    boost::asio::awaitable<void> stop_download();

    // See FileRoots.
    std::filesystem::path locate(const boost::json::value& root,
                                 const boost::json::value& path) const;
    boost::json::array listing(const boost::json::value& root,
                               const boost::json::value& path) const;
    std::filesystem::path read_path(const boost::json::value& root,
                                    const boost::json::value& path) const;

    // The download task for one "file_get" command (send_download).
    boost::asio::awaitable<void> send_file(boost::json::object data, Reply reply) const;

    // One upload action. The final file's path after a verified "file_end"; nothing after
    // other good actions. Throws the viewer's texts; some failures abort the upload themselves,
    // and after a failed "file_begin", "file_chunk" or "file_end" the caller calls close().
    std::optional<std::filesystem::path> upload(const boost::json::object& d);

    // Aborts the pending upload: forgets it, closes and removes its temporary file. Throws
    // only when the removal fails, after the upload has been forgotten.
    void close();

  private:
    struct DownloadSlot;

    FileTransfer(FileRoots roots, FileTransferTiming timing, files::Opener open);

    FileRoots roots_;
    FileTransferTiming timing_;
    FileUpload upload_;
    std::shared_ptr<DownloadSlot> download_;
};

}  // namespace vvd
