/*
 * Files each pending timer under a rising handle in `timers_` and removes it when it fires or is
 * cancelled.
 */
#include "app/qt_scheduler.h"

#include <QTimer>
#include <cstdio>
#include <exception>

namespace vvd {

QtScheduler::QtScheduler() = default;
QtScheduler::~QtScheduler() = default;

Scheduler::Handle QtScheduler::after(std::chrono::milliseconds delay,
                                     std::function<void()> callback) {
    Handle handle = next_++;
    auto* timer = new QTimer(&owner_);
    timer->setSingleShot(true);
    timers_[handle] = timer;
    QObject::connect(timer, &QTimer::timeout, &owner_, [this, handle, timer, callback] {
        // Removed before the callback, so cancelling its own handle there does nothing. The timer
        // is still emitting its signal, hence deleteLater().
        timers_.erase(handle);
        timer->deleteLater();
        try {
            callback();
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "Exception in timer callback: %s\n", failure.what());
        }
    });
    // The delay must fit an int, about 24 days.
    timer->start(static_cast<int>(delay.count()));
    return handle;
}

// A fired or unknown handle is ignored.
void QtScheduler::cancel(Handle handle) {
    auto it = timers_.find(handle);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
}

}  // namespace vvd
