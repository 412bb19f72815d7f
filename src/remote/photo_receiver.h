#pragma once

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
class PhotoReceiver {
  public:
    static constexpr std::size_t MAX_BYTES = 8'388'608;
    static constexpr std::size_t MAX_CHUNK = 2'048;  // decoded bytes

    // Without `folder`, the delivery folder of HOME.
    explicit PhotoReceiver(std::optional<std::filesystem::path> folder = std::nullopt,
                           PhotoTiming timing = {});
    PhotoReceiver(const PhotoReceiver&) = delete;
    PhotoReceiver& operator=(const PhotoReceiver&) = delete;

    // One "photo_" command. The saved file's path after a good "photo_end", nothing after
    // other good commands; throws the viewer's texts otherwise. The caller drops the pending
    // photo after any failure.
    std::optional<std::filesystem::path> event(const boost::json::object& data);

    void drop() { pending_.reset(); }
    bool pending() const { return pending_.has_value(); }

  private:
    struct Pending {
        std::string id;
        std::size_t size = 0;
        std::vector<std::uint8_t> bytes;
        std::chrono::steady_clock::time_point time;
    };

    std::filesystem::path save(const std::vector<std::uint8_t>& bytes);

    std::optional<std::filesystem::path> folder_;  // found on first use when not given
    PhotoTiming timing_;
    std::optional<Pending> pending_;
};

}  // namespace vvd
