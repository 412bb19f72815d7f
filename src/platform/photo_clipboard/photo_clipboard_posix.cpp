// Linux and macOS: there is no bitmap clipboard or shell here (macOS fills its clipboard through
// a program). Programs start through the process facility, which hands down only the standard
// streams: never the session's connection.
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "platform/photo_clipboard/photo_clipboard.h"
#include "platform/process/child_process.h"

namespace vvd {

namespace {

std::unique_ptr<ChildProcess> start_quietly(const std::vector<std::string>& command) {
    if (command.empty()) throw Error("No program to run");
    ProcessCommand process;
    process.arguments = command;
    process.null_streams = true;
    return start_process(process);
}

class PosixPhotoClipboard : public PhotoClipboard {
  public:
    void set_dib(std::span<const std::uint8_t>) override {
        throw Error("This system has no bitmap clipboard");
    }

    void run(const std::vector<std::string>& command, std::chrono::milliseconds limit) override {
        std::unique_ptr<ChildProcess> child = start_quietly(command);
        if (!child->wait_for(limit)) {
            child->terminate();
            child->wait_for(std::chrono::seconds(5));
            throw Timeout();
        }
        std::optional<int> status = child->exit_status();
        if (status == 0) return;
        std::string name = command.front().substr(command.front().find_last_of('/') + 1);
        throw Error(name + " exited with status " +
                    (status ? std::to_string(*status) : std::string("unknown")));
    }

    void start(const std::vector<std::string>& command) override {
        std::shared_ptr<ChildProcess> child = start_quietly(command);
        // Reaped on a thread of its own, so that it leaves no zombie and nobody waits for it.
        std::thread([child] {
            while (!child->wait_for(std::chrono::hours(1))) {
            }
        }).detach();
    }

    void shell_open(const std::filesystem::path&) override {
        throw Error("This system has no shell to open files with");
    }
};

}  // namespace

std::unique_ptr<PhotoClipboard> make_photo_clipboard() {
    return std::make_unique<PosixPhotoClipboard>();
}

}  // namespace vvd
