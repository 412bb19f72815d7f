#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/bytes.h"

namespace vvd::crypto {

// Associated data of the vault's seal.
inline constexpr std::string_view VAULT_TAG = "Vivavivodo-vault-v2";
// Fixed by the protocol (the viewer derives the same key); high so that guessing passwords against
// a leaked vault is expensive.
inline constexpr std::uint32_t VAULT_ITERATIONS = 600'000;

// PBKDF2-HMAC-SHA256 of the password under the service's salt (strict Base64): a 32-byte key. The
// salt is checked before any derivation. Slow on purpose: background threads only.
Bytes vault_key(std::string_view password, std::string_view salt);

// Base64 of nonce + AES-256-GCM(secret) under `key`, with a fresh random nonce every time.
std::string seal_secret(std::string_view secret, ByteView key);

// The inverse of seal_secret. Fails with "Invalid Base64" or AuthenticationFailed (another key, or
// changed data).
std::string open_secret(std::string_view blob, ByteView key);

namespace detail {
// seal_secret with a given nonce: reproduces known answers only. Never reuse a nonce under a key.
std::string seal_secret_with_nonce(std::string_view secret, ByteView key, ByteView nonce);
}  // namespace detail

}  // namespace vvd::crypto
