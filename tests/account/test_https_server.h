#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vvd::test {

// The development set-up's CA and server certificate (IP 127.0.0.1 and DNS localhost).
std::filesystem::path state_dir();
bool have_certificates();
std::filesystem::path ca_file();

// A request as the server received it: the raw body bytes and every header.
struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(const std::string& lower_name) const;
};

struct Reply {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    // Keep the connection open and never answer.
    bool silent = false;
};

// A scripted HTTPS server on one loopback address and an ephemeral port: every connection carries
// one request, answered by the handler. Runs its own thread; the handler runs there too.
class TestHttpsServer {
  public:
    using Handler = std::function<Reply(const ReceivedRequest&)>;

    explicit TestHttpsServer(Handler handler, const std::string& address = "127.0.0.1");
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    std::string origin() const;
    std::vector<ReceivedRequest> requests() const;

  private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
    void record(const ReceivedRequest& request);

    Handler handler_;
    boost::asio::ssl::context tls_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::thread thread_;
};

}  // namespace vvd::test
