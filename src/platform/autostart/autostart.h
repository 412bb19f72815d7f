#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vvd {

// What the sign-in registration starts: the packaged executable alone, or for a source install
// the launcher followed by the `desktop` main file with links resolved.
// `executable` is taken as the system reports it; links in it stay as they are.
std::vector<std::string> start_command(bool packaged, const std::filesystem::path& executable,
                                       const std::filesystem::path& desktop_main);

// One command line from `args` by the rules that CommandLineToArgvW and the C runtime undo:
// blanks between arguments; quotes around an argument with a blank or tab and around an empty
// one; a quote inside as \" with the backslashes directly before it doubled; backslashes at the
// end doubled only when the argument is quoted.
std::string join_command_line(const std::vector<std::string>& args);

inline constexpr const char* RUN_KEY = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
inline constexpr const char* LAUNCH_AGENT_LABEL = "app.vivavivodo.host";

// ~/Library/LaunchAgents/app.vivavivodo.host.plist
std::filesystem::path launch_agent_file(const std::filesystem::path& home);

// The launch agent's XML property list (UTF-8, keys sorted) for `command`, with its log files
// and working directory in the data directory `data`. Throws when a text cannot be held by a
// property list (invalid UTF-8, control characters other than tab and line feed).
std::string launch_agent_plist(const std::vector<std::string>& command,
                               const std::filesystem::path& data);

// The operating system's per-user start-at-sign-in entry of this program. UI thread only.
// Failures throw with the system's text.
class SigninRegistration {
  public:
    virtual ~SigninRegistration() = default;
    // Writes the entry for `command`, replacing an earlier one.
    virtual void register_command(const std::vector<std::string>& command) = 0;
    // Removes the entry; a missing entry is no failure.
    virtual void unregister() = 0;
};

// This system's registration, or nothing where the program does not start at sign-in.
// `home` and `data` are the user's home and the data directory.
std::unique_ptr<SigninRegistration> make_signin_registration(const std::filesystem::path& home,
                                                             const std::filesystem::path& data);

// macOS: the launch agent file `agent` (see launch_agent_file), written in place. Plain POSIX
// file calls, so it is built and tested on Linux as well.
std::unique_ptr<SigninRegistration> make_launch_agent_registration(
    const std::filesystem::path& agent, const std::filesystem::path& data);

// Windows only: the value "Direvevuvu2" under HKEY_CURRENT_USER\`key`, created when missing.
std::unique_ptr<SigninRegistration> make_run_key_registration(const std::string& key = RUN_KEY);

}  // namespace vvd
