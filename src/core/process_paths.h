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
std::filesystem::path data_directory(Os os, const std::optional<std::string>& appdata,
                                     const std::filesystem::path& home);
// The same for this process, from its environment.
std::filesystem::path data_directory();

// The folder of the running executable; resources ship beside it.
std::filesystem::path program_directory();

}  // namespace vvd
