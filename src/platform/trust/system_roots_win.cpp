/*
 * Copies the Windows "ROOT" and "Disallowed" stores into a SystemTrust and hands it to
 * trust_for_tls_server, which decides what the OpenSSL store accepts. For a root the helpers
 * gather its DER bytes, its allowed usages and two withdrawals that start at a given time; for a
 * distrusted certificate the DER is enough. The OpenSSL store is touched only after both system
 * stores have been opened, so a failure to open either leaves it unchanged.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <ctime>
#include <memory>
#include <vector>

#include "core/error.h"
#include "platform/trust/system_roots.h"
#include "platform/trust/system_trust.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {
namespace {

struct CloseStore {
    void operator()(void* store) const { ::CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, CloseStore>;

Store open_system_store(const wchar_t* name) {
    return Store(::CertOpenSystemStoreW(0, name));
}

std::string der_of(PCCERT_CONTEXT entry) {
    return std::string(reinterpret_cast<const char*>(entry->pbCertEncoded), entry->cbCertEncoded);
}

// Copies the strings, because the structure's pointers lead into a buffer that the callers drop on
// return.
std::vector<std::string> usage_list(const CERT_ENHKEY_USAGE& usage) {
    return std::vector<std::string>(usage.rgpszUsageIdentifier,
                                    usage.rgpszUsageIdentifier + usage.cUsageIdentifier);
}

// The usages the certificate's extension and the store's property leave it together; none when
// they allow every usage.
std::optional<std::vector<std::string>> usages_of(PCCERT_CONTEXT entry) {
    DWORD size = 0;
    // This call asks only for the size. A failure gives an empty list, which allows no usage, so
    // the root is later left out instead of being trusted for everything.
    if (!::CertGetEnhancedKeyUsage(entry, 0, nullptr, &size)) return std::vector<std::string>{};
    std::vector<unsigned char> buffer(size);
    auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
    ::SetLastError(0);
    if (!::CertGetEnhancedKeyUsage(entry, 0, usage, &size)) return std::vector<std::string>{};
    // No usages listed has two meanings: with CRYPT_E_NOT_FOUND every usage is allowed, otherwise
    // none is. The last error is cleared before the call so that an older code cannot pass for
    // this one.
    if (usage->cUsageIdentifier == 0 && ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND))
        return std::nullopt;
    return usage_list(*usage);
}

// Asks for the size, then for the bytes. A property that is absent and one that cannot be read
// both come back as none.
std::optional<std::vector<unsigned char>> property(PCCERT_CONTEXT entry, DWORD id) {
    DWORD size = 0;
    if (!::CertGetCertificateContextProperty(entry, id, nullptr, &size)) return std::nullopt;
    std::vector<unsigned char> value(size);
    if (!::CertGetCertificateContextProperty(entry, id, value.data(), &size)) return std::nullopt;
    value.resize(size);
    return value;
}

// Ticks of 116'444'736'000'000'000 make 11'644'473'600 seconds, which gives 0, the start of 1970.
std::time_t unix_time(const FILETIME& time) {
    ULARGE_INTEGER ticks;
    ticks.LowPart = time.dwLowDateTime;
    ticks.HighPart = time.dwHighDateTime;
    // 100 ns ticks since 1601.
    return static_cast<std::time_t>(ticks.QuadPart / 10'000'000ULL - 11'644'473'600ULL);
}

// A time property and the usages property that narrows it, as the root program sets them.
std::optional<Withdrawal> withdrawal(PCCERT_CONTEXT entry, DWORD time_id, DWORD usages_id) {
    std::optional<std::vector<unsigned char>> time = property(entry, time_id);
    // The size check guards the cast to FILETIME below; without a usable time there is no
    // withdrawal at all.
    if (!time || time->size() != sizeof(FILETIME)) return std::nullopt;
    Withdrawal withdrawn;
    withdrawn.from = unix_time(*reinterpret_cast<const FILETIME*>(time->data()));
    // When the usages are absent or do not decode, the list stays empty, which means every usage:
    // the withdrawal then gets wider, not narrower.
    if (std::optional<std::vector<unsigned char>> encoded = property(entry, usages_id)) {
        DWORD size = 0;
        if (::CryptDecodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, encoded->data(),
                                static_cast<DWORD>(encoded->size()), 0, nullptr, &size)) {
            std::vector<unsigned char> buffer(size);
            if (::CryptDecodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, encoded->data(),
                                    static_cast<DWORD>(encoded->size()), 0, buffer.data(), &size)) {
                withdrawn.usages =
                    usage_list(*reinterpret_cast<const CERT_ENHKEY_USAGE*>(buffer.data()));
            }
        }
    }
    return withdrawn;
}

}  // namespace

void add_system_roots(X509_STORE* store) {
    Store roots = open_system_store(L"ROOT");
    if (!roots) {
        throw Error("Cannot open the system's root certificates: " +
                    system_error_text(::GetLastError()));
    }
    SystemTrust trust;
    PCCERT_CONTEXT entry = nullptr;
    // Each call frees the entry passed in, so whatever is kept must be copied out within the loop
    // body. At the end `entry` is null again, which the second loop needs to start from the first
    // certificate.
    while ((entry = ::CertEnumCertificatesInStore(roots.get(), entry)) != nullptr) {
        SystemRoot root;
        root.der = der_of(entry);
        root.usages = usages_of(entry);
        root.disabled = withdrawal(entry, CERT_DISALLOWED_FILETIME_PROP_ID,
                                   CERT_DISALLOWED_ENHKEY_USAGE_PROP_ID);
        root.issued_before = withdrawal(entry, CERT_NOT_BEFORE_FILETIME_PROP_ID,
                                        CERT_NOT_BEFORE_ENHKEY_USAGE_PROP_ID);
        trust.roots.push_back(std::move(root));
    }
    // Without its distrust list the system would trust nothing it has withdrawn; no trust then.
    Store distrusted = open_system_store(L"Disallowed");
    if (!distrusted) {
        throw Error("Cannot open the system's distrusted certificates: " +
                    system_error_text(::GetLastError()));
    }
    while ((entry = ::CertEnumCertificatesInStore(distrusted.get(), entry)) != nullptr)
        trust.distrusted.push_back(der_of(entry));
    trust_for_tls_server(store, trust, std::time(nullptr));
}

}  // namespace vvd
