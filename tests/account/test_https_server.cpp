#include "test_https_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <chrono>

#include "support/test_paths.h"

namespace vvd::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

std::filesystem::path state_dir() {
    return source_dir() / ".state";
}

bool have_certificates() {
    return std::filesystem::exists(state_dir() / "server.pem") &&
           std::filesystem::exists(state_dir() / "server-key.pem") &&
           std::filesystem::exists(ca_file());
}

std::filesystem::path ca_file() {
    return state_dir() / "ca.pem";
}

std::optional<std::string> ReceivedRequest::header(const std::string& lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) return value;
    }
    return std::nullopt;
}

TestHttpsServer::TestHttpsServer(Handler handler, const std::string& address)
    : handler_(std::move(handler)),
      tls_(ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)) {
    tls_.use_certificate_chain_file((state_dir() / "server.pem").string());
    tls_.use_private_key_file((state_dir() / "server-key.pem").string(), ssl::context::pem);

    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

asio::awaitable<void> TestHttpsServer::accept_loop() {
    for (;;) {
        tcp::socket socket = co_await acceptor_.async_accept(use_awaitable);
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> TestHttpsServer::serve(tcp::socket socket) {
    try {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls_);
        co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, use_awaitable);
        ReceivedRequest received{std::string(request.method_string()),
                                 std::string(request.target()),
                                 {},
                                 request.body()};
        for (const auto& field : request) {
            std::string name(field.name_string());
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            received.headers.emplace_back(name, std::string(field.value()));
        }
        record(received);
        Reply reply = handler_(received);
        if (reply.silent) {
            asio::steady_timer forever(stream.get_executor(), std::chrono::minutes(10));
            co_await forever.async_wait(use_awaitable);
            co_return;
        }
        http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
        for (const auto& [name, value] : reply.headers) response.set(name, value);
        response.body() = reply.body;
        response.content_length(reply.body.size());
        co_await http::async_write(stream, response, use_awaitable);
    } catch (const std::exception&) {
        // Clients that give up (time-outs, refused certificates) are part of the tests.
    }
}

TestHttpsServer::~TestHttpsServer() {
    io_.stop();
    thread_.join();
}

std::string TestHttpsServer::origin() const {
    tcp::endpoint local = acceptor_.local_endpoint();
    return "https://" + local.address().to_string() + ":" + std::to_string(local.port());
}

std::vector<ReceivedRequest> TestHttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TestHttpsServer::record(const ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
}

}  // namespace vvd::test
