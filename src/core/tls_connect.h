#pragma once

// The one way the program opens TLS to a peer it names: the service's API, the host connection
// and the release download. Header-only and hidden, like run_blocking: every module file keeps
// its own copy of the networking stack.

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"

namespace vvd {

struct TlsConnectLimits {
    std::chrono::steady_clock::duration resolve;
    std::chrono::steady_clock::duration connect;
    std::chrono::steady_clock::duration handshake;
};

using ResolvedEndpoints = boost::asio::ip::tcp::resolver::results_type;

// A blocking name lookup; throws boost::system::system_error.
using NameResolver =
    std::function<ResolvedEndpoints(const std::string& host, const std::string& port)>;

[[gnu::visibility("hidden")]] inline ResolvedEndpoints system_resolve(const std::string& host,
                                                                      const std::string& port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    return resolver.resolve(host, port);
}

// One lookup shared by its thread and the waiting coroutine.
struct NameLookup {
    std::mutex mutex;
    // Set by the waiting side under the lock; the lookup thread then leaves the loop alone.
    bool abandoned = false;
    bool done = false;
    ResolvedEndpoints endpoints;
    std::exception_ptr failure;
    boost::asio::steady_timer* timer = nullptr;  // only touched on the loop's thread

    // Marks the lookup abandoned however the wait ends, also when the frame is destroyed.
    struct Abandon {
        std::shared_ptr<NameLookup> lookup;
        ~Abandon() {
            std::lock_guard lock(lookup->mutex);
            lookup->abandoned = true;
            lookup->timer = nullptr;
        }
    };
};

// Resolves on a thread of its own and gives up after `limit`: the system's lookup cannot be
// cancelled (Asio's own resolver holds its io_context until the lookup returns), so a hung one
// is left behind and its answer dropped. Fails with Beast's time-out error.
[[gnu::visibility("hidden")]] inline boost::asio::awaitable<ResolvedEndpoints> resolve_within(
    std::string host, std::string port, std::chrono::steady_clock::duration limit,
    NameResolver resolve = system_resolve) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<NameLookup>();
    NameLookup::Abandon abandon{shared};
    asio::steady_timer timer(executor, limit);
    shared->timer = &timer;
    std::thread([shared, executor, host = std::move(host), port = std::move(port),
                 resolve = std::move(resolve)] {
        ResolvedEndpoints endpoints;
        std::exception_ptr failure;
        try {
            endpoints = resolve(host, port);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(shared->mutex);
        if (shared->abandoned) return;
        shared->endpoints = std::move(endpoints);
        shared->failure = failure;
        shared->done = true;
        asio::post(executor, [shared] {
            if (shared->timer != nullptr) shared->timer->cancel();
        });
    }).detach();
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(shared->mutex);
    shared->timer = nullptr;
    if (!shared->done) {
        shared->abandoned = true;
        // Aborted without an answer: the caller cancelled the wait.
        if (waited) throw boost::system::system_error(waited);
        throw boost::system::system_error(boost::beast::error::timeout);
    }
    if (shared->failure) std::rethrow_exception(shared->failure);
    co_return std::move(shared->endpoints);
}

// The peer check: OpenSSL compares the certificate with the host name, or for an address literal
// with its IP entries. SNI carries names only, never address literals.
[[gnu::visibility("hidden")]] inline void expect_tls_peer(SSL* ssl, const std::string& host) {
    boost::system::error_code not_an_address;
    boost::asio::ip::make_address(host, not_an_address);
    int ok = 0;
    if (not_an_address) {
        ok = SSL_set_tlsext_host_name(ssl, host.c_str()) && SSL_set1_host(ssl, host.c_str());
    } else {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    }
    if (!ok) throw Error("Cannot set the expected TLS peer name.");
}

// Resolve (bounded), connect, name the peer, handshake; each step has its own limit. `Stream` is
// an SSL stream over a beast::tcp_stream (Asio's or Beast's).
template <typename Stream>
[[gnu::visibility("hidden")]] boost::asio::awaitable<void> tls_connect(
    Stream& stream, const std::string& host, const std::string& port,
    const TlsConnectLimits& limits, NameResolver resolve = system_resolve) {
    namespace asio = boost::asio;
    ResolvedEndpoints endpoints =
        co_await resolve_within(host, port, limits.resolve, std::move(resolve));
    expect_tls_peer(stream.native_handle(), host);
    stream.set_verify_mode(asio::ssl::verify_peer);
    auto& socket = boost::beast::get_lowest_layer(stream);
    socket.expires_after(limits.connect);
    co_await socket.async_connect(endpoints, asio::use_awaitable);
    socket.expires_after(limits.handshake);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    socket.expires_never();
}

}  // namespace vvd
