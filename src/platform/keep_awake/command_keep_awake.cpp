#include "platform/keep_awake/command_keep_awake.h"

#include <chrono>

namespace vvd {
namespace {

class CommandKeepAwake : public KeepAwake {
  public:
    explicit CommandKeepAwake(const ProcessCommand& command) : child_(start_process(command)) {}
    ~CommandKeepAwake() override {
        try {
            child_->terminate();
            // caffeinate ends at once on SIGTERM; the bound only keeps a stuck one from
            // holding the worker.
            child_->wait_for(std::chrono::seconds(5));
        } catch (...) {
        }
    }

  private:
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace

ProcessCommand caffeinate_command() {
    ProcessCommand command;
    command.arguments = {"/usr/bin/caffeinate", "-i"};
    command.null_streams = true;
    return command;
}

std::unique_ptr<KeepAwake> make_command_keep_awake(const ProcessCommand& command) {
    return std::make_unique<CommandKeepAwake>(command);
}

}  // namespace vvd
