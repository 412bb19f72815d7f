/*
 * Finds the running program's file through the kernel's /proc/self/exe link, or gives nothing when
 * that fails.
 */
#include "core/process_paths.h"

namespace vvd {

std::optional<std::filesystem::path> system_program_path() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return std::nullopt;
    return self;
}

}  // namespace vvd
