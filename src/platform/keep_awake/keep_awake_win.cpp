#include "platform/keep_awake/keep_awake.h"

#include <windows.h>

#include "core/error.h"

namespace vvd {
namespace {

class ExecutionStateKeepAwake : public KeepAwake {
  public:
    ExecutionStateKeepAwake() {
        // A zero result is the only sign of a refusal; there is no error code to report.
        if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
            throw Error("Windows refused to keep the computer awake");
        }
    }
    // ES_CONTINUOUS alone withdraws the requirement set above.
    ~ExecutionStateKeepAwake() override { SetThreadExecutionState(ES_CONTINUOUS); }
};

}  // namespace

std::unique_ptr<KeepAwake> make_keep_awake() {
    return std::make_unique<ExecutionStateKeepAwake>();
}

}  // namespace vvd
