#include "session/host_connection.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/json/parse.hpp>

#include "core/async_util.h"
#include "core/tls_connect.h"

namespace vvd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::size_t WRITE_BUFFER = 256 * 1024;

// Backstops for the transport's own timers, a little later than the limit that speaks.
constexpr std::chrono::seconds BACKSTOP{2};

asio::awaitable<void> open_steps(WebSocket& ws, const ServiceOrigin& origin,
                                 const std::string& token, const ConnectionTimeouts& timeouts) {
    const std::chrono::milliseconds limit = timeouts.open;
    // The outer limit speaks; each step's own is a backstop behind it.
    co_await tls_connect(ws.next_layer(), origin.host, origin.port,
                         {limit + BACKSTOP, limit + BACKSTOP, limit + BACKSTOP});

    websocket::stream_base::timeout options{};
    options.handshake_timeout = limit + BACKSTOP;
    // A connection that a network change or a resume has dropped without a word still looks
    // open: ping after half the idle time, and fail the pending read (the wait for "paired",
    // the command receiver's) when nothing has come back by the idle time.
    options.idle_timeout = timeouts.idle;
    options.keep_alive_pings = true;
    ws.set_option(options);
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
        request.set(beast::http::field::authorization, "Bearer " + token);
    }));
    ws.read_message_max(MAX_INCOMING_MESSAGE);
    // A client masks everything it sends through this buffer; Beast's 4 KiB default turns a
    // 3 MB frame into 750 TLS records and socket writes.
    ws.write_buffer_bytes(WRITE_BUFFER);

    websocket::response_type response;
    try {
        co_await ws.async_handshake(response, origin.authority, "/api/host", asio::use_awaitable);
    } catch (const boost::system::system_error& failure) {
        if (failure.code() == websocket::error::upgrade_declined) {
            throw UpgradeRefused(static_cast<int>(response.result_int()));
        }
        throw;
    }
    // From here on the handshake time-out bounds the closing handshake.
    options.handshake_timeout = timeouts.close;
    ws.set_option(options);
}

}  // namespace

asio::awaitable<void> open_host_connection(WebSocket& ws, const ServiceOrigin& origin,
                                           const std::string& token,
                                           const ConnectionTimeouts& timeouts) {
    co_await within(open_steps(ws, origin, token, timeouts), timeouts.open);
}

namespace {

asio::awaitable<std::string> read_text(WebSocket& ws) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
}

}  // namespace

asio::awaitable<boost::json::value> read_service_message(
    WebSocket& ws, std::optional<std::chrono::milliseconds> limit) {
    // No co_await inside ?: here: g++ 12 destroys its temporaries twice.
    std::string text;
    if (limit) {
        text = co_await within(read_text(ws), *limit);
    } else {
        text = co_await read_text(ws);
    }
    co_return boost::json::parse(text);
}

asio::awaitable<void> leave_connection(WebSocket& ws, std::chrono::milliseconds limit) {
    if (ws.is_open()) {
        try {
            co_await within(ws.async_close(websocket::close_code::normal, asio::use_awaitable),
                            limit);
        } catch (const std::exception&) {
        }
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
}

}  // namespace vvd
