/*
 * Makes signed release data for tests. Each signer generates its own Ed25519 key pair and keeps
 * the public key as base64 for the verifying side. release_document builds the JSON text, and
 * envelope signs such a text and packs text and signature together as base64.
 */
#include "release_signer.h"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "core/json_writer.h"
#include "crypto/base64.h"

namespace vvd::test {

struct ReleaseSigner::Key {
    EVP_PKEY* pkey = nullptr;
    // EVP_PKEY_free ignores null, so this also works when no key was made.
    ~Key() { EVP_PKEY_free(pkey); }
};

ReleaseSigner::ReleaseSigner() : key_(std::make_unique<Key>()) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 ||
        EVP_PKEY_keygen(ctx, &key_->pkey) <= 0) {
        throw std::runtime_error("cannot make a test key");
    }
    EVP_PKEY_CTX_free(ctx);
    unsigned char raw[32];
    size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_->pkey, raw, &size);
    public_key_ = crypto::encode(crypto::ByteView(raw, size));
}

// Defaulted here because unique_ptr can delete Key only where the struct is complete.
ReleaseSigner::~ReleaseSigner() = default;

std::string ReleaseSigner::signature(const std::string& payload) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t size = sizeof sig;
    // Ed25519 does its own hashing, so the digest argument must be null and the whole message is
    // signed in one call.
    bool ok =
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) > 0 &&
        EVP_DigestSign(ctx, sig, &size, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size()) > 0;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("cannot sign");
    return std::string(reinterpret_cast<const char*>(sig), size);
}

boost::json::value ReleaseSigner::envelope(const std::string& payload) const {
    boost::json::object envelope;
    envelope["payload"] = crypto::encode(crypto::byte_view(payload));
    // The signature covers the raw payload, not its base64 text, so a verifier has to decode the
    // payload first.
    envelope["signature"] = crypto::encode(crypto::byte_view(signature(payload)));
    return envelope;
}

std::string release_document(const std::string& version, long long issued, long long expires,
                             const std::string& file, const std::string& sha256, long long size) {
    boost::json::object artifact{{"file", file}, {"sha256", sha256}, {"size", size}};
    boost::json::object document{{"version", version},
                                 {"issued", issued},
                                 {"expires", expires},
                                 {"artifacts", boost::json::object{{"mac-source", artifact}}}};
    return write_json(document, true);
}

}  // namespace vvd::test
