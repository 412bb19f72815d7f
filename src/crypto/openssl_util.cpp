/*
 * Turns OpenSSL failures into vvd::Error and hands out algorithm objects that are fetched on first
 * use and then kept. Each getter stores its handle in a function-local static, so concurrent first
 * calls wait for a single fetch. Callers borrow these pointers and must not free them.
 */
#include "crypto/openssl_util.h"

#include <openssl/err.h>
#include <openssl/kdf.h>

#include <string>

#include "core/error.h"

namespace vvd::crypto::detail {

void raise_openssl_error(const char* fallback) {
    unsigned long code = ERR_get_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    std::string text = reason != nullptr ? reason : fallback;
    // Drops the remaining entries, so that a later failure on this thread is not reported with a
    // stale reason.
    ERR_clear_error();
    throw Error(text);
}

// The fetched algorithms live as long as the process.

const EVP_CIPHER* aes_256_gcm() {
    // A failed fetch is stored as null too, so later calls throw again without another attempt.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == nullptr) raise_openssl_error("AES-256-GCM unavailable");
    return cipher;
}

const EVP_MD* sha256_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) raise_openssl_error("SHA-256 unavailable");
    return md;
}

EVP_MAC* hmac_mac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) raise_openssl_error("HMAC unavailable");
    return mac;
}

EVP_KDF* hkdf_kdf() {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) raise_openssl_error("HKDF unavailable");
    return kdf;
}

EVP_KDF* pbkdf2_kdf() {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    if (kdf == nullptr) raise_openssl_error("PBKDF2 unavailable");
    return kdf;
}

}  // namespace vvd::crypto::detail
