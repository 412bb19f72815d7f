#pragma once

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>

namespace vvd {

// A new TLS client context for every request to the service: verification on, trusting the
// system's roots plus every certificate of the bundle shipped with the program
// (shipped_ca_bundle_text). Throws when the program's own folder is unknown.
std::shared_ptr<boost::asio::ssl::context> tls();

// The same with an explicit bundle (tests).
std::shared_ptr<boost::asio::ssl::context> tls(const std::filesystem::path& bundle);

// Where the shipped bundle lives beside the program (Linux and macOS).
std::filesystem::path shipped_ca_bundle();

}  // namespace vvd
