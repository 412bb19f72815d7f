#include "app/instance_lock.h"

namespace vvd {
namespace {

std::optional<FileLock> lock_in(const std::filesystem::path& data_dir) {
    std::filesystem::create_directories(data_dir);
    return FileLock::try_lock(data_dir / "host.lock", FileLock::Open::create);
}

}  // namespace

// The file stays when the lock goes; the system drops the lock anyway when the process ends.
InstanceLock::InstanceLock(const std::filesystem::path& data_dir) : lock_(lock_in(data_dir)) {}

}  // namespace vvd
