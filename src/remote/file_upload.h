#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/os.h"
#include "platform/file_access/file_access.h"

namespace vvd {

// An upload's name made safe for the delivery folder: separators, reserved and control
// characters become "_", spaces and dots are stripped from both ends, then the first 120
// characters are kept; nothing left gives "file". Windows refuses a name that ends in a space or
// a dot, so there the end is stripped again after every cut, or the upload would fail only at
// its end.
std::string clean_name(std::string_view name, Os os = current_os());

// A cleaned name cut to whole characters of at most `bytes` bytes, for a file system that counts
// bytes; on Windows stripped again after the cut.
std::string fit_name(std::string_view cleaned, std::size_t bytes, Os os = current_os());

// The one upload in progress of a session. Its chunks go to a temporary file in the delivery
// folder; only once verified and on the disk does the file get its final name, which never
// replaces anything, so a host killed at any moment leaves either no final file or the whole
// one. Session worker only.
class FileUpload {
  public:
    using Clock = std::chrono::steady_clock;

    // `limit` runs from the begin to each later command of the upload.
    FileUpload(files::Opener open, std::chrono::seconds limit,
               std::function<Clock::time_point()> now);
    FileUpload(const FileUpload&) = delete;
    FileUpload& operator=(const FileUpload&) = delete;
    // Aborts the pending upload, failures unreported.
    ~FileUpload();

    // "file_begin": aborts the pending upload, then checks the command and creates the
    // temporary file in the folder that `folder` gives (asked only after the checks).
    void begin(const boost::json::object& d, const std::function<std::filesystem::path()>& folder);
    // Any other action of the pending upload: the final file's path after a verified
    // "file_end", nothing after a good chunk. Throws the viewer's texts; some failures abort
    // the upload themselves.
    std::optional<std::filesystem::path> next(const boost::json::object& d);
    // Forgets the pending upload, closes and removes its temporary file. Throws only when the
    // removal fails, after the upload has been forgotten.
    void abort();

    // Removes the temporary files in `folder` that no upload has written to for `age`: those of
    // a host that was killed or lost power. A younger one may belong to an upload still running.
    static void sweep(const files::Opener& open, const std::filesystem::path& folder,
                      std::chrono::seconds age);

  private:
    struct Pending;

    files::Opener open_;
    std::chrono::seconds limit_;
    std::function<Clock::time_point()> now_;
    std::unique_ptr<Pending> pending_;
};

}  // namespace vvd
