#include "platform/keep_awake/command_keep_awake.h"

namespace vvd {

std::unique_ptr<KeepAwake> make_keep_awake() {
    return make_command_keep_awake(caffeinate_command());
}

}  // namespace vvd
