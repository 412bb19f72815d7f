#include "core/process_paths.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vvd {

std::filesystem::path data_directory(Os os, const std::optional<std::string>& appdata,
                                     const std::filesystem::path& home) {
    if (os == Os::windows) return (appdata ? std::filesystem::path(*appdata) : home) / SERVICE;
    return home / "Library" / "Application Support" / SERVICE;
}

std::filesystem::path data_directory() {
    const char* appdata = std::getenv("APPDATA");
    const char* home = std::getenv("HOME");
    std::filesystem::path home_dir;
    if (home != nullptr && *home != '\0') {
        home_dir = home;
    } else if (const passwd* entry = getpwuid(getuid())) {
        home_dir = entry->pw_dir;
    }
    return data_directory(current_os(),
                          appdata ? std::optional<std::string>(appdata) : std::nullopt, home_dir);
}

std::filesystem::path program_path() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return self;
}

std::filesystem::path program_directory() {
    std::filesystem::path self = program_path();
    if (self.empty()) return std::filesystem::current_path();
    return self.parent_path();
}

std::filesystem::path module_path(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return program_path();
    std::error_code ec;
    std::filesystem::path file = std::filesystem::weakly_canonical(info.dli_fname, ec);
    return ec ? std::filesystem::path(info.dli_fname) : file;
}

}  // namespace vvd
