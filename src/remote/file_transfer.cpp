#include "remote/file_transfer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "core/async_util.h"
#include "core/error.h"
#include "core/utf8.h"
#include "remote/delivery.h"
#include "remote/file_download.h"

namespace vvd {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

const char* const DOWNLOAD_RUNNING = "A download is already running";

const json::value& member_or(const json::object& command, std::string_view name,
                             const json::value& otherwise) {
    const json::value* member = command.if_contains(name);
    return member ? *member : otherwise;
}

}  // namespace

// The session's download slot: the task started last and how to stop it. Shared with the
// task's completion, which may run after the FileTransfer is gone.
struct FileTransfer::DownloadSlot {
    bool running = false;
    // Its last message (done or failed) is on its way: a viewer that has it may ask for the next
    // download before the task has returned, and gets it once the task has.
    bool ending = false;
    asio::cancellation_signal cancel;
    std::optional<asio::steady_timer> finished;  // cancelled when the task ends
};

FileTransfer::FileTransfer(std::optional<fs::path> home, FileTransferTiming timing,
                           files::Opener open)
    : FileTransfer(FileRoots(home ? std::optional(folders_in(*home)) : std::nullopt, open),
                   std::move(timing), open) {}

FileTransfer::FileTransfer(UserFolders folders, FileTransferTiming timing, files::Opener open)
    : FileTransfer(FileRoots(std::move(folders), open), std::move(timing), open) {}

FileTransfer::FileTransfer(FileRoots roots, FileTransferTiming timing, files::Opener open)
    : roots_(std::move(roots)),
      timing_(std::move(timing)),
      upload_(open, timing_.upload_limit, timing_.now),
      download_(std::make_shared<DownloadSlot>()) {
    try {
        FileUpload::sweep(open, delivery_folder(roots_.folders()), timing_.upload_limit);
    } catch (const std::exception&) {
        // No delivery folder yet, or no home folder: nothing to sweep; an upload will say why.
    }
}

FileTransfer::~FileTransfer() {
    if (download_->running) download_->cancel.emit(asio::cancellation_type::terminal);
}

fs::path FileTransfer::locate(const json::value& root, const json::value& path) const {
    return roots_.locate(root, path);
}

json::array FileTransfer::listing(const json::value& root, const json::value& path) const {
    return roots_.listing(root, path);
}

fs::path FileTransfer::read_path(const json::value& root, const json::value& path) const {
    return roots_.read_path(root, path);
}

asio::awaitable<void> FileTransfer::send_file(json::object data, Reply reply) const {
    return send_download(roots_, timing_.pause, std::move(data), std::move(reply));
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
        std::shared_ptr<DownloadSlot> slot = download_;
        while (slot->running && slot->ending) {
            // Armed once only: re-arming would wake stop_download(), which may wait on it too.
            if (slot->finished->expiry() != asio::steady_timer::time_point::max()) {
                slot->finished->expires_at(asio::steady_timer::time_point::max());
            }
            co_await slot->finished->async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (slot->running) {
            co_await reply(error_reply("transfer_error", id_of(command), DOWNLOAD_RUNNING));
            co_return;
        }
        auto executor = co_await asio::this_coro::executor;
        if (!slot->finished) slot->finished.emplace(executor);
        slot->running = true;
        slot->ending = false;
        Reply marking = [slot, reply = std::move(reply)](const json::object& message) {
            const json::value* type = message.if_contains("type");
            if (type != nullptr && (*type == "file_done" || *type == "transfer_error")) {
                slot->ending = true;
            }
            return reply(message);
        };
        asio::co_spawn(
            executor, send_file(command, std::move(marking)),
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
        answer["name"] = utf8::from_path(saved->filename());
        co_await reply(answer);
    }
}

std::optional<fs::path> FileTransfer::upload(const json::object& d) {
    const json::value* action = d.if_contains("action");
    if (action != nullptr && action->is_string() && action->get_string() == "file_begin") {
        upload_.begin(d, [this] { return delivery_folder(roots_.folders()); });
        return std::nullopt;
    }
    return upload_.next(d);
}

void FileTransfer::close() {
    upload_.abort();
}

}  // namespace vvd
