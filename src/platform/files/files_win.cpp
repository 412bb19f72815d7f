#include <windows.h>

#include "platform/files/files.h"

namespace vvd {

void flush_to_disk(const std::filesystem::path& file) {
    // A folder opens only with backup semantics; its entries are flushed with the volume's log.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    FlushFileBuffers(handle);
    CloseHandle(handle);
}

}  // namespace vvd
