/*
 * Points the store at OpenSSL's default certificate locations and throws when OpenSSL reports a
 * failure.
 */
#include <openssl/x509_vfy.h>

#include "core/error.h"
#include "platform/trust/system_roots.h"

namespace vvd {

void add_system_roots(X509_STORE* store) {
    if (X509_STORE_set_default_paths(store) != 1) {
        throw Error("Cannot use the system's trusted certificates");
    }
}

}  // namespace vvd
