/*
 * Sends a JSON request to one fixed HTTPS origin and turns the answer into a JSON value or an
 * exception. ServiceApi::api prepares body and verb, then blocks on the request_json coroutine.
 * That one loops: it builds the request, has exchange() carry it over a new connection, and then
 * either follows a redirect that same_origin_target accepts, throws with the text from error_text,
 * or returns the parsed body. The calls share only the origin, the context factory and the time
 * limits, which are set in the constructor.
 */
#include "account/api.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json/parse.hpp>
#include <cctype>
#include <exception>

#include "account/tls.h"
#include "core/async_util.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "core/tls_connect.h"

namespace vvd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::use_awaitable;

// What request_json needs from one response. An empty location means the header was missing or
// blank, and then a redirect status is handled as an error.
struct Answer {
    unsigned status = 0;
    std::string location;
    // Nothing when an error answer's body could not be read.
    std::optional<std::string> body;
};

bool is_success(unsigned status) {
    return status >= 200 && status < 300;
}

// Other 3xx statuses, such as 304, are neither success nor redirect here and end as errors.
bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The four-iterator form also compares lengths, so a prefix doesn't match. The casts are
    // needed because std::tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The request target a redirect leads to, or nothing when it leaves the origin (another scheme,
// host or port): the bearer token must never travel there.
std::optional<std::string> same_origin_target(const ServiceOrigin& origin,
                                              const std::string& current, std::string location) {
    // A fragment is for the client only and never belongs in a request target.
    location = location.substr(0, location.find('#'));
    // "//host/path" takes over the current scheme, which is https for this origin.
    if (location.rfind("//", 0) == 0) location = "https:" + location;
    std::size_t colon = location.find(':');
    if (colon != std::string::npos && colon < location.find_first_of("/?")) {
        constexpr std::string_view HTTPS = "https://";
        if (!equal_ignoring_case(location.substr(0, HTTPS.size()), HTTPS)) return std::nullopt;
        std::string rest = location.substr(HTTPS.size());
        std::size_t end = rest.find_first_of("/?");
        ServiceOrigin other;
        try {
            // Parsed by the same function as the configured origin, so both sides are compared in
            // the same form. A malformed authority counts as leaving the origin.
            other = parse_origin("https://" + rest.substr(0, end));
        } catch (const Error&) {
            return std::nullopt;
        }
        if (!equal_ignoring_case(other.host, origin.host) || other.port != origin.port) {
            return std::nullopt;
        }
        std::string target = end == std::string::npos ? "/" : rest.substr(end);
        return target.front() == '?' ? "/" + target : target;
    }
    // Reached when the location was only a fragment, which means the same resource again.
    if (location.empty()) return current;
    if (location.front() == '/') return location;
    // Relative forms build on the current path without its query. From "/api/list?p=2", "?p=3"
    // leads to "/api/list?p=3" and "item" leads to "/api/item".
    std::string path = current.substr(0, current.find('?'));
    if (location.front() == '?') return path + location;
    return path.substr(0, path.rfind('/') + 1) + location;
}

// Takes the "error" member of a JSON object; one that isn't a string is written out as JSON. A
// missing body, invalid JSON, another kind of value or no such member all give the general text.
std::string error_text(const std::optional<std::string>& body) {
    if (body) {
        boost::system::error_code ec;
        boost::json::value value = boost::json::parse(*body, ec);
        if (!ec && value.is_object()) {
            if (const boost::json::value* error = value.get_object().if_contains("error")) {
                return error->is_string() ? std::string(error->get_string()) : write_json(*error);
            }
        }
    }
    return "Request failed.";
}

// One request on a new connection. Every wait gets its own time limit; Beast closes the socket
// when one runs out, which ends the operation with its time-out error.
asio::awaitable<Answer> exchange(const ServiceOrigin& origin, ssl::context& context,
                                 const ApiTimeouts& timeouts,
                                 const http::request<http::string_body>& request) {
    auto executor = co_await asio::this_coro::executor;
    beast::ssl_stream<beast::tcp_stream> stream(executor, context);
    co_await tls_connect(stream, origin.host, origin.port,
                         {timeouts.connect, timeouts.connect, timeouts.read});
    beast::tcp_stream& socket = beast::get_lowest_layer(stream);
    // expires_after sets one deadline from now, not a limit per operation. It has to be renewed
    // before each wait, or a long answer made of many quick reads would be cut off.
    socket.expires_after(timeouts.read);
    co_await http::async_write(stream, request, use_awaitable);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The header is read to its end first, so status and location are known even if the body then
    // fails. That lets a redirect with a broken body still be followed.
    while (!parser.is_header_done()) {
        socket.expires_after(timeouts.read);
        co_await http::async_read_some(stream, buffer, parser, use_awaitable);
    }
    Answer answer;
    answer.status = parser.get().result_int();
    if (auto it = parser.get().find(http::field::location); it != parser.get().end()) {
        answer.location = std::string(it->value());
    }
    try {
        while (!parser.is_done()) {
            socket.expires_after(timeouts.read);
            co_await http::async_read_some(stream, buffer, parser, use_awaitable);
        }
        answer.body = parser.release().body();
    } catch (const boost::system::system_error&) {
        // An error answer whose body cannot be read still fails with "Request failed.".
        if (is_success(answer.status)) throw;
    }
    co_return answer;
}

// Target, method and body are taken by value because a redirect rewrites them for the next pass.
// The reference parameters must outlive the coroutine.
asio::awaitable<boost::json::value> request_json(const ServiceOrigin& origin,
                                                 const ServiceApi::TlsFactory& tls_factory,
                                                 const ApiTimeouts& timeouts, std::string target,
                                                 std::string method,
                                                 std::optional<std::string> body,
                                                 const std::string& token) {
    for (int redirects = 0;; ++redirects) {
        http::request<http::string_body> request;
        request.method_string(method);
        request.target(target);
        request.version(11);
        request.set(http::field::host, origin.authority);
        request.set(http::field::content_type, "application/json");
        if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
        if (body) request.body() = *body;
        // Sets the length header from the body, so it has to come after the body is assigned.
        request.prepare_payload();

        // The local shared_ptr keeps the context alive while exchange() holds a reference to it
        // across its suspensions.
        std::shared_ptr<ssl::context> context = tls_factory();
        Answer answer = co_await exchange(origin, *context, timeouts, request);

        if (is_redirect(answer.status) && !answer.location.empty()) {
            if (auto next = same_origin_target(origin, target, answer.location)) {
                // With a limit of 5, the answers to the first five requests may redirect; a
                // redirect in the sixth answer, where redirects is 5, throws.
                if (redirects == ServiceApi::MAX_REDIRECTS) throw Error("Too many redirects.");
                // What browsers do: 303 always, and 301/302 after a POST, continue as a GET.
                if ((answer.status == 303 && method != "HEAD") ||
                    ((answer.status == 301 || answer.status == 302) && method == "POST")) {
                    // The change lasts for all later hops. A 307 or 308 keeps both method and
                    // body.
                    method = "GET";
                    body.reset();
                }
                target = *next;
                continue;
            }
        }
        if (!is_success(answer.status)) throw Error(error_text(answer.body));
        boost::system::error_code ec;
        // The body is present here: exchange() leaves it out only for statuses that aren't
        // successes. An empty body is not valid JSON, so a success without content still throws.
        boost::json::value value = boost::json::parse(*answer.body, ec);
        if (ec) throw Error(ec.message());
        co_return value;
    }
}

}  // namespace

ServiceApi::ServiceApi(const std::string& origin, TlsFactory tls, ApiTimeouts timeouts)
    : origin_(parse_origin(origin)), tls_(std::move(tls)), timeouts_(timeouts) {
    if (!tls_) tls_ = [] { return vvd::tls(); };
}

boost::json::value ServiceApi::api(const std::string& path,
                                   const std::optional<boost::json::value>& data,
                                   const std::string& token, const std::string& method) const {
    std::optional<std::string> body;
    // A JSON null passed as data still counts as a body and is sent as "null" with POST, unlike an
    // absent optional.
    if (data) body = write_json(*data);
    std::string verb = !method.empty() ? method : body ? "POST" : "GET";

    // Blocking here is what keeps the members and the token valid for the coroutine, which holds
    // them by reference.
    return run_blocking(request_json(origin_, tls_, timeouts_, path, verb, std::move(body), token));
}

}  // namespace vvd
