#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>

#include "crypto/bytes.h"

namespace vvd {

// One message of the peer; its bytes are in the buffer given to `read`.
struct Incoming {
    boost::system::error_code error;
    bool text = false;
    // Set when the peer closed the connection (error websocket::error::closed).
    boost::beast::websocket::close_code close_code = boost::beast::websocket::close_code::none;
};

// What a session needs of its connection: whole messages each way. The seam between the session
// and the transport, so that tests can run a session over in-memory streams. Session worker
// only; at most one read and one write at a time.
class MessageStream {
  public:
    virtual ~MessageStream() = default;

    virtual boost::asio::any_io_executor get_executor() = 0;
    // Reads one whole message into `buffer` (cleared first). Failures come back as values.
    virtual boost::asio::awaitable<Incoming> read(boost::beast::flat_buffer& buffer) = 0;
    // Returns once the transport has taken the message; throws when it cannot.
    virtual boost::asio::awaitable<void> write(crypto::ByteView data, bool text) = 0;
    // The closing handshake with `code`, after the last write: the pending read ends with the
    // peer's answer. Bounded: a peer that does not answer in time is cut off as by `cancel`, so
    // that no peer holds up the end of a session. Never fails.
    virtual boost::asio::awaitable<void> close(boost::beast::websocket::close_code code) = 0;
    // Ends the pending operations, also those of transports that ignore cancellation slots. The
    // stream is only fit for closing afterwards.
    virtual void cancel() = 0;
};

// A MessageStream over a Beast WebSocket stream (the TLS connection, or an in-memory one in
// tests). `ws` must outlive it. `close_limit` bounds the closing handshake.
template <class WebSocket>
class WebSocketMessages : public MessageStream {
  public:
    explicit WebSocketMessages(WebSocket& ws,
                               std::chrono::milliseconds close_limit = std::chrono::seconds(3))
        : ws_(ws), close_limit_(close_limit) {}

    boost::asio::any_io_executor get_executor() override { return ws_.get_executor(); }

    boost::asio::awaitable<Incoming> read(boost::beast::flat_buffer& buffer) override {
        buffer.clear();
        auto [ec, size] =
            co_await ws_.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
        Incoming incoming{ec, ws_.got_text()};
        if (ec == boost::beast::websocket::error::closed) {
            incoming.close_code =
                static_cast<boost::beast::websocket::close_code>(ws_.reason().code);
        }
        co_return incoming;
    }

    boost::asio::awaitable<void> write(crypto::ByteView data, bool text) override {
        ws_.text(text);
        co_await ws_.async_write(boost::asio::buffer(data.data(), data.size()),
                                 boost::asio::use_awaitable);
    }

    boost::asio::awaitable<void> close(boost::beast::websocket::close_code code) override {
        // The limit cancels the transport, not the close: Beast's close waits for the pending
        // read, which only the transport's cancellation ends. A time-out queued just as the
        // close ends must not reach a stream that may be gone by the time it runs.
        auto ended = std::make_shared<bool>(false);
        boost::asio::steady_timer limit(ws_.get_executor(), close_limit_);
        limit.async_wait([this, ended](boost::system::error_code ec) {
            if (!ec && !*ended) cancel();
        });
        co_await ws_.async_close(code, boost::asio::as_tuple(boost::asio::use_awaitable));
        *ended = true;
        limit.cancel();
    }

    void cancel() override {
        auto& lowest = boost::beast::get_lowest_layer(ws_);
        if constexpr (requires { lowest.cancel(); }) {
            lowest.cancel();
        } else {
            lowest.close();  // Beast's test stream: closing is its only way to end a read
        }
    }

  private:
    WebSocket& ws_;
    std::chrono::milliseconds close_limit_;
};

}  // namespace vvd
