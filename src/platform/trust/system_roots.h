#pragma once

#include <openssl/types.h>

namespace vvd {

// Makes `store` trust the operating system's root certificates for a TLS server. Linux and macOS:
// OpenSSL's default locations. Windows, whose certificate store OpenSSL does not read: the roots
// of the system's "ROOT" store as Windows would use them for a TLS server (trust_for_tls_server:
// neither distrusted, nor restricted to other usages, nor disabled, and a leaf issued after a
// root's cut-off refused). Throws with the system's text when the system's stores cannot be read.
void add_system_roots(X509_STORE* store);

}  // namespace vvd
