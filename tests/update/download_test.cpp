#include "update/download.h"
#include "support/failure_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/test_paths.h"

namespace vvd::updater {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using ::testing::HasSubstr;

const std::string OUTSIDE = "Update redirected outside the release server";
const std::string TOO_LARGE = "Update exceeds expected size";

// Certificates ------------------------------------------------------------------------------

struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCert {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

struct Identity {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
    std::string cert_pem;
    std::string key_pem;
};

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A CA when `issuer` is null, else a server certificate for the address `ip` signed by it.
Identity make_identity(const std::string& common_name, const Identity* issuer,
                       const char* ip = nullptr) {
    Identity made;
    made.key.reset(EVP_EC_gen("P-256"), FreeKey{});
    made.cert.reset(X509_new(), FreeCert{});
    X509* cert = made.cert.get();
    static long serial = 1;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, made.key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509* issuer_cert = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
    add_extension(cert, issuer_cert, NID_subject_key_identifier, "hash");
    add_extension(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
    if (issuer) {
        add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
        add_extension(cert, issuer_cert, NID_subject_alt_name, (std::string("IP:") + ip).c_str());
    } else {
        add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    EXPECT_GT(X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256()), 0);

    std::unique_ptr<BIO, FreeBio> cert_bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(cert_bio.get(), cert);
    made.cert_pem = bio_text(cert_bio.get());
    std::unique_ptr<BIO, FreeBio> key_bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(key_bio.get(), made.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    made.key_pem = bio_text(key_bio.get());
    return made;
}

// A scripted release server ---------------------------------------------------------------

enum class Framing {
    Length,
    Chunked,
    Close,  // no length: the body ends with the TLS close
    EndlessChunked,
    EndlessClose,
    StallBeforeHeader,
    StallAfterHeader,  // a header announcing a body that never comes
    StallInBody,       // half of the announced body, then nothing
};

struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Framing framing = Framing::Length;
};

Reply redirect(unsigned status, const std::string& location) {
    return {status, {{"Location", location}}, "", Framing::Length};
}

// HTTPS on 127.0.0.1 and an ephemeral port, one request per connection, answered by the handler
// on the server's own thread. Without TLS it accepts connections and never speaks.
class ReleaseServer {
  public:
    using Handler = std::function<Reply(const std::string& target)>;

    ReleaseServer(const Identity& identity, Handler handler, bool speaks_tls = true)
        : handler_(std::move(handler)),
          speaks_tls_(speaks_tls),
          tls_(ssl::context::tls_server),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        tls_.use_certificate_chain(asio::buffer(identity.cert_pem));
        tls_.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ReleaseServer() {
        io_.stop();
        thread_.join();
    }
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    std::string origin() const {
        return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }
    std::vector<std::string> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor_.async_accept(use_awaitable);
            // Without it a close-delimited reply waits out the peer's delayed acknowledgement.
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    // Far longer than the time-outs under test; then the connection drops, so a client that
    // does not time out fails its test instead of hanging it.
    static asio::awaitable<void> stall() {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(5));
        co_await timer.async_wait(use_awaitable);
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        try {
            if (!speaks_tls_) {
                tcp::socket held = std::move(socket);
                co_await stall();
                co_return;
            }
            beast::ssl_stream<tcp::socket> stream(std::move(socket), tls_);
            co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
            beast::flat_buffer buffer;
            http::request<http::empty_body> request;
            co_await http::async_read(stream, buffer, request, use_awaitable);
            std::string target(request.target());
            {
                std::lock_guard lock(mutex_);
                targets_.push_back(target);
            }
            co_await answer(stream, handler_(target));
        } catch (const std::exception&) {
            // Clients that give up (size limits, refused certificates, time-outs) are the point.
        }
    }

    static asio::awaitable<void> answer(beast::ssl_stream<tcp::socket>& stream, Reply reply) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                           std::string(http::obsolete_reason(http::int_to_status(reply.status))) +
                           "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        const std::string& body = reply.body;
        switch (reply.framing) {
            case Framing::Length:
            case Framing::StallBeforeHeader:
                head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
                break;
            case Framing::StallAfterHeader:
            case Framing::StallInBody:
                head += "Content-Length: " + std::to_string(body.size() + 1000) + "\r\n";
                break;
            case Framing::Chunked:
            case Framing::EndlessChunked:
                head += "Transfer-Encoding: chunked\r\n";
                break;
            case Framing::Close:
            case Framing::EndlessClose:
                head += "Connection: close\r\n";
                break;
        }
        head += "\r\n";

        if (reply.framing == Framing::StallBeforeHeader) co_await stall();
        co_await asio::async_write(stream, asio::buffer(head), use_awaitable);
        switch (reply.framing) {
            case Framing::Length:
                co_await asio::async_write(stream, asio::buffer(body), use_awaitable);
                break;
            case Framing::Chunked: {
                // Uneven pieces, so that chunk edges fall anywhere in the client's reads.
                for (std::size_t at = 0, size = 1; at < body.size();
                     at += size, size = size * 3 + 1) {
                    std::string piece = body.substr(at, size);
                    std::ostringstream chunk;
                    chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
                    co_await asio::async_write(stream, asio::buffer(chunk.str()), use_awaitable);
                }
                co_await asio::async_write(stream, asio::buffer(std::string("0\r\n\r\n")),
                                           use_awaitable);
                break;
            }
            case Framing::Close:
                co_await asio::async_write(stream, asio::buffer(body), use_awaitable);
                co_await stream.async_shutdown(use_awaitable);
                break;
            case Framing::EndlessChunked:
            case Framing::EndlessClose: {
                std::string piece(16 * 1024, 'x');
                if (reply.framing == Framing::EndlessChunked) {
                    piece = "4000\r\n" + piece + "\r\n";
                }
                // Ends when the client goes away, or after 64 MiB: far beyond every limit here,
                // and a client without one then fails its test instead of hanging it.
                for (int i = 0; i < 4096; ++i) {
                    co_await asio::async_write(stream, asio::buffer(piece), use_awaitable);
                }
                break;
            }
            case Framing::StallInBody:
                co_await asio::async_write(stream, asio::buffer(body), use_awaitable);
                co_await stall();
                break;
            case Framing::StallAfterHeader:
                co_await stall();
                break;
            case Framing::StallBeforeHeader:
                break;
        }
    }

    Handler handler_;
    bool speaks_tls_;
    // Declared before io_: coroutines still parked on io_ hold streams that use it.
    ssl::context tls_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::thread thread_;
};

// The fixture: a trusted CA with a server certificate for 127.0.0.1, and an unrelated CA. -------

class DownloadTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        trusted_ca_ = new Identity(make_identity("Test Release CA", nullptr));
        server_ = new Identity(make_identity("127.0.0.1", trusted_ca_, "127.0.0.1"));
        other_ca_ = new Identity(make_identity("Unrelated CA", nullptr));
    }
    static void TearDownTestSuite() {
        delete trusted_ca_;
        delete server_;
        delete other_ca_;
    }

    std::filesystem::path write_pem(const std::string& name, const std::string& pem) {
        std::filesystem::path path = folder_ / name;
        std::ofstream(path, std::ios::binary) << pem;
        return path;
    }

    DownloadOptions options_for(const ReleaseServer& server,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return {server.origin(), write_pem("bundle.pem", trusted_ca_->cert_pem), timeout, {}};
    }

    static Identity* trusted_ca_;
    static Identity* server_;
    static Identity* other_ca_;
    std::filesystem::path folder_ = test::make_temp_dir("download");
};

Identity* DownloadTest::trusted_ca_ = nullptr;
Identity* DownloadTest::server_ = nullptr;
Identity* DownloadTest::other_ca_ = nullptr;

// The text of the vvd::Error a call throws; anything else fails the test.
const auto failure_of = [](auto&& call) { return test::error_text_of(call); };

std::string binary_body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 % 251);
    return body;
}

// Size limits, for every way a body can be framed ----------------------------------------------

struct FramingCase {
    const char* name;
    Framing framing;
};

void PrintTo(const FramingCase& c, std::ostream* out) {
    *out << c.name;
}

class DownloadFramingTest : public DownloadTest,
                            public ::testing::WithParamInterface<FramingCase> {};

TEST_P(DownloadFramingTest, ReturnsUpToLimitAndRefusesOneByteMore) {
    // Sizes around the empty body and across the client's 64 KiB read pieces.
    for (std::size_t size : {0u, 1u, 65'535u, 65'536u, 65'537u, 200'001u}) {
        std::string body = binary_body(size);
        ReleaseServer server(*server_, [&](const std::string&) {
            return Reply{
                200, {{"Content-Type", "application/octet-stream"}}, body, GetParam().framing};
        });
        DownloadOptions options = options_for(server);
        std::string url = server.origin() + "/downloads/updates/artifact.zip";
        SCOPED_TRACE(size);

        EXPECT_EQ(read_url(url, size, options), body);
        EXPECT_EQ(read_url(url, size + 1000, options), body) << "fewer bytes than the limit";
        if (size > 0) {
            EXPECT_EQ(failure_of([&] { read_url(url, size - 1, options); }), TOO_LARGE);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, DownloadFramingTest,
                         ::testing::Values(FramingCase{"ContentLength", Framing::Length},
                                           FramingCase{"Chunked", Framing::Chunked},
                                           FramingCase{"UntilClose", Framing::Close}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, EndlessBodyIsRefusedAtTheLimit) {
    for (Framing framing : {Framing::EndlessChunked, Framing::EndlessClose}) {
        ReleaseServer server(*server_, [&](const std::string&) {
            return Reply{200, {}, "", framing};
        });
        EXPECT_EQ(failure_of([&] {
                      read_url(server.origin() + "/downloads/updates/stable.json", 65'536,
                               options_for(server));
                  }),
                  TOO_LARGE);
    }
}

// Redirects and the release server's boundary ------------------------------------------------

TEST_F(DownloadTest, FollowsRedirectsOnlyToEndUnderTheReleaseDownloads) {
    // Another port is another origin; it answers with a header and then nothing, so a client
    // that read the body would time out instead of refusing.
    ReleaseServer elsewhere(*server_, [](const std::string&) {
        return Reply{200, {}, "", Framing::StallAfterHeader};
    });
    std::string plain_http;
    std::map<std::string, Reply> replies = {
        {"/downloads/updates/stable.json", {200, {}, "release", Framing::Length}},
        {"/api/devices", {200, {}, "not a release", Framing::Length}},
        {"/downloads/r/relative", redirect(302, "../updates/stable.json")},
        {"/downloads/r/absolute", redirect(301, "")},  // set below, needs the origin
        {"/downloads/r/see-other", redirect(303, "/downloads/updates/stable.json")},
        {"/downloads/r/chain", redirect(307, "/downloads/r/relative")},
        {"/downloads/r/query", redirect(308, "?x=1#part")},
        {"/downloads/r/query?x=1", {200, {}, "with query", Framing::Length}},
        {"/downloads/r/api", redirect(302, "/api/devices")},
        {"/downloads/r/dots", redirect(302, "/downloads/../api/devices")},
        {"/downloads/r/encoded-dots", redirect(302, "/downloads/%2E%2e/api/devices")},
        {"/downloads/r/other-port", redirect(302, elsewhere.origin() + "/downloads/x")},
        {"/downloads/r/plain-http", redirect(302, "")},  // set below
        {"/downloads/r/loop", redirect(302, "/downloads/r/loop")},
        {"/downloads/r/no-location", {302, {}, "", Framing::Length}},
        {"/downloads/r/to-missing", redirect(307, "/downloads/missing")},
    };
    ReleaseServer server(*server_, [&](const std::string& target) {
        auto found = replies.find(target);
        return found != replies.end() ? found->second : Reply{404, {}, "", Framing::Length};
    });
    std::string origin = server.origin();
    replies["/downloads/r/absolute"] = redirect(301, origin + "/downloads/updates/stable.json");
    replies["/downloads/r/plain-http"] =
        redirect(302, "http://127.0.0.1:" + origin.substr(origin.rfind(':') + 1) +
                          "/downloads/updates/stable.json");

    struct Case {
        const char* path;
        std::string body;  // expected when `failure` is empty
        std::string failure;
    };
    const Case cases[] = {
        {"/downloads/updates/stable.json", "release", ""},
        {"/downloads/r/relative", "release", ""},
        {"/downloads/r/absolute", "release", ""},
        {"/downloads/r/see-other", "release", ""},
        {"/downloads/r/chain", "release", ""},
        {"/downloads/r/query", "with query", ""},
        {"/api/devices", "", OUTSIDE},
        {"/downloads/../api/devices", "", OUTSIDE},
        {"/downloads/r/api", "", OUTSIDE},
        {"/downloads/r/dots", "", OUTSIDE},
        {"/downloads/r/encoded-dots", "", OUTSIDE},
        {"/downloads/r/other-port", "", OUTSIDE},
        {"/downloads/r/plain-http", "", OUTSIDE},
        {"/downloads/r/loop", "", "Too many redirects"},
        {"/downloads/r/no-location", "", "HTTP 302 Found"},
        {"/downloads/missing", "", "HTTP 404 Not Found"},
        {"/downloads/r/to-missing", "", "HTTP 404 Not Found"},
    };
    DownloadOptions options = options_for(server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.failure.empty()) {
            EXPECT_EQ(read_url(origin + c.path, 1000, options), c.body);
        } else {
            EXPECT_EQ(failure_of([&] { read_url(origin + c.path, 1000, options); }), c.failure);
        }
    }
    // The other origin was asked (the redirect is followed) but its body was never awaited.
    EXPECT_EQ(elsewhere.targets(), std::vector<std::string>{"/downloads/x"});
}

// Trust --------------------------------------------------------------------------------------

TEST_F(DownloadTest, TrustsOnlyTheBundleAndTheAddressInTheCertificate) {
    Identity untrusted_leaf = make_identity("127.0.0.1", other_ca_, "127.0.0.1");
    Identity wrong_address = make_identity("127.0.0.2", trusted_ca_, "127.0.0.2");
    // The unrelated CA stands in for the operating system's store: it must not count.
    std::string system_roots = write_pem("system-roots.pem", other_ca_->cert_pem).string();
    ::setenv("SSL_CERT_FILE", system_roots.c_str(), 1);
    ::setenv("SSL_CERT_DIR", folder_.c_str(), 1);

    for (const Identity* identity : {&untrusted_leaf, &wrong_address}) {
        SCOPED_TRACE(identity == &untrusted_leaf ? "unrelated CA" : "another address");
        ReleaseServer server(*identity, [](const std::string&) {
            return Reply{200, {}, "release", Framing::Length};
        });
        EXPECT_THAT(failure_of([&] {
                        read_url(server.origin() + "/downloads/updates/stable.json", 1000,
                                 options_for(server));
                    }),
                    HasSubstr("certificate verify failed"));
        EXPECT_TRUE(server.targets().empty());
    }
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
}

TEST_F(DownloadTest, TrustsABundleGivenAsText) {
    ReleaseServer server(*server_, [](const std::string&) {
        return Reply{200, {}, "x", Framing::Length};
    });
    std::string url = server.origin() + "/downloads/updates/stable.json";
    DownloadOptions options = options_for(server);
    options.ca_bundle = folder_ / "absent.pem";
    // Another root first: every certificate of the text counts, not only the first.
    options.ca_bundle_pem = other_ca_->cert_pem + trusted_ca_->cert_pem;
    EXPECT_EQ(read_url(url, 1000, options), "x");

    options.ca_bundle_pem = other_ca_->cert_pem;
    EXPECT_THAT(failure_of([&] { read_url(url, 1000, options); }),
                HasSubstr("certificate verify failed"));
}

TEST_F(DownloadTest, MissingBundleFails) {
    ReleaseServer server(*server_, [](const std::string&) {
        return Reply{200, {}, "x", Framing::Length};
    });
    DownloadOptions options = options_for(server);
    options.ca_bundle = folder_ / "absent.pem";
    EXPECT_NE(failure_of([&] {
                  read_url(server.origin() + "/downloads/updates/stable.json", 1000, options);
              }),
              "");
    EXPECT_TRUE(server.targets().empty());
}

// Time-outs ----------------------------------------------------------------------------------

TEST_F(DownloadTest, StalledServerFailsAfterTheTimeOut) {
    struct Case {
        const char* name;
        bool speaks_tls;
        Framing framing;
    };
    const Case cases[] = {
        {"TLS handshake", false, Framing::Length},
        {"before the header", true, Framing::StallBeforeHeader},
        {"after the header", true, Framing::StallAfterHeader},
        {"inside the body", true, Framing::StallInBody},
    };
    const std::string timeout_text = boost::system::error_code(beast::error::timeout).message();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseServer server(
            *server_,
            [&](const std::string&) {
                return Reply{200, {}, "part", c.framing};
            },
            c.speaks_tls);
        EXPECT_EQ(failure_of([&] {
                      read_url(server.origin() + "/downloads/updates/stable.json", 100'000,
                               options_for(server, std::chrono::milliseconds(300)));
                  }),
                  timeout_text);
    }
}

}  // namespace
}  // namespace vvd::updater
