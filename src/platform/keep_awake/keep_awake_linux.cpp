#include "platform/keep_awake/keep_awake.h"

namespace vvd {

// Nothing to do here: desktop sessions on this platform manage sleep themselves.
std::unique_ptr<KeepAwake> make_keep_awake() {
    return std::make_unique<KeepAwake>();
}

}  // namespace vvd
