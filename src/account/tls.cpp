#include "account/tls.h"

#include <boost/asio/buffer.hpp>
#include <string>

#include "build_config.h"
#include "core/process_paths.h"
#include "platform/files/files.h"
#include "platform/trust/shipped_bundle.h"
#include "platform/trust/system_roots.h"

namespace vvd {
namespace {

std::shared_ptr<boost::asio::ssl::context> tls_with_bundle(const std::string& pem) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    add_system_roots(SSL_CTX_get_cert_store(context->native_handle()));
    if (!pem.empty()) context->add_certificate_authority(boost::asio::buffer(pem));
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

}  // namespace

std::filesystem::path shipped_ca_bundle() {
    return program_directory() / build::CA_BUNDLE_NAME;
}

std::shared_ptr<boost::asio::ssl::context> tls(const std::filesystem::path& bundle) {
    std::error_code ec;
    return tls_with_bundle(std::filesystem::exists(bundle, ec) ? read_whole(bundle) : "");
}

std::shared_ptr<boost::asio::ssl::context> tls() {
    return tls_with_bundle(shipped_ca_bundle_text());
}

}  // namespace vvd
