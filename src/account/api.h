#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/service_origin.h"

namespace vvd {

struct ApiTimeouts {
    // Bounds the name lookup, and then the TCP connect.
    std::chrono::steady_clock::duration connect = std::chrono::seconds(20);
    // Bounds every single wait for the peer: TLS handshake, sending, each read of the answer.
    std::chrono::steady_clock::duration read = std::chrono::seconds(20);
};

// JSON requests to the service's HTTPS API. Immutable after construction, so one instance may be
// shared by any number of background threads; `api` blocks and must never run on the UI thread.
class ServiceApi {
  public:
    using TlsFactory = std::function<std::shared_ptr<boost::asio::ssl::context>()>;

    // Same-origin redirects followed per request before giving up.
    static constexpr int MAX_REDIRECTS = 5;

    // `origin` is "https://host[:port]"; throws vvd::Error for anything else. `tls` makes a new
    // context for every request (default: the program's `tls()`).
    explicit ServiceApi(const std::string& origin, TlsFactory tls = {}, ApiTimeouts timeouts = {});
    ServiceApi(const ServiceApi&) = delete;
    ServiceApi& operator=(const ServiceApi&) = delete;

    // Sends `data` (when present) as the JSON body to origin + `path` and returns the answer's
    // JSON. `method` defaults to POST with a body and GET without; a non-empty `token` goes out
    // as a bearer token. An error status fails with the answer's "error" text, or
    // "Request failed."; every failure is a vvd::Error with the transport's or parser's own text.
    // A redirect is followed only within the origin, so the token never reaches another host; a
    // redirect elsewhere is answered like any other error status.
    boost::json::value api(const std::string& path,
                           const std::optional<boost::json::value>& data = {},
                           const std::string& token = "", const std::string& method = "") const;

    const ServiceOrigin& origin() const { return origin_; }

  private:
    ServiceOrigin origin_;
    TlsFactory tls_;
    ApiTimeouts timeouts_;
};

}  // namespace vvd
