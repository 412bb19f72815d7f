/*
 * Plays the network side of session tests on loopback: a TLS WebSocket server that runs a test's
 * script per connection, and a TCP proxy that can stop forwarding. Each owns an io_context run by
 * its own thread, so coroutines and their state stay on that thread while the test calls in from
 * outside. The free functions are what scripts are built from: viewer_handshake must come first,
 * since it yields the cipher that send_command and read_packet need.
 */
#include "loopback_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json.hpp>
#include <future>

#include "account/test_https_server.h"
#include "core/json_writer.h"
#include "crypto/base64.h"
#include "crypto/handshake.h"
#include "crypto/p256_key.h"

namespace vvd::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

LoopbackService::LoopbackService(Script script)
    : script_(std::move(script)),
      tls_(asio::ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    tls_.use_certificate_chain_file((state_dir() / "server.pem").string());
    tls_.use_private_key_file((state_dir() / "server-key.pem").string(), asio::ssl::context::pem);
    // Queued before the thread starts: run() returns at once when the context has no work, and the
    // pending accept is what keeps it running.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

LoopbackService::~LoopbackService() {
    // Stopping abandons suspended coroutines where they are. The join must follow, as the thread
    // uses members that are destroyed next.
    io_.stop();
    thread_.join();
}

unsigned short LoopbackService::port() const {
    // The acceptor was bound to port 0, so the system picked a free port; only the acceptor knows
    // which.
    return acceptor_.local_endpoint().port();
}

std::string LoopbackService::origin() const {
    return "https://127.0.0.1:" + std::to_string(port());
}

asio::awaitable<void> LoopbackService::accept_loop() {
    for (;;) {
        tcp::socket socket = co_await acceptor_.async_accept(use_awaitable);
        // Spawned, not awaited, so a long script does not keep the next connection from being
        // accepted.
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> LoopbackService::serve(tcp::socket socket) {
    try {
        ServiceSocket ws(std::move(socket), tls_);
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);
        co_await ws.async_accept(use_awaitable);
        // Counted after both handshakes, so a failed upgrade does not count, and before the
        // script, which already sees itself included.
        ++connections_;
        co_await script_(ws);
        beast::error_code ignored;
        // Closes the TCP socket without a WebSocket closing handshake; a script that wants a
        // proper close must do it itself.
        beast::get_lowest_layer(ws).socket().close(ignored);
    } catch (const std::exception&) {
        // The host went away; the test judges by what the host reports.
    }
}

struct SilentProxy::Pair {
    explicit Pair(tcp::socket accepted)
        : client(std::move(accepted)), server(client.get_executor()) {}
    tcp::socket client;
    tcp::socket server;
    // A plain bool is enough: silence() sets it on the proxy thread, where both pumps read it.
    bool silent = false;
};

SilentProxy::SilentProxy(unsigned short target_port)
    : target_port_(target_port),
      acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

SilentProxy::~SilentProxy() {
    io_.stop();
    thread_.join();
}

std::string SilentProxy::origin() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

void SilentProxy::silence() {
    std::promise<void> done;
    // Runs on the proxy thread and is waited for, so every pair open by then is marked when
    // silence() returns. Calling it from the proxy thread would deadlock.
    asio::post(io_, [this, &done] {
        for (auto& pair : pairs_) pair->silent = true;
        done.set_value();
    });
    done.get_future().wait();
}

asio::awaitable<void> SilentProxy::accept_loop() {
    for (;;) {
        auto pair = std::make_shared<Pair>(co_await acceptor_.async_accept(use_awaitable));
        co_await pair->server.async_connect({asio::ip::address_v4::loopback(), target_port_},
                                            use_awaitable);
        // Stored before the pumps start, so silence() finds every pair that forwards data.
        pairs_.push_back(pair);
        asio::co_spawn(io_, pump(pair, true), asio::detached);
        asio::co_spawn(io_, pump(pair, false), asio::detached);
    }
}

asio::awaitable<void> SilentProxy::pump(std::shared_ptr<Pair> pair, bool upstream) {
    tcp::socket& from = upstream ? pair->client : pair->server;
    tcp::socket& to = upstream ? pair->server : pair->client;
    std::vector<char> buffer(64 * 1024);
    try {
        for (;;) {
            std::size_t n = co_await from.async_read_some(asio::buffer(buffer), use_awaitable);
            // What arrives once silent is lost; both sockets stay open (pairs_ keeps them).
            if (pair->silent) co_return;
            co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_awaitable);
        }
    } catch (const std::exception&) {
    }
    // Closing here would show the peers an end of connection, which silence must hide. Otherwise
    // one finished direction closes both sockets, and that ends the other pump's read too.
    if (pair->silent) co_return;
    boost::system::error_code ignored;
    pair->client.close(ignored);
    pair->server.close(ignored);
}

asio::awaitable<void> send_text(ServiceSocket& ws, const std::string& text) {
    // The mode sticks to the stream until changed, so each sender sets its own.
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), use_awaitable);
}

asio::awaitable<void> drain(ServiceSocket& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        // Errors come back as a value, so the host's close ends the loop without an exception.
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
        if (ec) co_return;
        buffer.clear();
    }
}

namespace {

asio::awaitable<std::string> read_text(ServiceSocket& ws) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
}

}  // namespace

asio::awaitable<crypto::Cipher> viewer_handshake(ServiceSocket& ws,
                                                 const boost::json::value& session,
                                                 const std::string& secret) {
    std::string hello = co_await read_text(ws);
    std::string host_public(boost::json::parse(hello).at("public").as_string());
    crypto::P256Key key = crypto::P256Key::generate();
    std::string viewer_public = crypto::encode(key.public_point());
    // Covers the session and both public keys. The same context goes into the proof and the
    // cipher, so both ends must build it identically.
    std::string context = crypto::handshake_context(session, host_public, viewer_public);
    boost::json::object answer;
    answer["public"] = viewer_public;
    answer["proof"] = crypto::proof(secret, crypto::byte_view(context), "viewer");
    co_await send_text(ws, write_json(answer));
    // Consumed here so that the first read_packet gets a sealed packet. If the host closes
    // instead, this throws and no cipher is returned.
    co_await read_text(ws);  // "authenticated"
    co_return crypto::Cipher(key.agree(crypto::decode(host_public)), crypto::byte_view(context),
                             secret, "viewer");
}

asio::awaitable<void> send_command(ServiceSocket& ws, crypto::Cipher& viewer,
                                   const boost::json::object& command) {
    // Packets must be sent in the order they are packed: the host rejects a repeated or
    // out-of-order counter.
    crypto::Bytes packet = viewer.pack('I', write_json(command));
    ws.binary(true);
    co_await ws.async_write(asio::buffer(packet), use_awaitable);
}

asio::awaitable<crypto::Record> read_packet(ServiceSocket& ws, crypto::Cipher& viewer) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, use_awaitable);
    auto bytes = buffer.cdata();
    // The view points into the local buffer, which lives until unpack has returned.
    co_return viewer.unpack(
        crypto::ByteView(static_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        ws.got_text());
}

}  // namespace vvd::test
