#include "dev_service.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "core/json_writer.h"
#include "support/test_paths.h"

namespace vvd::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

std::filesystem::path state_dir() {
    return source_dir() / ".state";
}
std::filesystem::path server_script() {
    return source_dir() / "tools/devservice/server.js";
}

std::optional<std::filesystem::path> find_node() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::filesystem::path candidate = std::filesystem::path(dir) / "node";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// One line from `fd`, waiting at most `seconds` in all.
std::string read_line(int fd, int seconds) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (line.empty() || line.back() != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            throw std::runtime_error("the development service did not start: " + line);
        }
        char c;
        if (::read(fd, &c, 1) != 1)
            throw std::runtime_error("the development service exited: " + line);
        line += c;
    }
    return line;
}

}  // namespace

std::optional<std::string> DevService::missing() {
    if (!find_node()) return "node is not installed";
    if (!std::filesystem::exists(state_dir() / "server.pem")) {
        return "no development certificates in .state; run scripts/setup";
    }
    return std::nullopt;
}

DevService::DevService() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::string node = find_node().value().string();
    std::string script = server_script().string();
    std::string state = state_dir().string();
    std::vector<char*> argv = {node.data(),
                               script.data(),
                               const_cast<char*>("--port"),
                               const_cast<char*>("0"),
                               const_cast<char*>("--control-port"),
                               const_cast<char*>("0"),
                               const_cast<char*>("--state"),
                               state.data(),
                               const_cast<char*>("--quiet"),
                               nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
        // A test binary that crashes must not leave the service running.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start node");
    }
    std::string line;
    try {
        line = read_line(out[0], 20);
    } catch (...) {
        ::close(out[0]);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw;
    }
    // --quiet: nothing else is printed, so the pipe never fills.
    ::close(out[0]);
    std::smatch found;
    if (!std::regex_search(
            line, found,
            std::regex(R"(on (https://127\.0\.0\.1:\d+) \(control http://127\.0\.0\.1:(\d+)\))"))) {
        throw std::runtime_error("unexpected start line: " + line);
    }
    origin_ = found[1];
    control_port_ = static_cast<unsigned short>(std::stoi(found[2]));
}

DevService::~DevService() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::filesystem::path DevService::ca_file() const {
    return state_dir() / "ca.pem";
}

boost::json::value DevService::control(const std::string& method, const std::string& target,
                                       const std::optional<boost::json::value>& body) const {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), control_port_));
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(control_port_));
    request.set(http::field::content_type, "application/json");
    if (body) request.body() = write_json(*body);
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response.body().empty() ? boost::json::value() : boost::json::parse(response.body());
}

}  // namespace vvd::test
