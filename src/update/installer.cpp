#include "update/installer.h"

#include "core/error.h"

namespace vvd::updater {

// Installing needs the journal and rollback of the update process, which this build lacks;
// failing says so instead of pretending the update was applied.
void apply(const std::string&) {
    throw Error("Installing updates is not available in this build yet.");
}

}  // namespace vvd::updater
