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

}  // namespace vvd
