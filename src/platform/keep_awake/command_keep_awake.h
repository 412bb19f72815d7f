#pragma once

#include <memory>

#include "platform/keep_awake/keep_awake.h"
#include "platform/process/child_process.h"

namespace vvd {

// macOS: "caffeinate -i" holds off idle sleep for as long as it runs. No window, no streams of
// ours.
ProcessCommand caffeinate_command();

// Keeps the computer awake by running `command` for as long as the result exists; dropping it
// ends the command (SIGTERM) and waits for it. Throws with the system's text when the command
// cannot start.
std::unique_ptr<KeepAwake> make_command_keep_awake(const ProcessCommand& command);

}  // namespace vvd
