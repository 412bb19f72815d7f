#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cipher.h"

namespace vvd::test {

using ServiceSocket =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// The service's host endpoint, played by the test on 127.0.0.1 with the development certificate
// (tests/account/test_https_server.h tells whether it exists). Every host connection is upgraded
// and handed to `script` on the service's own thread; the connection closes when it returns.
class LoopbackService {
  public:
    using Script = std::function<boost::asio::awaitable<void>(ServiceSocket&)>;

    explicit LoopbackService(Script script);
    ~LoopbackService();
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    unsigned short port() const;
    std::string origin() const;
    // Upgraded host connections so far.
    int connections() const { return connections_; }

  private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

    Script script_;
    boost::asio::ssl::context tls_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A TCP proxy on 127.0.0.1 in front of `target_port` that can go silent, as a network does after
// a change of networks or a resume: the connections stay open on both ends, but nothing passes.
class SilentProxy {
  public:
    explicit SilentProxy(unsigned short target_port);
    ~SilentProxy();
    SilentProxy(const SilentProxy&) = delete;
    SilentProxy& operator=(const SilentProxy&) = delete;

    std::string origin() const;
    // From now on the connections open now pass nothing either way; later ones pass as usual.
    void silence();

  private:
    struct Pair;
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> pump(std::shared_ptr<Pair> pair, bool upstream);

    unsigned short target_port_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<Pair>> pairs_;  // proxy thread only
    std::thread thread_;
};

// Service messages as the service sends them, text frames of JSON.
boost::asio::awaitable<void> send_text(ServiceSocket& ws, const std::string& text);
// Reads messages until the host closes or the connection breaks, answering pings on the way.
boost::asio::awaitable<void> drain(ServiceSocket& ws);

// The viewer's side of the session handshake for `session`, with the device secret `secret`.
boost::asio::awaitable<crypto::Cipher> viewer_handshake(ServiceSocket& ws,
                                                        const boost::json::value& session,
                                                        const std::string& secret);
// One viewer command as an "I" packet.
boost::asio::awaitable<void> send_command(ServiceSocket& ws, crypto::Cipher& viewer,
                                          const boost::json::object& command);
// The next packet of the host, opened.
boost::asio::awaitable<crypto::Record> read_packet(ServiceSocket& ws, crypto::Cipher& viewer);

}  // namespace vvd::test
