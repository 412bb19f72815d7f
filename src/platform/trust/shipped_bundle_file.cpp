/*
 * Reads the CA bundle beside the program; an existence check that finds nothing, or fails, gives
 * an empty text.
 */
#include <system_error>

#include "build_config.h"
#include "core/process_paths.h"
#include "platform/files/files.h"
#include "platform/trust/shipped_bundle.h"

namespace vvd {

std::string shipped_ca_bundle_text() {
    std::filesystem::path bundle = program_directory() / build::CA_BUNDLE_NAME;
    std::error_code ec;
    if (!std::filesystem::exists(bundle, ec)) return "";
    return read_whole(bundle);
}

}  // namespace vvd
