#include "app/instance_lock.h"

namespace vvd {

// The file stays when the lock goes; the system drops the lock anyway when the process ends.
InstanceLock::InstanceLock(const std::filesystem::path& data_dir) {
    std::filesystem::create_directories(data_dir);
    lock_ = FileLock::try_lock(data_dir / "host.lock", FileLock::Open::create);
}

}  // namespace vvd
