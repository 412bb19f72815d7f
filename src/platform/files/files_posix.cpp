#include <fcntl.h>
#include <unistd.h>

#include "platform/files/files.h"

namespace vvd {

void flush_to_disk(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::error_code& ec) {
    std::filesystem::rename(from, to, ec);
}

std::FILE* open_file(const std::filesystem::path& file, const char* mode) {
    return std::fopen(file.c_str(), mode);
}

std::FILE* create_new_file(const std::filesystem::path& file) {
    return std::fopen(file.c_str(), "w+bx");
}

}  // namespace vvd
