#include "update/plan_lock.h"

#include <cerrno>
#include <system_error>

#include "core/error.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace vvd::updater {

#ifndef _WIN32
PlanLock::PlanLock(const std::filesystem::path& plan)
    : fd_(::open(plan.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw Error(plan.string() + ": " + std::generic_category().message(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        throw Error("Another update process is installing this release");
    }
}

PlanLock::~PlanLock() {
    ::close(fd_);
}

bool PlanLock::held(const std::filesystem::path& plan) {
    int fd = ::open(plan.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}
#else
PlanLock::PlanLock(const std::filesystem::path&) {}
PlanLock::~PlanLock() = default;
bool PlanLock::held(const std::filesystem::path&) {
    return false;
}
#endif

}  // namespace vvd::updater
