#include "platform/credential_store/credential_store.h"

#include "core/error.h"

namespace vvd {

void check_windows_blob_size(std::string_view value) {
    if (value.size() <= WINDOWS_MAX_BLOB) return;
    throw Error("The credentials are too large for Windows Credential Manager (" +
                std::to_string(value.size()) + " bytes; it holds at most " +
                std::to_string(WINDOWS_MAX_BLOB) + ").");
}

}  // namespace vvd
