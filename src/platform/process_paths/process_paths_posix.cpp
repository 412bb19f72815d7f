/*
 * Finds the home directory, paths held in environment variables and the file of a loaded module on
 * POSIX systems; an empty variable counts as unset.
 */
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/process_paths.h"

namespace vvd {

std::filesystem::path system_home_directory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    if (const passwd* entry = getpwuid(getuid())) return entry->pw_dir;
    return {};
}

std::optional<std::filesystem::path> system_environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path module_path(const void* address) {
    Dl_info info{};
    // dladdr names the loaded file that contains the address; without one, the program's own path
    // is the answer.
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return program_path();
    std::error_code ec;
    std::filesystem::path file = std::filesystem::weakly_canonical(info.dli_fname, ec);
    return ec ? std::filesystem::path(info.dli_fname) : file;
}

}  // namespace vvd
