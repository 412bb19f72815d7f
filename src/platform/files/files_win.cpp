#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstring>
#include <string>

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

void rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::error_code& ec) {
    // Never a copy: a rename within the folder or nothing.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ec.clear();
        return;
    }
    DWORD error = ::GetLastError();
    // A running program's file refuses access; one another process has open (a virus scanner
    // reading a new executable, say) refuses sharing. Both pass.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
        error == ERROR_LOCK_VIOLATION) {
        ec = std::make_error_code(std::errc::permission_denied);
    } else {
        ec.assign(static_cast<int>(error), std::system_category());
    }
}

std::FILE* open_file(const std::filesystem::path& file, const char* mode) {
    const std::wstring wide_mode(mode, mode + std::strlen(mode));  // ASCII
    return ::_wfopen(file.c_str(), wide_mode.c_str());
}

std::FILE* create_new_file(const std::filesystem::path& file) {
    // _O_EXCL, which every C runtime of Windows honours, rather than fopen's "x".
    int fd = ::_wopen(file.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_NOINHERIT,
                      _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* opened = ::_fdopen(fd, "w+b");
    if (opened == nullptr) ::_close(fd);
    return opened;
}

}  // namespace vvd
