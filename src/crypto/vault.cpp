/*
 * Derives a key from a password and uses it to seal secrets into Base64 text and open them again.
 * The nonce travels at the front of each blob, and sealing and opening must pass the same
 * associated data.
 */
#include "crypto/vault.h"

#include "crypto/base64.h"
#include "crypto/primitives.h"

namespace vvd::crypto {

Bytes vault_key(std::string_view password, std::string_view salt) {
    Bytes salt_bytes = decode(salt);
    return pbkdf2_hmac_sha256(byte_view(password), salt_bytes, VAULT_ITERATIONS, AES_KEY_SIZE);
}

std::string seal_secret(std::string_view secret, ByteView key) {
    return detail::seal_secret_with_nonce(secret, key, random_bytes(GCM_NONCE_SIZE));
}

std::string open_secret(std::string_view blob, ByteView key) {
    Bytes data = decode(blob);
    // first and subspan below need at least 12 bytes. A remainder too short for a tag is refused
    // by aes256gcm_open.
    if (data.size() < GCM_NONCE_SIZE) throw AuthenticationFailed();
    ByteView view(data);
    Bytes plain = aes256gcm_open(key, view.first(GCM_NONCE_SIZE), view.subspan(GCM_NONCE_SIZE),
                                 byte_view(VAULT_TAG));
    return std::string(plain.begin(), plain.end());
}

namespace detail {

// A 5-byte secret gives 12 + 5 + 16 = 33 bytes, or 44 Base64 characters.
std::string seal_secret_with_nonce(std::string_view secret, ByteView key, ByteView nonce) {
    Bytes out(nonce.begin(), nonce.end());
    Bytes sealed = aes256gcm_seal(key, nonce, byte_view(secret), byte_view(VAULT_TAG));
    out.insert(out.end(), sealed.begin(), sealed.end());
    return encode(out);
}

}  // namespace detail
}  // namespace vvd::crypto
