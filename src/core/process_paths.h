#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/os.h"

namespace vvd {

// Service name of the credentials record in the credential store, and the data folder's name.
inline constexpr const char* SERVICE = "Direvevuvu2";

// The per-user data directory: %APPDATA%\Direvevuvu2 on Windows (home when APPDATA is unset),
// ~/Library/Application Support/Direvevuvu2 everywhere else.
std::filesystem::path data_directory(Os os, const std::optional<std::filesystem::path>& appdata,
                                     const std::filesystem::path& home);
// The same for this process, from its environment.
std::filesystem::path data_directory();

// The running executable as the operating system reports it (for a module-file install, the
// launcher), and its folder, beside which code and the CA bundle ship. Both throw Error when the
// system cannot tell: the working directory never stands in, since whatever lies there would be
// loaded or trusted.
std::filesystem::path program_path();
std::filesystem::path program_directory();

// The file of the executable or shared module that holds `address` (a function of that module).
std::filesystem::path module_path(const void* address);

// Per system, in src/platform/process_paths/ (the launcher may use only core): the absolute
// path of the running executable, none when the system does not say; the user's home folder.
std::optional<std::filesystem::path> system_program_path();
std::filesystem::path system_home_directory();
// An environment variable that names a folder, none when unset or empty. Read in the system's
// own form: on Windows a narrow copy loses what the code page cannot show.
std::optional<std::filesystem::path> system_environment_path(const char* name);

// Tests stand in for a system that cannot report the executable. Returns the previous reader.
using ProgramPathReader = std::optional<std::filesystem::path> (*)();
ProgramPathReader replace_program_path_reader(ProgramPathReader reader);

}  // namespace vvd
