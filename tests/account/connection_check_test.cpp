#include "account/connection_check.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "account/tls.h"
#include "test_https_server.h"

namespace vvd {
namespace {

using test::ReceivedRequest;
using test::Reply;
using test::TestHttpsServer;

class ConnectionCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::have_certificates())
            GTEST_SKIP() << "no development certificates; run scripts/setup";
    }
    std::string check_against(const TestHttpsServer& server) {
        ServiceApi api(server.origin(), [] { return tls(test::ca_file()); });
        return check(api, snapshot_);
    }
    RegistrationSnapshot snapshot_;
};

TEST_F(ConnectionCheckTest, HealthyServiceGivesTheFirstAdviceThatApplies) {
    struct Case {
        bool registered;
        bool unattended;
        std::string text;
    };
    const Case cases[] = {
        {false, false,
         "Server reachable. Register this computer using your account email and password."},
        {false, true,
         "Server reachable. Register this computer using your account email and password."},
        {true, false, "Server reachable. Enable unattended access and select Start remote access."},
        {true, true,
         "Server reachable. Select Start remote access. If another copy is running, close it "
         "first."},
    };
    TestHttpsServer server([](const ReceivedRequest&) { return Reply{200, R"({"ok": true})"}; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        snapshot_.set({c.registered, c.unattended});
        EXPECT_EQ(check_against(server), c.text);
    }
    for (const ReceivedRequest& request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/api/health");
        EXPECT_FALSE(request.header("authorization"));
    }
}

// The options may change while the request is out; the answer reflects the state at its arrival.
TEST_F(ConnectionCheckTest, ReadsTheSnapshotWhenTheAnswerHasArrived) {
    TestHttpsServer server([this](const ReceivedRequest&) {
        snapshot_.set({true, true});
        return Reply{200, R"({"ok": true})"};
    });
    EXPECT_EQ(check_against(server),
              "Server reachable. Select Start remote access. If another copy is running, close it "
              "first.");
}

TEST_F(ConnectionCheckTest, UnhealthyOrFailingServiceGivesTheReason) {
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {"ok false", 200, R"({"ok": false})",
         "Server connection failed: Server health check failed."},
        {"ok absent", 200, R"({"status": "fine"})",
         "Server connection failed: Server health check failed."},
        {"ok null", 200, R"({"ok": null})",
         "Server connection failed: Server health check failed."},
        {"not an object", 200, R"([true])",
         "Server connection failed: Server health check failed."},
        {"error answer", 503, R"({"error": "Service paused."})",
         "Server connection failed: Service paused."},
        {"error page", 502, "<html></html>", "Server connection failed: Request failed."},
    };
    snapshot_.set({true, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpsServer server([&](const ReceivedRequest&) { return Reply{c.status, c.body}; });
        EXPECT_EQ(check_against(server), c.text);
    }
}

TEST_F(ConnectionCheckTest, UnreachableServiceGivesTheNetworkText) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ServiceApi api("https://127.0.0.1:" + std::to_string(closed.local_endpoint().port()),
                   [] { return tls(test::ca_file()); });
    closed.close();
    EXPECT_EQ(check(api, snapshot_), "Server connection failed: Connection refused");
}

}  // namespace
}  // namespace vvd
