#pragma once

#include <openssl/types.h>

namespace vvd {

// Makes `store` trust the operating system's root certificates. Linux and macOS: OpenSSL's
// default locations. Windows, whose certificate store OpenSSL does not read: a copy of every
// certificate in the system's "ROOT" store as it is now (an entry OpenSSL cannot parse is left
// out). Throws with the system's text when the system's roots cannot be read.
void add_system_roots(X509_STORE* store);

}  // namespace vvd
