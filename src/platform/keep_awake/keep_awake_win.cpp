#include "platform/keep_awake/keep_awake.h"

#include <windows.h>

namespace vvd {
namespace {

class ExecutionStateKeepAwake : public KeepAwake {
  public:
    ExecutionStateKeepAwake() { SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); }
    // ES_CONTINUOUS alone withdraws the requirement set above.
    ~ExecutionStateKeepAwake() override { SetThreadExecutionState(ES_CONTINUOUS); }
};

}  // namespace

std::unique_ptr<KeepAwake> make_keep_awake() {
    return std::make_unique<ExecutionStateKeepAwake>();
}

}  // namespace vvd
