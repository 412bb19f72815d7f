#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/trust/system_roots.h"
#include "platform/trust/test_certificates.h"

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

// Why `certificate` does not verify against `store` alone; empty when it does. Validity dates
// are not checked, so the answer does not depend on today's date.
std::string verify_failure(X509_STORE* store, X509* certificate) {
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                            &X509_STORE_CTX_free);
    if (!context || X509_STORE_CTX_init(context.get(), store, certificate, nullptr) != 1) {
        return "no verification context";
    }
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_NO_CHECK_TIME);
    if (X509_verify_cert(context.get()) == 1) return "";
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    return std::string(subject) + ": " +
           X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
}

bool holds(X509_STORE* store, X509* certificate) {
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> all(
        X509_STORE_get1_all_certs(store),
        [](STACK_OF(X509) * list) { sk_X509_pop_free(list, X509_free); });
    for (int i = 0; all && i < sk_X509_num(all.get()); ++i) {
        if (X509_cmp(sk_X509_value(all.get(), i), certificate) == 0) return true;
    }
    return false;
}

// OpenSSL reads no Windows store by itself: every root the system trusts must arrive in
// OpenSSL's store, and nothing verifies before.
TEST(SystemRootsOnWindows, EveryRootOfTheSystemStoreIsTrusted) {
    std::vector<Certificate> roots = self_signed_roots();
    if (roots.empty()) GTEST_SKIP() << "this system's ROOT store is empty";

    Store store(X509_STORE_new(), &X509_STORE_free);
    ASSERT_TRUE(store);
    EXPECT_NE(verify_failure(store.get(), roots.front().get()), "");
    add_system_roots(store.get());
    // Twice: a second copy of a root is no failure.
    add_system_roots(store.get());
    for (const Certificate& root : roots) {
        EXPECT_TRUE(holds(store.get(), root.get()));
        // A root re-issued under its old name and key may verify through its twin instead, which
        // OpenSSL then calls a self-signed leaf; the rest must verify on their own.
        std::size_t twins = 0;
        for (const Certificate& other : roots) {
            if (X509_NAME_cmp(X509_get_subject_name(other.get()),
                              X509_get_subject_name(root.get())) == 0) {
                ++twins;
            }
        }
        if (twins == 1) EXPECT_EQ(verify_failure(store.get(), root.get()), "");
    }
}

// A certificate put into one of the machine's stores for the length of a case, with the usages
// the system then allows it, as an administrator or the root program restricts a root.
class InSystemStore {
  public:
    InSystemStore(const wchar_t* store_name, const test::MadeCertificate& certificate,
                  const char* allowed_usage = nullptr)
        : store_(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                               store_name)) {
        EXPECT_NE(store_, nullptr);
        std::string der = certificate.der();
        EXPECT_TRUE(CertAddEncodedCertificateToStore(
            store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
            static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added_));
        if (allowed_usage != nullptr && added_ != nullptr) {
            LPSTR usages[] = {const_cast<LPSTR>(allowed_usage)};
            CERT_ENHKEY_USAGE usage{1, usages};
            EXPECT_TRUE(CertSetEnhancedKeyUsage(added_, &usage));
        }
        // Wine keeps a system store's changes until it is committed or closed.
        EXPECT_TRUE(CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr));
    }
    ~InSystemStore() {
        if (added_ != nullptr) CertDeleteCertificateFromStore(added_);
        if (store_ != nullptr) CertCloseStore(store_, 0);
    }
    InSystemStore(const InSystemStore&) = delete;
    InSystemStore& operator=(const InSystemStore&) = delete;

  private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
};

// Windows trusts a root for a TLS server only when neither its own usages nor those the system
// gives it exclude servers, and never a certificate of its "Disallowed" store: the program's
// connections must not trust more than that, and the shipped bundle still counts beside it.
TEST(SystemRootsOnWindows, OnlyWhatWindowsTrustsForAServerVerifiesIt) {
    struct Case {
        const char* name;
        const char* allowed_usage;  // the store's restriction of the root
        bool root_distrusted;
        bool intermediate_distrusted;
        bool shipped;  // the root also comes with the program's bundle
        bool accepted;
    };
    const Case cases[] = {
        {"a root", nullptr, false, false, false, true},
        {"a root restricted to e-mail", szOID_PKIX_KP_EMAIL_PROTECTION, false, false, false, false},
        {"a root restricted to servers", szOID_PKIX_KP_SERVER_AUTH, false, false, false, true},
        {"a distrusted root", nullptr, true, false, false, false},
        {"a distrusted intermediate", nullptr, false, true, false, false},
        {"a root restricted to e-mail that the program ships", szOID_PKIX_KP_EMAIL_PROTECTION,
         false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::MadeCertificate root = test::make_certificate({std::string("Test root: ") + c.name});
        test::MadeCertificate intermediate = test::make_certificate({"Test intermediate", &root});
        test::MadeCertificate leaf = test::make_leaf("Test leaf", intermediate);
        InSystemStore trusted(L"Root", root, c.allowed_usage);
        std::unique_ptr<InSystemStore> distrusted;
        if (c.root_distrusted) distrusted = std::make_unique<InSystemStore>(L"Disallowed", root);
        if (c.intermediate_distrusted)
            distrusted = std::make_unique<InSystemStore>(L"Disallowed", intermediate);

        Store store(X509_STORE_new(), &X509_STORE_free);
        ASSERT_TRUE(store);
        add_system_roots(store.get());
        if (c.shipped) X509_STORE_add_cert(store.get(), root.cert.get());
        std::string refusal = test::server_refusal(store.get(), leaf, {&intermediate});
        EXPECT_EQ(refusal.empty(), c.accepted) << refusal;
    }
}

}  // namespace
}  // namespace vvd
