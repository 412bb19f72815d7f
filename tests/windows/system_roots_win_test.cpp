#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <vector>

#include "platform/trust/system_roots.h"

namespace vvd {
namespace {

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// The self-signed roots of the system's "ROOT" store, read here independently.
std::vector<Certificate> self_signed_roots() {
    std::vector<Certificate> roots;
    HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    if (system == nullptr) return roots;
    PCCERT_CONTEXT entry = nullptr;
    while ((entry = CertEnumCertificatesInStore(system, entry)) != nullptr) {
        const unsigned char* der = entry->pbCertEncoded;
        Certificate certificate(d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded)),
                                &X509_free);
        if (certificate && X509_check_issued(certificate.get(), certificate.get()) == X509_V_OK) {
            roots.push_back(std::move(certificate));
        }
    }
    CertCloseStore(system, 0);
    return roots;
}

// Whether `certificate` verifies against `store` alone. Validity dates are not checked, so the
// answer does not depend on today's date.
bool verifies(X509_STORE* store, X509* certificate) {
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                            &X509_STORE_CTX_free);
    if (!context || X509_STORE_CTX_init(context.get(), store, certificate, nullptr) != 1) {
        return false;
    }
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_NO_CHECK_TIME);
    return X509_verify_cert(context.get()) == 1;
}

// OpenSSL reads no Windows store by itself: every root the system trusts must arrive in
// OpenSSL's store, and nothing verifies before.
TEST(SystemRootsOnWindows, EveryRootOfTheSystemStoreIsTrusted) {
    std::vector<Certificate> roots = self_signed_roots();
    if (roots.empty()) GTEST_SKIP() << "this system's ROOT store is empty";

    Store store(X509_STORE_new(), &X509_STORE_free);
    ASSERT_TRUE(store);
    EXPECT_FALSE(verifies(store.get(), roots.front().get()));
    add_system_roots(store.get());
    // Twice, as every new TLS context does: duplicates are no failure.
    add_system_roots(store.get());
    std::size_t unverified = 0;
    for (const Certificate& root : roots) {
        if (!verifies(store.get(), root.get())) ++unverified;
    }
    EXPECT_EQ(unverified, 0u) << "of " << roots.size();
}

}  // namespace
}  // namespace vvd
