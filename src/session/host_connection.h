#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "account/service_origin.h"
#include "core/error.h"

namespace vvd {

using WebSocket =
    boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

// The service declined the WebSocket upgrade with this HTTP status.
class UpgradeRefused : public Error {
  public:
    explicit UpgradeRefused(int status)
        : Error("The service refused the connection with status " + std::to_string(status)),
          status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

// Largest message the service may send: a bigger one fails the connection.
inline constexpr std::size_t MAX_INCOMING_MESSAGE = 65'536;

struct ConnectionTimeouts {
    std::chrono::milliseconds open{15'000};  // connecting, TLS and the upgrade together
    std::chrono::milliseconds close{3'000};  // the closing handshake
    // Silence after which an open connection counts as dropped; a ping goes out after half of
    // it. Longer than twice the longest command that holds up the receiver's read (a clipboard
    // request waits up to 15 s), so a live viewer's connection never ends by it.
    std::chrono::milliseconds idle{40'000};
};

// Opens the host connection: TCP and TLS with the peer check of tls_connect, then the upgrade of
// "/api/host" carrying the device token. No compression is offered. The whole opening is bounded by
// `timeouts.open`; its time-out has an empty text. Once open, a read fails with
// beast::error::timeout when the peer has not answered a ping within `timeouts.idle`.
boost::asio::awaitable<void> open_host_connection(WebSocket& ws, const ServiceOrigin& origin,
                                                  const std::string& token,
                                                  const ConnectionTimeouts& timeouts);

// Reads one message of the service and parses it as JSON, text or binary alike.
boost::asio::awaitable<boost::json::value> read_service_message(
    WebSocket& ws, std::optional<std::chrono::milliseconds> limit);

// The closing handshake, bounded by `limit`; failures are of no interest any more.
boost::asio::awaitable<void> leave_connection(WebSocket& ws, std::chrono::milliseconds limit);

}  // namespace vvd
