/*
 * Fills an OpenSSL store with the roots fit for a TLS server and attaches a ChainChecks for the
 * rules that a list of certificates cannot express. trust_for_tls_server picks the roots once,
 * when called; check_chain runs during verification and reads the distrusted set and the cut-off
 * times from the store's extra data. Both sides match certificates by SHA-256 digest. The store
 * owns the checks and releases them through free_checks.
 */
#include "platform/trust/system_trust.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "core/error.h"

namespace vvd {
namespace {

using Digest = std::string;

// What the verification callback needs beyond the store's certificates.
struct ChainChecks {
    std::set<Digest> distrusted;
    // Roots whose leaves must have been issued by then.
    std::map<Digest, std::time_t> issued_before;
};

void free_checks(void*, void* checks, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<ChainChecks*>(checks);
}

int checks_index() {
    // Registered once per process; storing and looking up the checks must use the same index.
    static const int index =
        X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_checks);
    return index;
}

Digest digest_of(X509* certificate) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), md, &length) != 1) return {};
    return Digest(reinterpret_cast<const char*>(md), length);
}

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Certificate parse(const std::string& der) {
    // d2i_X509 moves the pointer it is given, so it gets a local one. The result is null when the
    // bytes do not parse.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(der.data());
    return Certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())), &X509_free);
}

bool allows_server(const std::vector<std::string>& usages) {
    return std::find(usages.begin(), usages.end(), SERVER_AUTH_USAGE) != usages.end();
}

// Whether a withdrawal covers a TLS server's chain; a disable also needs its time reached.
bool withdraws_server(const Withdrawal& withdrawal) {
    // An empty list means every usage here, while in SystemRoot::usages an empty list allows none.
    return withdrawal.usages.empty() || allows_server(withdrawal.usages);
}

int refuse(X509_STORE_CTX* context) {
    X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_REJECTED);
    return 0;
}

int check_chain(int ok, X509_STORE_CTX* context) {
    // A failure OpenSSL has found stands: this callback can add refusals but not lift one.
    if (!ok) return ok;
    auto* checks = static_cast<const ChainChecks*>(
        X509_STORE_get_ex_data(X509_STORE_CTX_get0_store(context), checks_index()));
    if (checks == nullptr) return ok;
    if (checks->distrusted.contains(digest_of(X509_STORE_CTX_get_current_cert(context))))
        return refuse(context);
    // The leaf comes last, once the whole chain is known.
    if (X509_STORE_CTX_get_error_depth(context) != 0) return ok;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    int length = sk_X509_num(chain);
    if (length == 0) return ok;
    // The chain runs from the leaf at 0 to the root at the end, and the cut-offs are filed under
    // the root's digest.
    auto cut_off = checks->issued_before.find(digest_of(sk_X509_value(chain, length - 1)));
    if (cut_off == checks->issued_before.end()) return ok;
    std::time_t when = cut_off->second;
    // Issued after the cut-off: its start of validity lies later.
    if (X509_cmp_time(X509_get0_notBefore(sk_X509_value(chain, 0)), &when) > 0)
        return refuse(context);
    return ok;
}

}  // namespace

void trust_for_tls_server(X509_STORE* store, const SystemTrust& trust, std::time_t now) {
    // A later call for the same store adds to the checks it already has.
    auto* checks = static_cast<ChainChecks*>(X509_STORE_get_ex_data(store, checks_index()));
    if (checks == nullptr) {
        auto made = std::make_unique<ChainChecks>();
        if (X509_STORE_set_ex_data(store, checks_index(), made.get()) != 1)
            throw Error("Cannot use the system's trusted certificates");
        // Ownership passes only once the store has taken the pointer; until then a throw still
        // frees the checks.
        checks = made.release();
    }
    // Comes before the roots, whose loop skips those found in this set.
    for (const std::string& der : trust.distrusted) {
        if (Certificate certificate = parse(der))
            checks->distrusted.insert(digest_of(certificate.get()));
    }
    for (const SystemRoot& root : trust.roots) {
        Certificate certificate = parse(root.der);
        if (!certificate) continue;
        Digest digest = digest_of(certificate.get());
        if (checks->distrusted.contains(digest)) continue;
        if (root.usages && !allows_server(*root.usages)) continue;
        // With `from` at 2000 the root is left out when `now` is 2000 and kept when it is 1999.
        if (root.disabled && withdraws_server(*root.disabled) && now >= root.disabled->from)
            continue;
        // The root is still added: whether the cut-off matters depends on the leaf, which only
        // check_chain sees.
        if (root.issued_before && withdraws_server(*root.issued_before))
            checks->issued_before[digest] = root.issued_before->from;
        // A duplicate is no failure; the store keeps its own reference.
        X509_STORE_add_cert(store, certificate.get());
    }
    X509_STORE_set_verify_cb(store, &check_chain);
}

}  // namespace vvd
