#pragma once

#include <string>

namespace vvd {

// The PEM text of the CA bundle shipped with the program, trusted beside the system's roots;
// empty when none ships. Linux and macOS: the file beside the program. Throws when the program's
// own folder is unknown, so that nothing in the working directory is ever trusted instead.
std::string shipped_ca_bundle_text();

}  // namespace vvd
