/*
 * Wraps OpenSSL's EVP interface in single calls for hashing, MACs, key derivation, AES-256-GCM,
 * random bytes and Ed25519 checks. The algorithm handles come from detail and are shared, while
 * contexts belong to one call and are released by their owning pointers even when a step throws.
 * Sha256 is the exception: it keeps its context from construction to finish. Both key derivations
 * build a parameter list and pass it to derive.
 */
#include "crypto/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>

#include "crypto/openssl_util.h"

namespace vvd::crypto {

using detail::raise_openssl_error;

namespace {

// Some EVP calls read an empty buffer given as a null pointer as "not given"; point empty input
// somewhere harmless instead.
const unsigned char* ptr(ByteView data) {
    // Static because a parameter list can hold this address after ptr has returned.
    static const unsigned char EMPTY = 0;
    return data.empty() ? &EMPTY : data.data();
}

// EVP update lengths are int. A 3 GiB buffer (3221225472 bytes) exceeds INT_MAX, 2147483647, and
// is refused here instead of turning negative in the cast.
int int_size(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw Error("Data too large");
    return static_cast<int>(size);
}

// The parameter stores a pointer, not a copy, so data must outlive every use of the list.
OSSL_PARAM octets(const char* name, ByteView data) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(ptr(data)),
                                             data.size());
}

OSSL_PARAM sha256_param() {
    // A size of 0 makes OpenSSL measure the string itself.
    return OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
}

// The parameters are applied by EVP_KDF_derive itself, so no separate set call is needed. The
// requested size is also the output length given to the KDF.
Bytes derive(EVP_KDF* kdf, const OSSL_PARAM* params, std::size_t size) {
    detail::KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) raise_openssl_error("Key derivation failed");
    Bytes out(size);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
        raise_openssl_error("Key derivation failed");
    return out;
}

// The EVP init calls take key and nonce as bare pointers without lengths, so a shorter view would
// be read past its end. Both seal and open call this first.
void check_gcm_sizes(ByteView key, ByteView nonce) {
    if (key.size() != AES_KEY_SIZE || nonce.size() != GCM_NONCE_SIZE)
        throw Error("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
}

}  // namespace

Bytes sha256(ByteView data) {
    Bytes out(SHA256_SIZE);
    if (EVP_Digest(ptr(data), data.size(), out.data(), nullptr, detail::sha256_md(), nullptr) != 1)
        raise_openssl_error("SHA-256 failed");
    return out;
}

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const {
    EVP_MD_CTX_free(ctx);
}

// If this throws, ctx_ is already constructed and still frees its context.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), detail::sha256_md(), nullptr) != 1)
        raise_openssl_error("SHA-256 failed");
}

void Sha256::update(ByteView data) {
    if (EVP_DigestUpdate(ctx_.get(), ptr(data), data.size()) != 1)
        raise_openssl_error("SHA-256 failed");
}

// Finalising ends the context, so update must not follow. The length output is null because a
// SHA-256 digest has a fixed size.
Bytes Sha256::finish() {
    Bytes out(SHA256_SIZE);
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), nullptr) != 1)
        raise_openssl_error("SHA-256 failed");
    return out;
}

Bytes hmac_sha256(ByteView key, ByteView data) {
    detail::MacCtxPtr ctx(EVP_MAC_CTX_new(detail::hmac_mac()));
    // OpenSSL uses the same parameter name, "digest", for MACs and KDFs, so the KDF helper serves
    // here as well.
    OSSL_PARAM params[] = {sha256_param(), OSSL_PARAM_construct_end()};
    Bytes out(SHA256_SIZE);
    std::size_t length = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), ptr(key), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), ptr(data), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1)
        raise_openssl_error("HMAC-SHA256 failed");
    return out;
}

Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t size) {
    // Room for digest, key, salt, info and the end marker. With salt and info both empty the
    // marker lands in the third slot; another parameter would need a larger array.
    OSSL_PARAM params[5];
    OSSL_PARAM* p = params;
    *p++ = sha256_param();
    *p++ = octets(OSSL_KDF_PARAM_KEY, ikm);
    // An absent salt is HashLen zero bytes, which HMAC treats exactly like an empty key.
    if (!salt.empty()) *p++ = octets(OSSL_KDF_PARAM_SALT, salt);
    if (!info.empty()) *p++ = octets(OSSL_KDF_PARAM_INFO, info);
    *p = OSSL_PARAM_construct_end();
    return derive(detail::hkdf_kdf(), params, size);
}

Bytes pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                         std::size_t size) {
    // The salts the service hands out are its own choice; the SP 800-132 minimums do not apply.
    int pkcs5 = 1;
    // The list holds the addresses of iter and pkcs5, so both must live until derive returns.
    unsigned int iter = iterations;
    OSSL_PARAM params[] = {
        sha256_param(),
        octets(OSSL_KDF_PARAM_PASSWORD, password),
        octets(OSSL_KDF_PARAM_SALT, salt),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end(),
    };
    return derive(detail::pbkdf2_kdf(), params, size);
}

void aes256gcm_seal(ByteView key, ByteView nonce, std::initializer_list<ByteView> plaintext,
                    ByteView aad, std::span<std::uint8_t> out) {
    check_gcm_sizes(key, nonce);
    std::size_t total = 0;
    for (ByteView part : plaintext) total += part.size();
    // The size must match exactly, since the writes below go through a bare pointer. Parts of 5
    // and 20 bytes need 5 + 20 + 16 = 41.
    if (out.size() != total + GCM_TAG_SIZE) throw Error("AES-256-GCM output size mismatch");

    detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    // A null output marks the input as associated data, which has to go in before any plaintext.
    if (!ctx ||
        EVP_EncryptInit_ex2(ctx.get(), detail::aes_256_gcm(), key.data(), nonce.data(), nullptr) !=
            1 ||
        (!aad.empty() &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), int_size(aad.size())) != 1))
        raise_openssl_error("AES-256-GCM failed");
    std::uint8_t* at = out.data();
    // GCM writes as many bytes as it reads, so sealing in pieces equals sealing their
    // concatenation. With parts of 5 and 20 bytes, at moves to offset 5, then 25, where the tag
    // goes.
    for (ByteView part : plaintext) {
        if (part.empty()) continue;
        if (EVP_EncryptUpdate(ctx.get(), at, &length, part.data(), int_size(part.size())) != 1)
            raise_openssl_error("AES-256-GCM failed");
        at += length;
    }
    // This adds no bytes in GCM but completes the tag, so it must come before the tag is fetched.
    if (EVP_EncryptFinal_ex(ctx.get(), at, &length) != 1) raise_openssl_error("AES-256-GCM failed");
    at += length;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, GCM_TAG_SIZE, at) != 1)
        raise_openssl_error("AES-256-GCM failed");
}

Bytes aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    Bytes out(plaintext.size() + GCM_TAG_SIZE);
    aes256gcm_seal(key, nonce, {plaintext}, aad, out);
    return out;
}

Bytes aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
    check_gcm_sizes(key, nonce);
    // Also keeps the subtraction below from wrapping around. Exactly 16 bytes is valid input: an
    // empty plaintext with its tag.
    if (sealed.size() < GCM_TAG_SIZE) throw AuthenticationFailed();
    ByteView ciphertext = sealed.first(sealed.size() - GCM_TAG_SIZE);
    ByteView tag = sealed.last(GCM_TAG_SIZE);

    detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    Bytes out(ciphertext.size());
    int length = 0;
    if (!ctx ||
        EVP_DecryptInit_ex2(ctx.get(), detail::aes_256_gcm(), key.data(), nonce.data(), nullptr) !=
            1 ||
        (!aad.empty() &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), int_size(aad.size())) != 1) ||
        (!ciphertext.empty() && EVP_DecryptUpdate(ctx.get(), out.data(), &length, ciphertext.data(),
                                                  int_size(ciphertext.size())) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, GCM_TAG_SIZE,
                            const_cast<std::uint8_t*>(tag.data())) != 1)
        raise_openssl_error("AES-256-GCM failed");
    // GCM releases every byte in the update; the final step only checks the tag.
    std::uint8_t none[GCM_TAG_SIZE];
    // Until this succeeds, out holds unverified plaintext, so a mismatch wipes it before throwing.
    // The queue is cleared because a refused tag is reported by its own exception type.
    if (EVP_DecryptFinal_ex(ctx.get(), none, &length) != 1) {
        ERR_clear_error();
        OPENSSL_cleanse(out.data(), out.size());
        throw AuthenticationFailed();
    }
    return out;
}

Bytes random_bytes(std::size_t size) {
    Bytes out(size);
    // Size zero gives an empty result without asking the generator.
    if (size > 0 && RAND_bytes(out.data(), int_size(size)) != 1)
        raise_openssl_error("No secure random bytes available");
    return out;
}

bool equal_constant_time(ByteView a, ByteView b) {
    // Unequal lengths return false at once; CRYPTO_memcmp needs equal sizes. Two empty views
    // compare equal.
    return a.size() == b.size() && CRYPTO_memcmp(ptr(a), ptr(b), a.size()) == 0;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
    detail::PkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, ptr(public_key),
                                                       public_key.size()));
    if (!key) raise_openssl_error("Invalid Ed25519 public key");
    detail::MdCtxPtr ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing, which is also why the whole message
    // is needed in one call.
    if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                        nullptr) != 1)
        raise_openssl_error("Ed25519 verification failed");
    int verdict =
        EVP_DigestVerify(ctx.get(), ptr(signature), signature.size(), ptr(message), message.size());
    // A refused signature is an answer, not a fault: leave nothing behind in the error queue.
    ERR_clear_error();
    // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
    // errors; everything but 1 counts as refused.
    return verdict == 1;
}

}  // namespace vvd::crypto
