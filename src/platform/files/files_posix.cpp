#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/files.h"

namespace vvd {

void flush_to_disk(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool flush_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
}

std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path full =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
    return ec ? std::filesystem::absolute(path) : full;
}

void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::error_code& ec) {
    std::filesystem::rename(from, to, ec);
}

std::FILE* open_file(const std::filesystem::path& file, const char* mode) {
    return std::fopen(file.c_str(), mode);
}

std::FILE* create_private_file(const std::filesystem::path& file) {
    std::FILE* created = std::fopen(file.c_str(), "w+bx");
    if (created != nullptr && ::unlink(file.c_str()) != 0) {
        int error = errno;
        std::fclose(created);
        errno = error;
        return nullptr;
    }
    return created;
}

std::FILE* open_unshared_for_writing(const std::filesystem::path& file) {
    return std::fopen(file.c_str(), "wb");
}

}  // namespace vvd
