#include "remote/file_upload.h"

#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/utf8.h"
#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "crypto/primitives.h"
#include "remote/delivery.h"
#include "remote/file_transfer.h"

namespace vvd {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

const char* const INVALID_FILENAME = "Invalid filename";
const char* const NOT_ACTIVE = "File transfer is not active";
const char* const TIMED_OUT = "File transfer timed out";
const char* const UNEXPECTED_SIZE = "Unexpected file size";
const char* const UNKNOWN_ACTION = "Unknown transfer action";
const char* const VERIFICATION_FAILED = "File verification failed";

// A temporary file is "." + the upload's prefix + PART_NAME. No final name begins with ".", so
// the two never meet, and the sweep knows its files by name alone.
constexpr std::string_view PART_NAME = "upload.part";
constexpr std::size_t PREFIX_SIZE = 25;  // "%Y%m%d-%H%M%S-" and 8 hexadecimal digits and "-"

bool is_part_name(std::string_view name) {
    if (name.size() != 1 + PREFIX_SIZE + PART_NAME.size() || name[0] != '.' ||
        !name.ends_with(PART_NAME)) {
        return false;
    }
    std::string_view prefix = name.substr(1, PREFIX_SIZE);
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = prefix[i];
        bool dash = i == 8 || i == 15 || i == 24;
        bool fits = dash ? c == '-' : (c >= '0' && c <= '9') || (i > 15 && c >= 'a' && c <= 'f');
        if (!fits) return false;
    }
    return true;
}

// The longest start of `name` in whole characters of at most `bytes` bytes.
std::string cut_to_bytes(std::string_view name, std::size_t bytes) {
    if (name.size() <= bytes) return std::string(name);
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

// Windows drops a final space or dot where a path is parsed and refuses one where a name is
// taken as written.
void strip_end(std::string& name, Os os) {
    if (os == Os::windows) name.erase(name.find_last_not_of(" .") + 1);
}

bool is_whole_size(const json::value* size) {
    if (size == nullptr) return false;
    if (size->is_int64()) {
        return size->get_int64() >= 0 &&
               static_cast<std::uint64_t>(size->get_int64()) <= FileTransfer::MAX_FILE;
    }
    if (size->is_uint64()) return size->get_uint64() <= FileTransfer::MAX_FILE;
    return false;
}

}  // namespace

std::string clean_name(std::string_view name, Os os) {
    static constexpr std::string_view REPLACED = "\\/:*?\"<>|";
    // Multi-byte UTF-8 sequences hold no ASCII bytes, so bytes can be judged one by one.
    std::string cleaned(name);
    for (char& c : cleaned) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || REPLACED.find(c) != std::string_view::npos) c = '_';
    }
    std::size_t first = cleaned.find_first_not_of(" .");
    if (first == std::string::npos) return "file";
    std::size_t last = cleaned.find_last_not_of(" .");
    cleaned = utf8::prefix(std::string_view(cleaned).substr(first, last - first + 1), 120);
    strip_end(cleaned, os);
    return cleaned.empty() ? "file" : cleaned;
}

std::string fit_name(std::string_view cleaned, std::size_t bytes, Os os) {
    std::string fitted = cut_to_bytes(cleaned, bytes);
    strip_end(fitted, os);
    return fitted.empty() ? "file" : fitted;
}

struct FileUpload::Pending {
    std::string id;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    crypto::Sha256 hash;
    fs::path folder_path;
    std::unique_ptr<files::Folder> folder;  // the delivery folder, held for the whole upload
    std::string part_name;
    std::string final_name;
    std::unique_ptr<files::File> file;
    Clock::time_point started;
};

FileUpload::FileUpload(files::Opener open, std::chrono::seconds limit,
                       std::function<Clock::time_point()> now)
    : open_(std::move(open)), limit_(limit), now_(std::move(now)) {}

FileUpload::~FileUpload() {
    try {
        abort();
    } catch (...) {
        // The session is gone; nobody is left to tell.
    }
}

void FileUpload::begin(const json::object& d, const std::function<fs::path()>& folder) {
    abort();
    const json::value* id = d.if_contains("id");
    bool good_id = id != nullptr && id->is_string() && !id->get_string().empty() &&
                   utf8::length(id->get_string()) <= 64;
    const json::value* size = d.if_contains("size");
    if (!good_id || !is_whole_size(size)) throw Error(FileTransfer::FILE_LIMIT);
    const json::value* name = d.if_contains("name");
    if (name != nullptr && !name->is_string()) throw Error(INVALID_FILENAME);
    std::string cleaned = clean_name(name ? std::string_view(name->get_string()) : "");

    auto pending = std::make_unique<Pending>();
    pending->folder_path = folder();
    std::error_code ec;
    fs::create_directories(pending->folder_path, ec);
    if (ec) throw std::system_error(ec);
    pending->folder = open_(pending->folder_path);

    std::string prefix = name_stamp() + "-" + random_hex8() + "-";
    // Cut here, not refused at the end after 25 MB: the file system counts bytes.
    std::size_t room = pending->folder->name_max();
    room = room > prefix.size() ? room - prefix.size() : 0;
    pending->final_name = prefix + fit_name(cleaned, room);
    // Judged now by the rules of the system that will hold it, not after up to 25 MB.
    pending->folder->check_name(pending->final_name);
    pending->part_name = "." + prefix + std::string(PART_NAME);
    pending->file = pending->folder->create(pending->part_name);
    pending->id = std::string(id->get_string());
    pending->size =
        size->is_int64() ? static_cast<std::uint64_t>(size->get_int64()) : size->get_uint64();
    pending->started = now_();
    pending_ = std::move(pending);
}

std::optional<fs::path> FileUpload::next(const json::object& d) {
    const json::value* id = d.if_contains("id");
    if (!pending_ || id == nullptr || !id->is_string() || id->get_string() != pending_->id) {
        throw Error(NOT_ACTIVE);
    }
    if (now_() - pending_->started > limit_) {
        abort();
        throw Error(TIMED_OUT);
    }
    const json::value* action = d.if_contains("action");
    const std::string_view name =
        action && action->is_string() ? std::string_view(action->get_string()) : "";

    if (name == "file_chunk") {
        const json::value* data = d.if_contains("data");
        if (data != nullptr && !data->is_string()) throw Error("Invalid Base64");
        crypto::Bytes chunk = crypto::decode(data ? std::string_view(data->get_string()) : "");
        if (chunk.size() > FileTransfer::MAX_UPLOAD_CHUNK ||
            pending_->received + chunk.size() > pending_->size) {
            abort();
            throw Error(UNEXPECTED_SIZE);
        }
        pending_->file->write(chunk);
        pending_->hash.update(chunk);
        pending_->received += chunk.size();
        return std::nullopt;
    }

    if (name != "file_end") throw Error(UNKNOWN_ACTION);

    const json::value* expected = d.if_contains("sha256");
    std::string digest = crypto::to_hex(pending_->hash.finish());
    // Exact and in constant time: an upper-case digest does not match.
    bool verified = pending_->received == pending_->size && expected != nullptr &&
                    expected->is_string() &&
                    crypto::equal_constant_time(crypto::byte_view(digest),
                                                crypto::byte_view(expected->get_string()));
    if (!verified) {
        abort();
        throw Error(VERIFICATION_FAILED);
    }

    std::unique_ptr<Pending> done = std::move(pending_);
    try {
        // On the disk before the name the user sees exists.
        done->file->sync();
        done->file->close();
        done->folder->publish(done->part_name, done->final_name);
    } catch (...) {
        try {
            done->folder->remove(done->part_name);
        } catch (...) {
            // The first failure is the one the viewer hears of.
        }
        throw;
    }
    try {
        done->folder->remove(done->part_name);
    } catch (const std::exception&) {
        // The file is saved; a later session's sweep takes the temporary name.
    }
    return done->folder_path / utf8::to_path(done->final_name);
}

void FileUpload::abort() {
    if (!pending_) return;
    std::unique_ptr<Pending> aborted = std::move(pending_);
    try {
        aborted->file->close();
    } catch (const std::exception&) {
        // The data is being thrown away.
    }
    aborted->folder->remove(aborted->part_name);
}

void FileUpload::sweep(const files::Opener& open, const fs::path& folder,
                       std::chrono::seconds age) {
    auto delivery = open(folder);
    const std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                                    (std::chrono::system_clock::now() - age).time_since_epoch())
                                    .count();
    std::vector<std::string> stale;
    delivery->list({}, [&](const files::Item& item) {
        if (item.kind == files::Kind::regular && item.modified < before &&
            is_part_name(item.name)) {
            stale.push_back(item.name);
        }
        return true;
    });
    for (const std::string& name : stale) delivery->remove(name);
}

}  // namespace vvd
