#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vvd {

struct ProcessCommand {
    std::vector<std::string> arguments;  // the program first
    std::filesystem::path working_directory;
    // Standard input, output and error to the null device instead of this process's own.
    bool null_streams = false;
    // POSIX: a new session, away from this process group. Windows: ignored.
    bool new_session = false;
    // Windows: no console window (CREATE_NO_WINDOW). Ignored elsewhere.
    bool no_window = false;
    // Windows: not attached to this process's console (DETACHED_PROCESS). Ignored elsewhere.
    bool detached = false;
};

// A started process. Dropping the handle neither waits for the process nor ends it.
class ChildProcess {
  public:
    virtual ~ChildProcess() = default;
    virtual long pid() const = 0;
    virtual bool running() = 0;
    // Asks the process (and, on Windows, its tree) to end.
    virtual void terminate() = 0;
    // Whether it ended within the time.
    virtual bool wait_for(std::chrono::milliseconds timeout) = 0;
    // Once it has ended: its exit code (POSIX: 128 + the signal's number when a signal ended
    // it); nothing while it runs or when it was not this process's to wait for.
    virtual std::optional<int> exit_status() = 0;
};

// Throws with the system's text when the process cannot be started.
std::unique_ptr<ChildProcess> start_process(const ProcessCommand& command);

// Whether a process id names a running process (not this process's child necessarily).
// Throws when the answer cannot be had (for example a refused permission).
bool process_running(long pid);

// This process's id.
long current_process_id();

}  // namespace vvd
