#include "core/tls_connect.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <future>

#include "account/api.h"
#include "account/tls.h"
#include "core/async_util.h"
#include "session/host_connection.h"
#include "support/failure_text.h"
#include "test_https_server.h"
#include "update/download.h"

namespace vvd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using test::ReceivedRequest;
using test::Reply;
using test::TestHttpsServer;

constexpr TlsConnectLimits GENEROUS{20s, 20s, 20s};

// Connects and reports 0; run_blocking needs a value.
asio::awaitable<int> connect_to(const std::string& host, const std::string& port,
                                TlsConnectLimits limits, NameResolver resolve) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<asio::ssl::context> context = tls(test::ca_file());
    beast::ssl_stream<beast::tcp_stream> stream(executor, *context);
    co_await tls_connect(stream, host, port, limits, std::move(resolve));
    co_return 0;
}

std::string port_of(const std::string& origin) {
    return origin.substr(origin.rfind(':') + 1);
}

class TlsConnectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::have_certificates())
            GTEST_SKIP() << "no development certificates; run scripts/setup";
    }
};

// A lookup that never returns is left behind: the connect fails by its limit, not the lookup's.
TEST_F(TlsConnectTest, AHungLookupIsCutByItsLimit) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    NameResolver hung = [released](const std::string&, const std::string&) {
        released.wait();
        return ResolvedEndpoints{};
    };
    std::string text = test::failure_of([&] {
        run_blocking(connect_to("service.example", "443", {50ms, 20s, 20s}, hung));
    });
    EXPECT_EQ(text, boost::system::error_code(beast::error::timeout).message());
    // The abandoned lookup may now end; its answer goes nowhere.
    release->set_value();
}

TEST_F(TlsConnectTest, ALookupFailureComesOutAsItIs) {
    NameResolver failing = [](const std::string&, const std::string&) -> ResolvedEndpoints {
        throw boost::system::system_error(asio::error::host_not_found);
    };
    EXPECT_EQ(test::failure_of(
                  [&] { run_blocking(connect_to("service.example", "443", GENEROUS, failing)); }),
              boost::system::error_code(asio::error::host_not_found).message());
}

// The development certificate names IP 127.0.0.1 and DNS localhost; every name is looked up as
// the server's own address, so only the peer check decides.
TEST_F(TlsConnectTest, OnlyThePeerTheCertificateNamesIsAccepted) {
    TestHttpsServer server([](const ReceivedRequest&) { return Reply{200, "{}"}; });
    const std::string port = port_of(server.origin());
    NameResolver to_server = [](const std::string&, const std::string& service) {
        return system_resolve("127.0.0.1", service);
    };
    struct Case {
        const char* host;
        bool accepted;
    };
    const Case cases[] = {
        {"127.0.0.1", true},        {"localhost", true},          {"127.0.0.2", false},
        {"wrong.localhost", false}, {"localhost.example", false}, {"::1", false},
    };
    for (const Case& c : cases) {
        std::string text =
            test::failure_of([&] { run_blocking(connect_to(c.host, port, GENEROUS, to_server)); });
        if (c.accepted) {
            EXPECT_EQ(text, "(no failure)") << c.host;
        } else {
            EXPECT_NE(text.find("certificate verify failed"), std::string::npos)
                << c.host << ": " << text;
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

// The account client, the host connection and the release download all refuse a server whose
// certificate names another address, before it hears anything.
TEST_F(TlsConnectTest, EveryUserRefusesAWrongPeer) {
    TestHttpsServer server([](const ReceivedRequest&) { return Reply{200, "{}"}; }, "127.0.0.2");
    const std::string origin = server.origin();
    struct Case {
        const char* user;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"account client",
         [&] {
             ServiceApi client(origin, [] { return tls(test::ca_file()); });
             client.api("/api/health");
         }},
        {"host connection",
         [&] {
             run_blocking([&]() -> asio::awaitable<int> {
                 auto executor = co_await asio::this_coro::executor;
                 std::shared_ptr<asio::ssl::context> context = tls(test::ca_file());
                 WebSocket ws(executor, *context);
                 co_await open_host_connection(ws, parse_origin(origin), "token", {});
                 co_return 0;
             }());
         }},
        {"release download",
         [&] {
             updater::read_url(origin + "/downloads/x.zip", 1024,
                               {origin, test::ca_file(), std::chrono::seconds(20), {}});
         }},
    };
    for (const Case& c : cases) {
        std::string text = test::failure_of(c.call);
        EXPECT_NE(text.find("certificate verify failed"), std::string::npos)
            << c.user << ": " << text;
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vvd
