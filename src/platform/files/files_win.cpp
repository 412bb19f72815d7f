#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

namespace {

// The stored spelling of an open file or folder: long names in their case, links resolved.
std::optional<std::filesystem::path> final_path(HANDLE handle) {
    std::wstring name(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD length =
            ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::nullopt;
        if (length < name.size()) {
            name.resize(length);
            constexpr std::wstring_view UNC = L"\\\\?\\UNC\\";
            constexpr std::wstring_view LOCAL = L"\\\\?\\";
            if (name.starts_with(UNC))
                return std::filesystem::path(L"\\\\" + name.substr(UNC.size()));
            if (name.starts_with(LOCAL)) return std::filesystem::path(name.substr(LOCAL.size()));
            return std::filesystem::path(name);
        }
        name.resize(length);
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path resolved(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path full = fs::absolute(path, ec).lexically_normal();
    if (ec) return path;
    // The longest part that exists; what follows it is kept as written.
    fs::path existing = full;
    fs::path rest;
    while (existing.has_relative_path()) {
        HANDLE handle = ::CreateFileW(existing.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            std::optional<fs::path> stored = final_path(handle);
            ::CloseHandle(handle);
            if (!stored) break;
            return rest.empty() ? *stored : *stored / rest;
        }
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
    fs::path canonical = fs::weakly_canonical(full, ec);
    return ec ? full : canonical;
}

bool flush_to_disk(std::FILE* file) {
    return std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0;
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

namespace {

int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_ACCESS_DENIED:
            return EACCES;
        default:
            return EIO;
    }
}

// The C runtime's streams over a handle of our own making; the stream owns the handle.
std::FILE* stream_of(HANDLE handle, const char* mode, int flags) {
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(::GetLastError());
        return nullptr;
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
        return nullptr;
    }
    std::FILE* opened = ::_fdopen(fd, mode);
    if (opened == nullptr) ::_close(fd);
    return opened;
}

}  // namespace

std::FILE* create_private_file(const std::filesystem::path& file) {
    // No sharing at all: the C runtime's open shares writing, so another process could change
    // the bytes after they were checked.
    HANDLE handle =
        ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return stream_of(handle, "w+b", _O_RDWR);
}

std::FILE* open_unshared_for_writing(const std::filesystem::path& file) {
    // Sharing deletion lets the rename into place happen while this handle still keeps writers out.
    HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return stream_of(handle, "wb", _O_WRONLY);
}

}  // namespace vvd
