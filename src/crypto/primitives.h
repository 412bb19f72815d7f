#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "core/error.h"
#include "crypto/bytes.h"

// Thin wrappers over OpenSSL 3 EVP. Every function is safe to call from any thread; library
// failures surface as vvd::Error carrying OpenSSL's own reason text.
namespace vvd::crypto {

inline constexpr std::size_t SHA256_SIZE = 32;
inline constexpr std::size_t AES_KEY_SIZE = 32;
inline constexpr std::size_t GCM_NONCE_SIZE = 12;
inline constexpr std::size_t GCM_TAG_SIZE = 16;

// AES-GCM refused the tag: the data, key, nonce or associated data differ from what was sealed.
// Carries no text of ours, as the cipher itself says nothing more.
class AuthenticationFailed : public Error {
  public:
    AuthenticationFailed() : Error("") {}
};

Bytes sha256(ByteView data);

// Incremental SHA-256 for data that arrives in pieces (file transfers).
class Sha256 {
  public:
    Sha256();

    void update(ByteView data);
    // The digest of everything given so far; the object is then spent.
    Bytes finish();

  private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

Bytes hmac_sha256(ByteView key, ByteView data);

// RFC 5869 extract then expand. Fails for a size above 255 * 32 bytes.
Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t size);

Bytes pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                         std::size_t size);

// AES-256-GCM with a 96-bit nonce and a 128-bit tag. Seals the concatenation of `plaintext` into
// `out`, which must hold exactly its total length + GCM_TAG_SIZE bytes: ciphertext, then tag.
void aes256gcm_seal(ByteView key, ByteView nonce, std::initializer_list<ByteView> plaintext,
                    ByteView aad, std::span<std::uint8_t> out);
// Returns ciphertext followed by the tag.
Bytes aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
// `sealed` is ciphertext followed by the tag. Throws AuthenticationFailed when the tag does not
// verify (or `sealed` is too short to hold one); no plaintext is released then.
Bytes aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

// From the system's secure random source.
Bytes random_bytes(std::size_t size);

// Time depends only on the lengths, never on where the contents differ.
bool equal_constant_time(ByteView a, ByteView b);

// RFC 8032 Ed25519 with a 32-byte raw public key. False for any signature that does not verify;
// throws only when the public key itself cannot be loaded.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace vvd::crypto
