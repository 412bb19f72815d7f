#pragma once

#include <memory>

#include <openssl/types.h>

#include "crypto/bytes.h"

namespace vvd::crypto {

// One P-256 (secp256r1) key pair. Handshake keys are made fresh for every handshake and never leave
// memory. Move-only; usable from any one thread at a time.
class P256Key {
  public:
    static P256Key generate();
    // From a 32-byte big-endian private scalar; reproduces known answers.
    static P256Key from_private_scalar(ByteView scalar);

    // X9.62 uncompressed point: 0x04, X, Y (65 bytes).
    Bytes public_point() const;

    // ECDH with a peer point in any X9.62 encoding, compressed (33 bytes) or uncompressed (65):
    // the x-coordinate of the shared point, 32 bytes. A malformed point, one off the curve or the
    // point at infinity is refused with OpenSSL's own text.
    Bytes agree(ByteView peer_point) const;

  private:
    struct Free {
        void operator()(EVP_PKEY* key) const;
    };
    explicit P256Key(EVP_PKEY* key) : key_(key) {}

    std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace vvd::crypto
