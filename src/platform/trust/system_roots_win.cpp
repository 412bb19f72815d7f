#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/error.h"
#include "platform/trust/system_roots.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {

void add_system_roots(X509_STORE* store) {
    HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
    if (roots == nullptr) {
        throw Error("Cannot open the system's root certificates: " +
                    system_error_text(::GetLastError()));
    }
    PCCERT_CONTEXT entry = nullptr;
    while ((entry = ::CertEnumCertificatesInStore(roots, entry)) != nullptr) {
        const unsigned char* der = entry->pbCertEncoded;
        X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
        if (certificate == nullptr) continue;
        // A duplicate is no failure; the store keeps its own reference.
        X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
    }
    ::CertCloseStore(roots, 0);
}

}  // namespace vvd
