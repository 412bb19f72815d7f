#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "core/error.h"
#include "crypto/cipher.h"
#include "crypto/handshake.h"

namespace vvd::crypto {

// Runs the host's side of the handshake on `ws` (a Beast-style websocket stream, open, right after
// the pairing) and returns the session's Cipher. Sends the hello, waits at most `timeout` for the
// viewer's answer (vvd::Timeout), and answers only when every check has passed. The caller must
// keep `ws` alive and leave it alone until this completes; after a failure the stream is only fit
// for closing. Session worker thread only.
template <class WebSocket>
boost::asio::awaitable<Cipher> host_handshake(
    WebSocket& ws, boost::json::value session, std::string secret,
    std::chrono::steady_clock::duration timeout = HANDSHAKE_TIMEOUT) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;

    HostHandshake handshake(std::move(session), std::move(secret));
    const std::string hello = handshake.hello();
    ws.text(true);
    co_await ws.async_write(asio::buffer(hello), asio::use_awaitable);

    boost::beast::flat_buffer buffer;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    // Both waits report errors as values, so whichever finishes first decides.
    auto first = co_await (ws.async_read(buffer, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) throw Timeout();
    auto [ec, size] = std::get<0>(first);
    if (ec) throw boost::system::system_error(ec);

    HostHandshake::Accepted accepted =
        handshake.accept(boost::beast::buffers_to_string(buffer.data()), ws.got_text());
    ws.text(true);
    co_await ws.async_write(asio::buffer(accepted.reply), asio::use_awaitable);
    co_return std::move(accepted.cipher);
}

}  // namespace vvd::crypto
