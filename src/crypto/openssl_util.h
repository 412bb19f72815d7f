#pragma once

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

// Internal to the crypto module: owning handles and the one place that reads OpenSSL's error queue.
namespace vvd::crypto::detail {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;

// Throws vvd::Error with the reason text of the first queued OpenSSL error (the most specific one,
// raised where the fault was found), or `fallback` when the queue is empty, and clears the queue.
[[noreturn]] void raise_openssl_error(const char* fallback);

// Algorithms fetched once: implicit fetching on every call costs a lock and a lookup.
const EVP_CIPHER* aes_256_gcm();
const EVP_MD* sha256_md();
EVP_MAC* hmac_mac();
EVP_KDF* hkdf_kdf();
EVP_KDF* pbkdf2_kdf();

}  // namespace vvd::crypto::detail
