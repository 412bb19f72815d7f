#include "support/failure_text.h"
#include "account/api.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <set>

#include "account/tls.h"
#include "core/error.h"
#include "test_https_server.h"

namespace vvd {
namespace {

using test::ReceivedRequest;
using test::Reply;
using test::TestHttpsServer;

std::unique_ptr<ServiceApi> client_for(const std::string& origin, ApiTimeouts timeouts = {}) {
    return std::make_unique<ServiceApi>(
        origin, [] { return tls(test::ca_file()); }, timeouts);
}

// The text of the vvd::Error a call throws; anything else fails the test.
const auto failure_of = [](auto&& call) { return test::error_text_of(call); };

std::string parser_text(const std::string& body) {
    boost::system::error_code ec;
    boost::json::parse(body, ec);
    EXPECT_TRUE(ec) << body;
    return ec.message();
}

std::set<std::string> header_names(const ReceivedRequest& request) {
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) names.insert(name);
    return names;
}

class ApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::have_certificates())
            GTEST_SKIP() << "no development certificates; run scripts/setup";
    }
};

TEST_F(ApiTest, ErrorAnswerFailsWithItsErrorMemberOrRequestFailed) {
    struct Case {
        const char* name;
        unsigned status;
        const char* content_type;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {"error text", 401, "application/json", R"({"error": "Invalid email or password."})",
         "Invalid email or password."},
        {"escaped error text", 400, "application/json", R"({"error": "Ung\u00fcltig"})",
         "Ungültig"},
        {"error not a text", 400, "application/json", R"({"error": {"code": 7}})",
         R"({"code": 7})"},
        {"html", 502, "text/html", "<html><body>Bad gateway</body></html>", "Request failed."},
        {"empty", 500, "application/json", "", "Request failed."},
        {"array", 400, "application/json", R"(["error"])", "Request failed."},
        {"object without error", 404, "application/json", R"({"message": "Not here."})",
         "Request failed."},
        {"not modified", 304, "application/json", "", "Request failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpsServer server([&](const ReceivedRequest&) {
            return Reply{c.status, c.body, {{"Content-Type", c.content_type}}};
        });
        EXPECT_EQ(failure_of([&] {
                      client_for(server.origin())->api("/api/auth/login", boost::json::object{});
                  }),
                  c.text);
    }
}

TEST_F(ApiTest, SuccessReturnsTheWholeAnswerInOrder) {
    TestHttpsServer server([](const ReceivedRequest&) {
        return Reply{201, R"({"zeta": 1, "alpha": [true, null, 2.5], "mid": "Caf\u00e9"})"};
    });
    boost::json::value answer =
        client_for(server.origin())->api("/api/devices", boost::json::object{});
    ASSERT_TRUE(answer.is_object());
    std::vector<std::string> keys;
    for (const auto& member : answer.get_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ(answer.at("mid").as_string(), "Café");
    EXPECT_EQ(answer.at("alpha").as_array().size(), 3u);
}

TEST_F(ApiTest, SuccessWithoutJsonBodyFailsWithTheParsersText) {
    for (std::string body : {"", "<html>OK</html>", R"({"ok": true)"}) {
        SCOPED_TRACE(body);
        TestHttpsServer server([&](const ReceivedRequest&) { return Reply{200, body}; });
        std::string text = failure_of(
            [&] { client_for(server.origin())->api("/api/devices/d1", {}, "t", "DELETE"); });
        EXPECT_EQ(text, parser_text(body));
        EXPECT_NE(text, "Request failed.");
    }
}

TEST_F(ApiTest, SendsOnlyItsOwnHeadersAndTheChosenMethod) {
    struct Case {
        const char* name;
        std::optional<boost::json::value> data;
        std::string token;
        std::string method;
        std::string sent_method;
        std::set<std::string> headers;
    };
    const Case cases[] = {
        {"no data: GET that still says JSON", {}, "", "", "GET", {"host", "content-type"}},
        {"data: POST",
         boost::json::object{{"a", 1}},
         "",
         "",
         "POST",
         {"host", "content-type", "content-length"}},
        {"token: bearer",
         boost::json::object{{"a", 1}},
         "tok-1",
         "",
         "POST",
         {"host", "content-type", "content-length", "authorization"}},
        {"given method without data",
         {},
         "tok-1",
         "DELETE",
         "DELETE",
         {"host", "content-type", "authorization"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpsServer server([](const ReceivedRequest&) { return Reply{200, "{}"}; });
        client_for(server.origin())->api("/api/x?y=1", c.data, c.token, c.method);
        ASSERT_EQ(server.requests().size(), 1u);
        const ReceivedRequest got = server.requests()[0];
        EXPECT_EQ(got.method, c.sent_method);
        EXPECT_EQ(got.target, "/api/x?y=1");
        EXPECT_EQ(header_names(got), c.headers);
        EXPECT_EQ(got.header("content-type"), "application/json");
        EXPECT_EQ(got.header("host"), server.origin().substr(std::string("https://").size()));
        if (!c.token.empty()) {
            EXPECT_EQ(got.header("authorization"), "Bearer " + c.token);
        }
        if (!c.data) {
            EXPECT_EQ(got.body, "");
        }
    }
}

TEST_F(ApiTest, BodyIsTheSystemsJsonTextWithEscapedNonAscii) {
    TestHttpsServer server([](const ReceivedRequest&) { return Reply{200, "{}"}; });
    boost::json::object data{
        {"name", "Café Büro ✓"}, {"n", 1}, {"list", boost::json::array{true, "😀"}}};
    client_for(server.origin())->api("/api/devices", data, "tok");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body,
              R"({"name": "Caf\u00e9 B\u00fcro \u2713", "n": 1, "list": [true, "\ud83d\ude00"]})");
}

// A redirect that leaves the origin would carry the bearer token elsewhere.
TEST_F(ApiTest, RedirectOutOfTheOriginIsNotFollowed) {
    TestHttpsServer elsewhere([](const ReceivedRequest&) { return Reply{200, "{}"}; });
    std::string other_port = elsewhere.origin() + "/api/devices";
    struct Case {
        const char* name;
        unsigned status;
        std::string location;  // "{port}" stands for the origin's own port
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {"another port", 307, other_port, "", "Request failed."},
        {"another scheme", 308, "http://127.0.0.1:{port}/api/devices", "", "Request failed."},
        {"another host name for the same server", 302, "https://localhost:{port}/api/devices",
         R"({"error": "Moved."})", "Moved."},
        {"scheme-relative to another port", 301, "//" + other_port.substr(8), "",
         "Request failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string port;
        TestHttpsServer server([&](const ReceivedRequest&) {
            std::string location = c.location;
            if (auto at = location.find("{port}"); at != std::string::npos)
                location.replace(at, 6, port);
            return Reply{
                c.status, c.body, {{"Location", location}, {"Content-Type", "application/json"}}};
        });
        port = server.origin().substr(server.origin().rfind(':') + 1);
        EXPECT_EQ(failure_of([&] {
                      client_for(server.origin())
                          ->api("/api/devices", boost::json::object{}, "secret-token");
                  }),
                  c.text);
        EXPECT_EQ(server.requests().size(), 1u);
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ApiTest, RedirectWithinTheOriginIsFollowed) {
    struct Case {
        const char* name;
        unsigned status;
        std::string location;  // "{origin}" stands for the server's origin
        std::string method;
        std::string next_target;
        std::string next_method;
        bool keeps_body;
    };
    const Case cases[] = {
        {"307 keeps the POST", 307, "{origin}/api/next", "POST", "/api/next", "POST", true},
        {"308 relative path", 308, "/api/next?x=1#part", "POST", "/api/next?x=1", "POST", true},
        {"303 continues as GET", 303, "next", "POST", "/api/next", "GET", false},
        {"302 after POST continues as GET", 302, "/api/next", "POST", "/api/next", "GET", false},
        {"301 keeps a DELETE", 301, "{origin}/api/next", "DELETE", "/api/next", "DELETE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string origin;
        TestHttpsServer server([&](const ReceivedRequest& request) {
            if (request.target != "/api/old") return Reply{200, R"({"arrived": true})"};
            std::string location = c.location;
            if (auto at = location.find("{origin}"); at != std::string::npos)
                location.replace(at, 8, origin);
            return Reply{c.status, "", {{"Location", location}}};
        });
        origin = server.origin();
        std::optional<boost::json::value> data;
        if (c.method == "POST") data = boost::json::object{{"name", "x"}};
        boost::json::value answer = client_for(origin)->api("/api/old", data, "tok-2", c.method);
        EXPECT_EQ(answer, boost::json::parse(R"({"arrived": true})"));
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].target, c.next_target);
        EXPECT_EQ(requests[1].method, c.next_method);
        EXPECT_EQ(requests[1].header("authorization"), "Bearer tok-2");
        EXPECT_EQ(requests[1].header("content-type"), "application/json");
        EXPECT_EQ(requests[1].body, c.keeps_body ? requests[0].body : "");
    }
}

TEST_F(ApiTest, RedirectLoopEnds) {
    TestHttpsServer server([](const ReceivedRequest&) {
        return Reply{302, "", {{"Location", "/api/loop"}}};
    });
    EXPECT_EQ(failure_of([&] { client_for(server.origin())->api("/api/loop"); }),
              "Too many redirects.");
    // The first request and 5 redirects followed.
    EXPECT_EQ(server.requests().size(), 6u);
}

TEST_F(ApiTest, SilentServerTimesOutWithTheTransportsText) {
    TestHttpsServer server([](const ReceivedRequest&) {
        Reply never;
        never.silent = true;
        return never;
    });
    // The two limits lie far apart, so which one ended the wait shows whatever the machine's load.
    auto started = std::chrono::steady_clock::now();
    std::string text = failure_of([&] {
        client_for(server.origin(), {std::chrono::seconds(120), std::chrono::milliseconds(300)})
            ->api("/api/health");
    });
    EXPECT_EQ(text, boost::system::error_code(boost::beast::error::timeout).message());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST_F(ApiTest, UnreachableServiceFailsWithTheConnectionText) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string origin = "https://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();
    EXPECT_EQ(failure_of([&] { client_for(origin)->api("/api/health"); }), "Connection refused");
}

// Verification and host name checking are both on: the request never reaches the server.
TEST_F(ApiTest, UntrustedServerNeverSeesTheRequest) {
    struct Case {
        const char* name;
        std::string address;
        std::filesystem::path bundle;
    };
    const Case cases[] = {
        {"unknown certificate authority", "127.0.0.1", test::state_dir() / "no-such-bundle.pem"},
        {"certificate for another address", "127.0.0.2", test::ca_file()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpsServer server([](const ReceivedRequest&) { return Reply{200, "{}"}; }, c.address);
        ServiceApi client(server.origin(), [&] { return tls(c.bundle); });
        std::string text =
            failure_of([&] { client.api("/api/devices", boost::json::object{}, "tok"); });
        EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
        EXPECT_TRUE(server.requests().empty());
    }
}

}  // namespace
}  // namespace vvd
