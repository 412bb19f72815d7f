#include <mach-o/dyld.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/process_paths.h"

namespace vvd {

std::optional<std::filesystem::path> system_program_path() {
    std::uint32_t size = PATH_MAX;
    std::vector<char> reported(size);
    if (_NSGetExecutablePath(reported.data(), &size) != 0) {
        // `size` now holds the length needed.
        reported.resize(size);
        if (_NSGetExecutablePath(reported.data(), &size) != 0) return std::nullopt;
    }
    // The reported path may be relative to the start's working directory or pass through links.
    char* resolved = ::realpath(reported.data(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::filesystem::path self(resolved);
    std::free(resolved);
    return self;
}

}  // namespace vvd
