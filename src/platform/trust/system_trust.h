#pragma once

#include <openssl/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace vvd {

// The key usage a TLS server's chain must be fit for.
inline constexpr const char* SERVER_AUTH_USAGE = "1.3.6.1.5.5.7.3.1";

// Trust the system withdraws from a root from a time on, for the key usages listed (object
// identifiers; none listed: every usage).
struct Withdrawal {
    std::time_t from = 0;
    std::vector<std::string> usages;
};

// One of the system's root certificates and what the system says of its use.
struct SystemRoot {
    std::string der;
    // The usages it may vouch for, its own extension and the system's restriction together;
    // none: every usage.
    std::optional<std::vector<std::string>> usages;
    // From then on nothing chains to it any more.
    std::optional<Withdrawal> disabled;
    // Certificates issued after then no longer chain to it; those issued before still do.
    std::optional<Withdrawal> issued_before;
};

// The system's trust as read from its certificate stores.
struct SystemTrust {
    std::vector<SystemRoot> roots;
    // Certificates the system distrusts outright, roots or not, by their DER.
    std::vector<std::string> distrusted;
};

// Makes `store` trust for a TLS server what the system itself would at `now`: the roots fit for
// server authentication, none that is disabled or distrusted, and a verification callback on the
// store that refuses a chain holding a distrusted certificate, or a leaf issued after its root's
// cut-off. Other certificates of the store (the shipped bundle) keep their trust, but not a
// distrusted certificate in their chains. A root that does not parse is left out.
void trust_for_tls_server(X509_STORE* store, const SystemTrust& trust, std::time_t now);

}  // namespace vvd
