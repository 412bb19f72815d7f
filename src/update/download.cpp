/*
 * Downloads one https URL within a byte limit and hands the body on in pieces. read_url blocks on
 * the coroutine fetch, which parses the URL, opens a new TLS connection for each hop, follows
 * redirects itself and only then reads the body. Parsing, redirect resolution and the
 * release-server check share one normalised Url, so the text that is checked and the target that
 * is requested come from the same string. The order in fetch matters: header, redirect, origin,
 * status and announced length are dealt with before the first body byte reaches the sink.
 */
#include "update/download.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include "build_config.h"
#include "core/async_util.h"
#include "core/error.h"
#include "core/process_paths.h"
#include "core/tls_connect.h"
#include "platform/trust/shipped_bundle.h"
#include "update/version.h"

namespace vvd::updater {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

constexpr const char* OUTSIDE = "Update redirected outside the release server";
constexpr const char* TOO_LARGE = "Update exceeds expected size";
// The count is tested before a redirect is followed: ten are followed, and an eleventh fails, so
// one download makes at most eleven requests.
constexpr int MAX_REDIRECTS = 10;
// Bytes handed to the parser per read; the socket buffer holds at most this much more.
constexpr std::size_t PIECE = 64 * 1024;

// An absolute https URL split for the request. `text` is the URL as it is checked against the
// release server: lower-case scheme, dot segments removed, no fragment.
struct Url {
    std::string text;
    // Host and port as the URL spells them, used for the Host header and in `text`. Nothing is
    // normalised here, so "host:443" and "host" give different texts in the origin check.
    std::string authority;
    // Without port and without the brackets of an IPv6 address, as the connection needs it.
    std::string host;
    std::string port;
    // Path without dot segments, plus the query; it starts with '/', which resolve relies on.
    std::string target;
};

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Whether the segment is ".." (`two`) or ".", with each dot either plain or written "%2e" in
// either case: ".%2E" counts as "..". Other escapes stay as they are, so they can't match.
bool is_dot_segment(std::string_view segment, bool two) {
    std::string plain;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // A server may decode "%2e" before it resolves the path.
        if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
            lower(segment[i + 2]) == 'e') {
            plain += '.';
            i += 2;
        } else {
            plain += segment[i];
        }
    }
    return plain == (two ? ".." : ".");
}

// RFC 3986 section 5.2.4, so that the checked text names the resource the server will serve.
std::string remove_dot_segments(std::string_view path) {
    // `path` must start with '/', since the scan begins behind it. Segments collect in `kept` and
    // ".." drops the last one: "/a/b/../c" becomes "/a/c". At the root ".." has nothing to drop,
    // so "/../x" becomes "/x".
    std::vector<std::string_view> kept;
    bool trailing = false;
    std::size_t start = 1;
    // `<=` lets a path ending in '/' yield a last empty segment, which keeps that slash: "/a/"
    // stays "/a/".
    while (start <= path.size()) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view segment = path.substr(start, end - start);
        trailing = end == path.size();
        if (is_dot_segment(segment, true)) {
            if (!kept.empty()) kept.pop_back();
            // A dot segment at the end names a folder, so "/a/b/.." becomes "/a/". If another
            // segment follows, it resets the flag.
            trailing = true;
        } else if (is_dot_segment(segment, false)) {
            trailing = true;
        } else {
            kept.push_back(segment);
            trailing = false;
        }
        start = end + 1;
    }
    std::string result;
    for (std::string_view segment : kept) {
        result += '/';
        result += segment;
    }
    if (trailing || result.empty()) result += '/';
    return result;
}

// The scheme in lower case, or nothing for a relative reference. A colon behind '/', '?' or '#'
// belongs to the path or query, so "files/a:b" has no scheme.
std::optional<std::string> scheme_of(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > url.find_first_of("/?#")) {
        return std::nullopt;
    }
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool allowed = std::isalpha(static_cast<unsigned char>(c)) ||
                       (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
                                  c == '-' || c == '.'));
        if (!allowed) return std::nullopt;
        scheme += lower(c);
    }
    return scheme;
}

// `url` must already be absolute; a scheme other than https yields nothing.
std::optional<Url> parse_https(std::string_view url) {
    url = url.substr(0, url.find('#'));
    // "https:" is six characters long, so the slashes must stand at index 6. The scheme test comes
    // first and guarantees that length; substr would throw on a shorter text.
    if (scheme_of(url) != "https" || url.substr(6, 2) != "//") return std::nullopt;
    for (char c : url) {
        // Blanks and control characters would end up in the request line.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw Error("Invalid URL");
    }
    std::string_view rest = url.substr(8);
    std::size_t end = std::min(rest.find_first_of("/?"), rest.size());
    Url result;
    result.authority = std::string(rest.substr(0, end));
    std::string_view host = result.authority;
    std::string_view port = "443";
    // Text before '@' would be user information and not the host, so such a URL is refused rather
    // than split.
    if (host.find('@') != std::string_view::npos) throw Error("Invalid URL");
    // The colons inside an IPv6 address don't separate a port: "[::1]:8443" gives host "::1" and
    // port "8443".
    if (host.starts_with('[')) {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) throw Error("Invalid URL");
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') throw Error("Invalid URL");
            port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    // The length is tested before the conversion, so std::stoul sees one to five digits and can't
    // overflow; "65536" then fails the range test. "host:" fails too, because its port is empty.
    if (host.empty() || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        std::stoul(std::string(port)) > 65535) {
        throw Error("Invalid URL");
    }
    result.host = std::string(host);
    result.port = std::string(port);

    std::string_view path_and_query = rest.substr(end);
    std::size_t query = std::min(path_and_query.find('?'), path_and_query.size());
    std::string path = std::string(path_and_query.substr(0, query));
    result.target = remove_dot_segments(path.empty() ? "/" : path);
    result.target += path_and_query.substr(query);
    result.text = "https://" + result.authority + result.target;
    return result;
}

// Where a redirect's Location leads from `base` (RFC 3986 section 5.2.2).
std::string resolve(const Url& base, std::string location) {
    location = location.substr(0, location.find('#'));
    if (scheme_of(location)) return location;
    std::string origin = "https://" + base.authority;
    // A reference starting with "//" names a new host and takes over only the scheme, so it must
    // be tested before the single '/'.
    if (location.starts_with("//")) return "https:" + location;
    if (location.empty()) return base.text;
    if (location.front() == '/') return origin + location;
    std::string path = base.target.substr(0, base.target.find('?'));
    if (location.front() == '?') return origin + path + location;
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// Other 3xx statuses, such as 304, aren't followed and end as an HTTP error in fetch.
bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The context that accepts only servers whose chain leads to the given bundle. The PEM text wins
// over the file when both are set, as release_server may do.
std::shared_ptr<ssl::context> bundle_only(const DownloadOptions& options) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // No set_default_verify_paths: the operating system's roots must not count.
    if (!options.ca_bundle_pem.empty()) {
        context->add_certificate_authority(asio::buffer(options.ca_bundle_pem));
    } else {
        context->load_verify_file(options.ca_bundle.string());
    }
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

struct Connection {
    explicit Connection(asio::any_io_executor executor, ssl::context& context)
        : stream(executor, context) {}
    beast::ssl_stream<beast::tcp_stream> stream;
    // Belongs to one connection, so bytes left over from one response can't be parsed as part of
    // the next.
    beast::flat_buffer buffer{PIECE};
};

asio::awaitable<void> connect(Connection& connection, const Url& url,
                              std::chrono::milliseconds timeout) {
    co_await tls_connect(connection.stream, url.host, url.port, {timeout, timeout, timeout});
}

// Returns the number of body bytes. `options` and `sink` are references used across suspensions,
// so the caller must keep both alive until the coroutine has ended.
asio::awaitable<std::size_t> fetch(std::string url_text, std::size_t limit,
                                   const DownloadOptions& options, const BodySink& sink) {
    std::optional<Url> url = parse_https(url_text);
    if (!url) throw Error("Not an https URL");
    std::shared_ptr<ssl::context> context = bundle_only(options);
    auto executor = co_await asio::this_coro::executor;

    for (int redirects = 0;; ++redirects) {
        // Made anew for each hop, because the host may change and the request asks the server to
        // close. On `continue` it is destroyed, which drops a redirect's body unread.
        Connection connection(executor, *context);
        co_await connect(connection, *url, options.timeout);
        beast::tcp_stream& socket = beast::get_lowest_layer(connection.stream);

        http::request<http::empty_body> request(http::verb::get, url->target, 11);
        request.set(http::field::host, url->authority);
        request.set(http::field::user_agent, std::string("Vivavivodo/") + VERSION);
        request.set(http::field::connection, "close");
        // The time limit is set again before each write and read, so it bounds a stall and not the
        // whole download.
        socket.expires_after(options.timeout);
        co_await http::async_write(connection.stream, request, use_awaitable);

        http::response_parser<http::buffer_body> parser;
        // The caller's limit decides, not Beast's default of 8 MB.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        // Stops at the end of the header. Body bytes that came with it wait in the connection's
        // buffer for the loop below.
        while (!parser.is_header_done()) {
            socket.expires_after(options.timeout);
            co_await http::async_read_some(connection.stream, connection.buffer, parser,
                                           use_awaitable);
        }
        const auto& header = parser.get();
        unsigned status = header.result_int();
        if (is_redirect(status)) {
            auto location = header.find(http::field::location);
            // A redirect without a Location can't be followed and falls through to the checks
            // below, which refuse it.
            if (location != header.end() && !location->value().empty()) {
                if (redirects == MAX_REDIRECTS) throw Error("Too many redirects");
                url = parse_https(resolve(*url, std::string(location->value())));
                // Never fall back to plain HTTP, not even to be refused after the header.
                if (!url) throw Error(OUTSIDE);
                continue;
            }
        }
        // Applies to the final answer only; hops before it may lie elsewhere, still over https and
        // with the same bundle. It comes before the status test, so an error page from another
        // place is reported as a redirect outside.
        if (!url->text.starts_with(options.origin + "/downloads/")) throw Error(OUTSIDE);
        if (status < 200 || status >= 300) {
            std::string reason(header.reason());
            if (reason.empty()) reason = std::string(http::obsolete_reason(header.result()));
            throw Error("HTTP " + std::to_string(status) + " " + reason);
        }
        // Refuses early when the server announces the length. A chunked body announces none, so
        // the loop has to count as well.
        if (auto length = parser.content_length(); length && *length > limit) {
            throw Error(TOO_LARGE);
        }

        std::size_t received = 0;
        std::array<char, PIECE> piece;
        while (!parser.is_done()) {
            // limit + 1 at most, without overflowing a limit of SIZE_MAX.
            std::size_t left = limit - received;
            // The one extra byte reveals a body that is too long: with a limit of 100 and nothing
            // received, room is 101, and a 101st byte raises the error before its piece reaches
            // the sink.
            std::size_t room = left >= piece.size() ? piece.size() : left + 1;
            parser.get().body().data = piece.data();
            parser.get().body().size = room;
            socket.expires_after(options.timeout);
            auto [ec, ignored] = co_await http::async_read_some(
                connection.stream, connection.buffer, parser, asio::as_tuple(use_awaitable));
            // need_buffer only says that this piece is full.
            if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
            // The parser lowers `size` to the space it left unused, so the difference is what it
            // wrote. It can be 0 when a read brought only chunk framing.
            std::size_t got = room - parser.get().body().size;
            received += got;
            if (received > limit) throw Error(TOO_LARGE);
            if (got > 0) sink(std::string_view(piece.data(), got));
        }
        co_return received;
    }
}

}  // namespace

DownloadOptions release_server() {
    DownloadOptions options;
    options.origin = build::SERVER;
    options.ca_bundle = program_directory() / build::CA_BUNDLE_NAME;
    // The Windows program has no file beside it: its bundle is inside.
    options.ca_bundle_pem = shipped_ca_bundle_text();
    return options;
}

// Holds the whole body in memory, up to `limit` bytes. On a failure the exception leaves and the
// partial text is lost.
std::string read_url(const std::string& url, std::size_t limit, const DownloadOptions& options) {
    std::string body;
    read_url(
        url, limit, [&](std::string_view piece) { body.append(piece); }, options);
    return body;
}

void read_url(const std::string& url, std::size_t limit, const BodySink& sink,
              const DownloadOptions& options) {
    run_blocking(fetch(url, limit, options, sink));
}

}  // namespace vvd::updater
