/*
 * Holds a P-256 key pair as an OpenSSL EVP_PKEY and uses it for ECDH. A pair is either generated
 * at random or rebuilt from a given scalar; the scalar and a peer's point both become keys through
 * from_params. Points enter and leave as X9.62 octets, and OpenSSL failures surface as vvd::Error.
 */
#include "crypto/p256_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "core/error.h"
#include "crypto/openssl_util.h"

namespace vvd::crypto {

using detail::raise_openssl_error;

namespace {

constexpr char GROUP[] = "prime256v1";
constexpr std::size_t SCALAR_SIZE = 32;
// One prefix byte plus two 32-byte coordinates: 1 + 32 + 32 = 65.
constexpr std::size_t UNCOMPRESSED_SIZE = 65;

using BnPtr = std::unique_ptr<BIGNUM, detail::Deleter<BN_clear_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, detail::Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, detail::Deleter<OSSL_PARAM_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, detail::Deleter<EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, detail::Deleter<EC_POINT_free>>;

// Imports a key from a parameter list; selection tells OpenSSL whether to expect a full pair or
// just the public half. The caller owns the returned key and must wrap it at once.
EVP_PKEY* from_params(const OSSL_PARAM* params, int selection, const char* fallback) {
    detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, selection, const_cast<OSSL_PARAM*>(params)) != 1)
        raise_openssl_error(fallback);
    return key;
}

}  // namespace

// Defined here so that the header needs only OpenSSL's forward declarations.
void P256Key::Free::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

P256Key P256Key::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (key == nullptr) raise_openssl_error("P-256 key generation failed");
    return P256Key(key);
}

P256Key P256Key::from_private_scalar(ByteView scalar) {
    // A scalar with its leading zero bytes stripped, say 31 bytes long, is refused rather than
    // padded.
    if (scalar.size() != SCALAR_SIZE) throw Error("A P-256 private key has 32 bytes");
    BnPtr priv(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    // The key import does not derive the public point from the scalar; compute it here.
    GroupPtr group(EC_GROUP_new_by_curve_name_ex(nullptr, nullptr, NID_X9_62_prime256v1));
    PointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
    std::uint8_t pub[UNCOMPRESSED_SIZE];
    // The scalar sits in the generator's slot, so this computes scalar * G. A zero scalar gives
    // the point at infinity, which encodes to 1 byte instead of 65 and so fails the size
    // comparison.
    if (!priv || !point ||
        EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub,
                           nullptr) != sizeof pub)
        raise_openssl_error("Invalid P-256 private key");

    // The builder keeps pointers to priv and pub rather than copies, so both must stay alive until
    // OSSL_PARAM_BLD_to_param has run.
    ParamBldPtr build(OSSL_PARAM_BLD_new());
    if (!build ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, GROUP, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub) !=
            1)
        raise_openssl_error("Invalid P-256 private key");
    ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    if (!params) raise_openssl_error("Invalid P-256 private key");
    return P256Key(from_params(params.get(), EVP_PKEY_KEYPAIR, "Invalid P-256 private key"));
}

Bytes P256Key::public_point() const {
    Bytes out(UNCOMPRESSED_SIZE);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(),
                                        &length) != 1)
        raise_openssl_error("No P-256 public key");
    // Callers rely on the uncompressed form, so a key that reports its point in another encoding
    // is refused.
    if (length != UNCOMPRESSED_SIZE || out[0] != 0x04) throw Error("No P-256 public key");
    return out;
}

Bytes P256Key::agree(ByteView peer_point) const {
    // The casts only satisfy OpenSSL's non-const signatures; the import reads these buffers.
    // Naming the group here fixes the curve, so the peer supplies nothing but the point.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(GROUP), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<std::uint8_t*>(peer_point.data()),
                                          peer_point.size()),
        OSSL_PARAM_construct_end(),
    };
    detail::PkeyPtr peer(from_params(params, EVP_PKEY_PUBLIC_KEY, "Invalid P-256 public key"));

    detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    // The first derive call, with a null buffer, reports the room needed; the second writes the
    // secret and sets length to the bytes written, hence the resize after it.
    std::size_t length = 0;
    // Setting the peer also runs the full public-key check (on the curve, not at infinity).
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
        raise_openssl_error("P-256 key agreement failed");
    Bytes shared(length);
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1)
        raise_openssl_error("P-256 key agreement failed");
    shared.resize(length);
    return shared;
}

}  // namespace vvd::crypto
