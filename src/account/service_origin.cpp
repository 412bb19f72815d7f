#include "account/service_origin.h"

#include "core/error.h"

namespace vvd {

ServiceOrigin parse_origin(const std::string& origin) {
    const std::string scheme = "https://";
    if (origin.rfind(scheme, 0) != 0) throw Error("The service address must start with https://");
    std::string authority = origin.substr(scheme.size());
    if (authority.empty() || authority.find('/') != std::string::npos) {
        throw Error("The service address must be https:// and a host name only");
    }
    ServiceOrigin parsed{authority, "443", authority};
    auto colon = authority.rfind(':');
    bool bracketed_ipv6 = !authority.empty() && authority.front() == '[';
    if (colon != std::string::npos && (!bracketed_ipv6 || authority[colon - 1] == ']')) {
        parsed.host = authority.substr(0, colon);
        parsed.port = authority.substr(colon + 1);
    }
    if (bracketed_ipv6 && parsed.host.size() >= 2)
        parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
    return parsed;
}

std::string websocket_url(const std::string& origin, const std::string& path) {
    return "wss:" + origin.substr(std::string("https:").size()) + path;
}

}  // namespace vvd
