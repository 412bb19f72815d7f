#include "update/plan_lock.h"

#include "core/error.h"

namespace vvd::updater {
namespace {

std::optional<FileLock> lock_plan(const std::filesystem::path& plan) {
    try {
        return FileLock::try_lock(plan, FileLock::Open::existing);
    } catch (const std::exception& failure) {
        throw Error(failure.what());
    }
}

}  // namespace

PlanLock::PlanLock(const std::filesystem::path& plan) : lock_(lock_plan(plan)) {
    if (!lock_) throw Error("Another update process is installing this release");
}

bool PlanLock::held(const std::filesystem::path& plan) {
    return FileLock::held(plan);
}

}  // namespace vvd::updater
