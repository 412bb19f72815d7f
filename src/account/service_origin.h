#pragma once

#include <string>

namespace vvd {

// The parts of the service origin "https://host[:port]" that connections need.
struct ServiceOrigin {
    std::string host;
    std::string port;
    // "host" or "host:port" as the Host header wants it.
    std::string authority;
};

// Throws vvd::Error for anything but an https origin without a path.
ServiceOrigin parse_origin(const std::string& origin);

// "https:" replaced by "wss:", then `path`.
std::string websocket_url(const std::string& origin, const std::string& path);

}  // namespace vvd
