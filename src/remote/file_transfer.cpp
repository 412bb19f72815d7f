#include "remote/file_transfer.h"

#include <locale.h>
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <clocale>
#include <cwctype>
#include <system_error>
#include <vector>

#include "core/async_util.h"
#include "core/error.h"
#include "core/utf8.h"
#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "remote/delivery.h"

namespace vvd {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr const char* ROOT_NAMES[] = {"Desktop", "Documents", "Downloads"};

const char* const CHOOSE_ROOT = "Choose Desktop, Documents or Downloads";
const char* const OUTSIDE = "Path is outside the selected folder";
const char* const FOLDER_UNAVAILABLE = "Folder is unavailable";
const char* const CHOOSE_FILE = "Choose a regular file up to 25 MB";
const char* const FILE_LIMIT = "File limit is 25 MB";
const char* const FILE_CHANGED = "File changed during transfer";
const char* const DOWNLOAD_RUNNING = "A download is already running";
const char* const INVALID_FILENAME = "Invalid filename";
const char* const NOT_ACTIVE = "File transfer is not active";
const char* const TIMED_OUT = "File transfer timed out";
const char* const UNEXPECTED_SIZE = "Unexpected file size";
const char* const UNKNOWN_ACTION = "Unknown transfer action";
const char* const VERIFICATION_FAILED = "File verification failed";

// Temporary name of every upload, after its prefix.
const char* const PART_NAME = "upload.part";
// ...and of the one upload whose cleaned name is PART_NAME itself, so that the final file and
// the temporary one stay two different new files.
const char* const PART_NAME_ASIDE = "upload-temp.part";

const json::value& member_or(const json::object& command, std::string_view name,
                             const json::value& otherwise) {
    const json::value* member = command.if_contains(name);
    return member ? *member : otherwise;
}

bool is_below_or_at(const fs::path& base, const fs::path& target) {
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (b->empty()) continue;  // a trailing separator
        if (t == target.end() || *b != *t) return false;
    }
    return true;
}

// Unicode lower-case mapping of each character, compared by code points.
std::u32string sort_key(std::string_view name) {
    static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::u32string key;
    for (char32_t c : utf8::code_points(name)) {
        if (utf8_locale != locale_t{}) {
            key += static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale));
        } else {
            key += (c >= U'A' && c <= U'Z') ? c + 32 : c;
        }
    }
    return key;
}

struct Located {
    std::string root;
    fs::path base;
    fs::path target;
};

Located locate_in(const fs::path& home, const json::value& root, const json::value& path) {
    const json::string* root_name = root.if_string();
    bool known =
        root_name != nullptr && std::any_of(std::begin(ROOT_NAMES), std::end(ROOT_NAMES),
                                            [&](const char* name) { return *root_name == name; });
    if (!known || !path.is_string() || utf8::length(path.get_string()) > FileTransfer::MAX_PATH) {
        throw Error(CHOOSE_ROOT);
    }
    // The system would read the path only up to it.
    if (path.get_string().find('\0') != json::string::npos)
        throw Error("Path contains a null character");
    Located where;
    where.root = std::string(*root_name);
    std::error_code ec;
    where.base = fs::weakly_canonical(fs::absolute(home / where.root), ec);
    if (ec) where.base = fs::absolute(home / where.root).lexically_normal();
    fs::path given(std::string_view(path.get_string()));
    if (given.is_absolute()) {
        where.target = fs::weakly_canonical(given, ec);
        if (ec) where.target = given.lexically_normal();
    } else {
        // ".." is applied to the names as written; links are followed when opening, beneath
        // the root's handle.
        where.target = (where.base / given).lexically_normal();
    }
    if (!where.target.has_filename() && where.target.has_parent_path() &&
        where.target != where.target.root_path()) {
        where.target = where.target.parent_path();
    }
    if (!is_below_or_at(where.base, where.target)) throw Error(OUTSIDE);
    return where;
}

fs::path relative_part(const Located& where) {
    fs::path rest = where.target.lexically_relative(where.base);
    if (rest == ".") return {};
    return rest;
}

std::unique_ptr<files::Folder> open_root_folder(const fs::path& home, const std::string& root,
                                                const char* unavailable) {
    try {
        return files::open_folder(home / root);
    } catch (const std::system_error&) {
        throw Error(unavailable);
    }
}

// The file a "file_get" names, opened for reading: the checks of read_path, then the open.
std::unique_ptr<files::File> open_download(const fs::path& home, const json::value& root,
                                           const json::value& path) {
    Located where = locate_in(home, root, path);
    auto folder = open_root_folder(home, where.root, CHOOSE_FILE);
    fs::path rest = relative_part(where);
    try {
        files::Status status;
        try {
            status = folder->status(rest);
        } catch (const std::system_error&) {
            throw Error(CHOOSE_FILE);
        }
        if (status.kind != files::Kind::regular || status.size > FileTransfer::MAX_FILE) {
            throw Error(CHOOSE_FILE);
        }
        // From here on the platform's own texts: the file is there but cannot be read.
        return folder->open_regular(rest);
    } catch (const files::EscapesFolder&) {
        throw Error(OUTSIDE);
    } catch (const files::NotRegular&) {
        throw Error(CHOOSE_FILE);
    }
}

asio::awaitable<void> transmit(std::optional<fs::path> home, FileTransferTiming timing,
                               const json::object& data, const json::value& id,
                               const Reply& reply) {
    if (!home) home = home_folder();  // throws the same text as before
    static const json::value empty("");
    std::unique_ptr<files::File> file =
        open_download(*home, member_or(data, "root", nullptr), member_or(data, "path", empty));
    const std::uint64_t size = file->size();
    if (size > FileTransfer::MAX_FILE) throw Error(FILE_LIMIT);

    json::object start;
    start["type"] = "file_start";
    start["id"] = id;
    start["name"] = file->name();
    start["size"] = size;
    co_await reply(start);

    asio::steady_timer pause(co_await asio::this_coro::executor);
    crypto::Sha256 digest;
    std::uint64_t total = 0;
    std::vector<std::uint8_t> chunk(FileTransfer::CHUNK);
    for (;;) {
        std::size_t got = file->read(chunk);
        if (got == 0) break;
        total += got;
        if (total > size) throw Error(FILE_CHANGED);
        crypto::ByteView piece(chunk.data(), got);
        digest.update(piece);
        json::object message;
        message["type"] = "file_data";
        message["id"] = id;
        message["data"] = crypto::encode(piece);
        co_await reply(message);
        pause.expires_after(timing.pause);
        co_await pause.async_wait(asio::use_awaitable);
    }
    if (total != size) throw Error(FILE_CHANGED);

    json::object done;
    done["type"] = "file_done";
    done["id"] = id;
    done["sha256"] = crypto::to_hex(digest.finish());
    co_await reply(done);
}

asio::awaitable<void> download(std::optional<fs::path> home, FileTransferTiming timing,
                               json::object data, Reply reply) {
    const json::value id = id_of(data);
    std::optional<std::string> failure;
    try {
        co_await transmit(std::move(home), std::move(timing), data, id, reply);
    } catch (const std::exception& e) {
        failure = failure_text(e);
    }
    if (!failure) co_return;
    // Stopped by the session's end: nothing more goes out.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
        co_return;
    }
    co_await reply(error_reply("transfer_error", id, *failure));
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

struct FileTransfer::Pending {
    std::string id;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    crypto::Sha256 hash;
    fs::path folder_path;
    std::unique_ptr<files::Folder> folder;  // the delivery folder, held for the whole upload
    std::string part_name;
    std::string final_name;
    std::unique_ptr<files::File> file;
    std::chrono::steady_clock::time_point started;
};

// The session's download slot: the task started last and how to stop it. Shared with the
// task's completion, which may run after the FileTransfer is gone.
struct FileTransfer::DownloadSlot {
    bool running = false;
    asio::cancellation_signal cancel;
    std::optional<asio::steady_timer> finished;  // cancelled when the task ends
};

std::string clean_name(std::string_view name) {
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
    return cleaned.empty() ? "file" : cleaned;
}

FileTransfer::FileTransfer(std::optional<fs::path> home, FileTransferTiming timing)
    : home_(std::move(home)),
      timing_(std::move(timing)),
      download_(std::make_shared<DownloadSlot>()) {}

FileTransfer::~FileTransfer() {
    if (download_->running) download_->cancel.emit(asio::cancellation_type::terminal);
    try {
        close();
    } catch (...) {
        // The session is gone; nobody is left to tell.
    }
}

const fs::path& FileTransfer::home() const {
    if (!home_) home_ = home_folder();
    return *home_;
}

fs::path FileTransfer::locate(const json::value& root, const json::value& path) const {
    return locate_in(home(), root, path).target;
}

json::array FileTransfer::listing(const json::value& root, const json::value& path) const {
    Located where = locate_in(home(), root, path);
    auto folder = open_root_folder(home(), where.root, FOLDER_UNAVAILABLE);
    fs::path rest = relative_part(where);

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
            status = folder->status(rest);
        } catch (const std::system_error&) {
            throw Error(FOLDER_UNAVAILABLE);
        }
        if (status.kind != files::Kind::directory) throw Error(FOLDER_UNAVAILABLE);
        folder->list(rest, [&](const files::Item& item) {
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

fs::path FileTransfer::read_path(const json::value& root, const json::value& path) const {
    Located where = locate_in(home(), root, path);
    auto folder = open_root_folder(home(), where.root, CHOOSE_FILE);
    try {
        files::Status status = folder->status(relative_part(where));
        if (status.kind == files::Kind::regular && status.size <= MAX_FILE) return where.target;
    } catch (const files::EscapesFolder&) {
        throw Error(OUTSIDE);
    } catch (const std::system_error&) {
    }
    throw Error(CHOOSE_FILE);
}

asio::awaitable<void> FileTransfer::send_file(json::object data, Reply reply) const {
    std::optional<fs::path> where;
    try {
        where = home();
    } catch (const Error&) {
        // Reported by the task, like every other failure of a download.
    }
    return download(std::move(where), timing_, std::move(data), std::move(reply));
}

bool FileTransfer::download_running() const {
    return download_->running;
}

asio::awaitable<void> FileTransfer::stop_download() {
    std::shared_ptr<DownloadSlot> slot = download_;
    if (!slot->running) co_return;
    slot->cancel.emit(asio::cancellation_type::terminal);
    while (slot->running) {
        slot->finished->expires_at(asio::steady_timer::time_point::max());
        co_await slot->finished->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> FileTransfer::command(const json::object& command, Reply reply) {
    const json::value* member = command.if_contains("action");
    if (member == nullptr || !member->is_string())
        throw Error("Invalid command: \"action\" is not text");
    const std::string action(member->get_string());
    static const json::value empty("");

    if (action == "file_list") {
        json::object answer;
        try {
            json::array entries =
                listing(member_or(command, "root", nullptr), member_or(command, "path", empty));
            answer["type"] = "file_list";
            answer["id"] = id_of(command);
            answer["entries"] = std::move(entries);
        } catch (const std::exception& e) {
            answer = error_reply("transfer_error", id_of(command), failure_text(e));
        }
        co_await reply(answer);
        co_return;
    }

    if (action == "file_get") {
        if (download_->running) {
            co_await reply(error_reply("transfer_error", id_of(command), DOWNLOAD_RUNNING));
            co_return;
        }
        auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<DownloadSlot> slot = download_;
        if (!slot->finished) slot->finished.emplace(executor);
        slot->running = true;
        asio::co_spawn(
            executor, send_file(command, std::move(reply)),
            asio::bind_cancellation_slot(slot->cancel.slot(), [slot](std::exception_ptr) {
                // A failure to send the error reply is not reported: the
                // session's end collects it.
                slot->running = false;
                slot->finished->cancel();
            }));
        co_return;
    }

    std::optional<fs::path> saved;
    std::optional<std::string> failure;
    try {
        saved = upload(command);
    } catch (const std::exception& e) {
        failure = failure_text(e);
    }
    if (failure) {
        // Every failed step of an upload ends it; a removal that fails here ends the session.
        if (action == "file_begin" || action == "file_chunk" || action == "file_end") close();
        co_await reply(error_reply("transfer_error", id_of(command), *failure));
    } else if (saved) {
        json::object answer;
        answer["type"] = "file_saved";
        answer["id"] = id_of(command);
        answer["name"] = saved->filename().string();
        co_await reply(answer);
    }
}

void FileTransfer::begin_upload(const json::object& d) {
    close();
    const json::value* id = d.if_contains("id");
    bool good_id = id != nullptr && id->is_string() && !id->get_string().empty() &&
                   utf8::length(id->get_string()) <= 64;
    const json::value* size = d.if_contains("size");
    if (!good_id || !is_whole_size(size)) throw Error(FILE_LIMIT);
    static const json::value empty("");
    const json::value& name = member_or(d, "name", empty);
    if (!name.is_string()) throw Error(INVALID_FILENAME);
    std::string cleaned = clean_name(name.get_string());

    auto pending = std::make_unique<Pending>();
    pending->folder_path = delivery_folder(home());
    std::error_code ec;
    fs::create_directories(pending->folder_path, ec);
    if (ec) throw std::system_error(ec);
    pending->folder = files::open_folder(pending->folder_path);

    std::string prefix = name_stamp() + "-" + random_hex8() + "-";
    pending->final_name = prefix + cleaned;
    pending->part_name = prefix + (cleaned == PART_NAME ? PART_NAME_ASIDE : PART_NAME);
    pending->file = pending->folder->create(pending->part_name);
    pending->id = std::string(id->get_string());
    pending->size =
        size->is_int64() ? static_cast<std::uint64_t>(size->get_int64()) : size->get_uint64();
    pending->started = timing_.now();
    pending_ = std::move(pending);
}

std::optional<fs::path> FileTransfer::upload(const json::object& d) {
    const std::string action(d.at("action").as_string());
    if (action == "file_begin") {
        begin_upload(d);
        return std::nullopt;
    }

    const json::value* id = d.if_contains("id");
    if (!pending_ || id == nullptr || !id->is_string() || id->get_string() != pending_->id) {
        throw Error(NOT_ACTIVE);
    }
    if (timing_.now() - pending_->started > timing_.upload_limit) {
        close();
        throw Error(TIMED_OUT);
    }

    if (action == "file_chunk") {
        static const json::value empty("");
        const json::value& data = member_or(d, "data", empty);
        if (!data.is_string()) throw Error("Invalid Base64");
        crypto::Bytes chunk = crypto::decode(data.get_string());
        if (chunk.size() > MAX_UPLOAD_CHUNK || pending_->received + chunk.size() > pending_->size) {
            close();
            throw Error(UNEXPECTED_SIZE);
        }
        pending_->file->write(chunk);
        pending_->hash.update(chunk);
        pending_->received += chunk.size();
        return std::nullopt;
    }

    if (action != "file_end") throw Error(UNKNOWN_ACTION);

    const json::value* expected = d.if_contains("sha256");
    std::string digest = crypto::to_hex(pending_->hash.finish());
    // Exact and in constant time: an upper-case digest does not match.
    bool verified = pending_->received == pending_->size && expected != nullptr &&
                    expected->is_string() &&
                    crypto::equal_constant_time(crypto::byte_view(digest),
                                                crypto::byte_view(expected->get_string()));
    if (!verified) {
        close();
        throw Error(VERIFICATION_FAILED);
    }

    std::unique_ptr<Pending> done = std::move(pending_);
    try {
        done->file->close();
        std::unique_ptr<files::File> out = done->folder->create(done->final_name);
        try {
            std::unique_ptr<files::File> in = done->folder->open_child(done->part_name);
            std::vector<std::uint8_t> buffer(64 * 1024);
            while (std::size_t got = in->read(buffer)) out->write({buffer.data(), got});
            out->close();
        } catch (...) {
            out.reset();
            done->folder->remove(done->final_name);
            throw;
        }
    } catch (...) {
        try {
            done->folder->remove(done->part_name);
        } catch (...) {
            // The first failure is the one the viewer hears of.
        }
        throw;
    }
    done->folder->remove(done->part_name);
    return done->folder_path / done->final_name;
}

void FileTransfer::close() {
    if (!pending_) return;
    std::unique_ptr<Pending> aborted = std::move(pending_);
    try {
        aborted->file->close();
    } catch (const std::exception&) {
        // The data is being thrown away.
    }
    aborted->folder->remove(aborted->part_name);
}

}  // namespace vvd
