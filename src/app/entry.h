#pragma once

namespace vvd {

// The process entry: update installer, smoke test or the normal host. Returns the exit status.
int run_process(int argc, char** argv);

}  // namespace vvd
