#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <optional>
#include <string>

namespace vvd::test {

// The development service (node tools/devservice/server.js) on ephemeral loopback ports, started
// by the test and stopped with it. Test thread only.
class DevService {
  public:
    // Why the service cannot run here (no node, no development certificates), or nothing.
    static std::optional<std::string> missing();

    DevService();
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    const std::string& origin() const { return origin_; }
    std::filesystem::path ca_file() const;

    // A request to the plain-HTTP control interface; the answer's JSON.
    boost::json::value control(const std::string& method, const std::string& target,
                               const std::optional<boost::json::value>& body = {}) const;

  private:
    pid_t pid_ = -1;
    std::string origin_;
    unsigned short control_port_ = 0;
};

}  // namespace vvd::test
