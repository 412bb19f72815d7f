#include "account/tls.h"

#include "build_config.h"
#include "core/process_paths.h"

namespace vvd {

std::filesystem::path shipped_ca_bundle() {
    return program_directory() / build::CA_BUNDLE_NAME;
}

std::shared_ptr<boost::asio::ssl::context> tls(const std::filesystem::path& bundle) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    std::error_code ec;
    if (std::filesystem::exists(bundle, ec)) context->load_verify_file(bundle.string());
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

std::shared_ptr<boost::asio::ssl::context> tls() {
    return tls(shipped_ca_bundle());
}

}  // namespace vvd
