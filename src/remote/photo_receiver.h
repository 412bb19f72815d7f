#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vvd {

struct PhotoTiming {
    // From a photo's begin to each later command of it.
    std::chrono::seconds limit{180};
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// Receives one photo at a time in chunks, in memory, and stores it as a new PNG file.
// One per session; session worker only. The dispatcher's side is photo_command (photo_paste.h).
// It starts no thread: photos are decoded on the worker's decoder, which outlives every session.
class PhotoReceiver {
  public:
    static constexpr std::size_t MAX_BYTES = 8'388'608;
    static constexpr std::size_t MAX_CHUNK = 2'048;  // decoded bytes

    using Decoders = boost::asio::thread_pool::executor_type;

    // Photos are decoded on `decoders`, whose threads must outlive every event_async. Without
    // `folder`, the delivery folder of the user's folders.
    explicit PhotoReceiver(Decoders decoders,
                           std::optional<std::filesystem::path> folder = std::nullopt,
                           PhotoTiming timing = {});
    ~PhotoReceiver();
    PhotoReceiver(const PhotoReceiver&) = delete;
    PhotoReceiver& operator=(const PhotoReceiver&) = delete;

    // One "photo_" command. The saved file's path after a good "photo_end", nothing after
    // other good commands; throws the viewer's texts otherwise. The caller drops the pending
    // photo after any failure. Decodes on the calling thread.
    std::optional<std::filesystem::path> event(const boost::json::object& data);

    // The same, but a photo is decoded and written on the decoder thread while the caller's
    // event loop goes on. Cancelling it stops the decoder within a row or a scan and removes
    // the file; it then fails.
    boost::asio::awaitable<std::optional<std::filesystem::path>> event_async(
        const boost::json::object& data);

    void drop() { pending_.reset(); }
    bool pending() const { return pending_.has_value(); }

  private:
    struct Pending {
        std::string id;
        std::size_t size = 0;
        std::vector<std::uint8_t> bytes;
        std::chrono::steady_clock::time_point time;
    };

    // The bytes of a finished photo after "photo_end", nothing after other good commands.
    std::optional<std::vector<std::uint8_t>> take(const boost::json::object& data);
    const std::filesystem::path& folder();

    std::optional<std::filesystem::path> folder_;  // found on first use when not given
    PhotoTiming timing_;
    std::optional<Pending> pending_;
    Decoders decoders_;
};

}  // namespace vvd
