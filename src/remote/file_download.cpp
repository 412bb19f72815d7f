#include "remote/file_download.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/async_util.h"
#include "core/error.h"
#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "crypto/primitives.h"
#include "remote/file_transfer.h"

namespace vvd {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

const char* const FILE_CHANGED = "File changed during transfer";

asio::awaitable<void> transmit(const FileRoots& roots, std::chrono::milliseconds pause_after,
                               const json::object& data, const json::value& id,
                               const Reply& reply) {
    static const json::value empty("");
    const json::value* root = data.if_contains("root");
    const json::value* path = data.if_contains("path");
    std::unique_ptr<files::File> file =
        roots.open_download(root ? *root : json::value(nullptr), path ? *path : empty);
    const std::uint64_t size = file->size();
    if (size > FileTransfer::MAX_FILE) throw Error(FileTransfer::FILE_LIMIT);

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
        pause.expires_after(pause_after);
        co_await pause.async_wait(asio::use_awaitable);
    }
    if (total != size) throw Error(FILE_CHANGED);

    json::object done;
    done["type"] = "file_done";
    done["id"] = id;
    done["sha256"] = crypto::to_hex(digest.finish());
    co_await reply(done);
}

}  // namespace

asio::awaitable<void> send_download(FileRoots roots, std::chrono::milliseconds pause,
                                    json::object data, Reply reply) {
    const json::value id = id_of(data);
    std::optional<std::string> failure;
    try {
        co_await transmit(roots, pause, data, id, reply);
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

}  // namespace vvd
