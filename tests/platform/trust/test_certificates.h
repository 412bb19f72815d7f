#pragma once

// Certificates a test makes for itself: roots, intermediates and a server leaf for "localhost",
// and OpenSSL's verdict on a leaf for a TLS server. Header-only, so the Windows checks' own
// build can take it too.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace vvd::test {

struct MadeCertificate {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;

    std::string der() const {
        unsigned char* bytes = nullptr;
        int length = i2d_X509(cert.get(), &bytes);
        std::string encoded(reinterpret_cast<const char*>(bytes), length > 0 ? length : 0);
        OPENSSL_free(bytes);
        return encoded;
    }
};

struct CertificateSpec {
    std::string name;
    const MadeCertificate* issuer = nullptr;  // none: self-signed
    bool ca = true;
    // The certificate's own extended key usage extension ("serverAuth", "emailProtection"), if any.
    const char* usage = nullptr;
    long valid_from = -3600;  // seconds from now
};

inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

inline MadeCertificate make_certificate(const CertificateSpec& spec) {
    static long serial = 1;
    MadeCertificate made;
    made.key.reset(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    made.cert.reset(X509_new(), &X509_free);
    X509* cert = made.cert.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.valid_from);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, made.key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.name.c_str()), -1, -1,
                               0);
    X509* issuer = spec.issuer ? spec.issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer));
    add_extension(cert, issuer, NID_subject_key_identifier, "hash");
    add_extension(cert, issuer, NID_authority_key_identifier, "keyid:always");
    if (spec.ca) {
        add_extension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, issuer, NID_subject_alt_name, "DNS:localhost");
    }
    if (spec.usage) add_extension(cert, issuer, NID_ext_key_usage, spec.usage);
    EVP_PKEY* signer = spec.issuer ? spec.issuer->key.get() : made.key.get();
    EXPECT_GT(X509_sign(cert, signer, EVP_sha256()), 0);
    return made;
}

// A server leaf for "localhost" issued by `issuer`.
inline MadeCertificate make_leaf(const std::string& name, const MadeCertificate& issuer,
                                 long valid_from = -3600) {
    return make_certificate({name, &issuer, false, "serverAuth", valid_from});
}

// Why OpenSSL refuses `leaf` as a TLS server's certificate for "localhost" with `store`; empty
// when it accepts it.
inline std::string server_refusal(X509_STORE* store, const MadeCertificate& leaf,
                                  const std::vector<const MadeCertificate*>& intermediates = {}) {
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
        sk_X509_new_null(), [](STACK_OF(X509) * list) { sk_X509_free(list); });
    for (const MadeCertificate* intermediate : intermediates)
        sk_X509_push(chain.get(), intermediate->cert.get());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                            &X509_STORE_CTX_free);
    if (!context || X509_STORE_CTX_init(context.get(), store, leaf.cert.get(), chain.get()) != 1)
        return "no verification context";
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(context.get()), "localhost", 0);
    if (X509_verify_cert(context.get()) == 1) return "";
    return X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
}

}  // namespace vvd::test
