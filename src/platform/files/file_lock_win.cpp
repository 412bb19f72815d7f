#include <windows.h>

#include "core/error.h"
#include "platform/files/file_lock.h"
#include "platform/windows_text/windows_text.h"

namespace vvd {
namespace {

// One byte at 2^62: past any content, so reads and writes through other handles never meet it.
constexpr DWORD LOCK_OFFSET_HIGH = 0x40000000;

OVERLAPPED lock_position() {
    OVERLAPPED position{};
    position.OffsetHigh = LOCK_OFFSET_HIGH;
    return position;
}

HANDLE open_file(const std::filesystem::path& file, DWORD access, DWORD disposition) {
    // Sharing everything: the lock, not the opening, keeps a second holder out. Not inherited.
    return ::CreateFileW(file.c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// False when another holder has the lock; throws for any other refusal.
bool lock(HANDLE handle, const std::filesystem::path& file) {
    OVERLAPPED position = lock_position();
    if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                     &position)) {
        return true;
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION) return false;
    throw Error(file.string() + ": " + system_error_text(error));
}

void unlock(HANDLE handle) {
    // Closing would release it too, but only eventually; the next holder may come at once.
    OVERLAPPED position = lock_position();
    ::UnlockFileEx(handle, 0, 1, 0, &position);
}

}  // namespace

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& file, Open open) {
    // LockFileEx needs read or write access; reading is the lesser.
    HANDLE handle =
        open_file(file, GENERIC_READ, open == Open::create ? OPEN_ALWAYS : OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) {
        throw Error(file.string() + ": " + system_error_text(::GetLastError()));
    }
    try {
        if (!lock(handle, file)) {
            ::CloseHandle(handle);
            return std::nullopt;
        }
    } catch (...) {
        ::CloseHandle(handle);
        throw;
    }
    return FileLock(reinterpret_cast<std::intptr_t>(handle));
}

bool FileLock::held(const std::filesystem::path& file) {
    HANDLE handle = open_file(file, GENERIC_READ, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) return false;
    bool locked = true;
    try {
        locked = !lock(handle, file);
        if (!locked) unlock(handle);
    } catch (const Error&) {
        // Cannot tell: counts as held.
    }
    ::CloseHandle(handle);
    return locked;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) {
    other.handle_ = -1;
}

FileLock::~FileLock() {
    if (handle_ == -1) return;
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    unlock(handle);
    ::CloseHandle(handle);
}

}  // namespace vvd
