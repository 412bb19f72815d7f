#include "remote/photo_receiver.h"

#include <system_error>

#include "core/error.h"
#include "core/utf8.h"
#include "crypto/base64.h"
#include "platform/file_access/file_access.h"
#include "remote/delivery.h"
#include "remote/photo_image.h"

namespace vvd {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

bool is_photo_size(const json::value* size) {
    if (size == nullptr) return false;
    if (size->is_int64()) {
        return size->get_int64() > 0 &&
               static_cast<std::uint64_t>(size->get_int64()) <= PhotoReceiver::MAX_BYTES;
    }
    if (size->is_uint64()) {
        return size->get_uint64() > 0 && size->get_uint64() <= PhotoReceiver::MAX_BYTES;
    }
    return false;
}

}  // namespace

PhotoReceiver::PhotoReceiver(std::optional<fs::path> folder, PhotoTiming timing)
    : folder_(std::move(folder)), timing_(std::move(timing)) {}

std::optional<fs::path> PhotoReceiver::event(const json::object& data) {
    const std::string action(data.at("action").as_string());
    const json::value* id = data.if_contains("id");

    if (action == "photo_begin") {
        if (!is_photo_size(data.if_contains("size")) || id == nullptr || !id->is_string() ||
            utf8::length(id->get_string()) > 64) {
            throw Error("Invalid photo size or ID");
        }
        const json::value& size = data.at("size");
        pending_ = Pending{std::string(id->get_string()),
                           size.is_int64() ? static_cast<std::size_t>(size.get_int64())
                                           : static_cast<std::size_t>(size.get_uint64()),
                           {},
                           timing_.now()};
        return std::nullopt;
    }

    if (!pending_ || id == nullptr || !id->is_string() || id->get_string() != pending_->id) {
        throw Error("Photo transfer is not active");
    }
    if (timing_.now() - pending_->time > timing_.limit) {
        pending_.reset();
        throw Error("Photo transfer timed out");
    }

    if (action == "photo_chunk") {
        const json::value* text = data.if_contains("data");
        if (text != nullptr && !text->is_string()) throw Error("Invalid Base64");
        crypto::Bytes chunk = crypto::decode(text ? std::string_view(text->get_string()) : "");
        if (chunk.size() > MAX_CHUNK || pending_->bytes.size() + chunk.size() > pending_->size) {
            pending_.reset();
            throw Error("Photo exceeds announced size");
        }
        pending_->bytes.insert(pending_->bytes.end(), chunk.begin(), chunk.end());
        return std::nullopt;
    }

    if (action != "photo_end") throw Error("Unknown photo command");

    Pending photo = std::move(*pending_);
    pending_.reset();
    if (photo.bytes.size() != photo.size) throw Error("Incomplete photo");
    return save(photo.bytes);
}

fs::path PhotoReceiver::save(const std::vector<std::uint8_t>& bytes) {
    // Judged by its header before anything is created.
    photo::CheckedPhoto photo(bytes);
    if (!folder_) folder_ = delivery_folder(home_folder());
    std::error_code ec;
    fs::create_directories(*folder_, ec);
    if (ec) throw std::system_error(ec);
    auto folder = files::open_folder(*folder_);
    const std::string name = "Photo-" + name_stamp() + "-" + random_hex8() + ".png";
    std::unique_ptr<files::File> file = folder->create(name);
    try {
        photo.write_png(*file);
        file->close();
    } catch (...) {
        // A half-written picture is worse than none.
        file.reset();
        try {
            folder->remove(name);
        } catch (const std::exception&) {
            // The first failure is the one to report.
        }
        throw;
    }
    return *folder_ / name;
}

}  // namespace vvd
